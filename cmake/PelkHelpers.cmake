# pelk_add_test(name SOURCES file... LIBS target...)
# Builds one GoogleTest executable and registers each of its tests with CTest.
# Tests run with the repository root as working directory and find the server
# binary through the PELK_SERVER_BINARY environment variable.
function(pelk_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "PELK_SERVER_BINARY=$<TARGET_FILE:pelk-server>;PELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
