# pelk_add_test(name SOURCES file... LIBS target...)
# Builds one GoogleTest executable and registers each of its tests with CTest.
# Tests run with the repository root as working directory. Whole-server tests find the
# server binary and the repository through PELK_SERVER_BINARY and PELK_SOURCE_DIR, which
# default to this build's binary and source tree.
function(pelk_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    PELK_DEFAULT_SERVER_BINARY="$<TARGET_FILE:pelk-server>"
    PELK_DEFAULT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60)
endfunction()
