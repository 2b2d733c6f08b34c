# The two build trees of the test command, configured in one place; sourced by scripts/test.sh and
# scripts/fuzz.sh. Both call configure_* from the repository root.
#
# build/test      g++, optimised (-O2): what runs in production, tested.
# build/sanitize  clang 19, -O1 with assertions, AddressSanitizer and UndefinedBehaviorSanitizer
#                 on every library, test and tool, plus fuzzing coverage (-fsanitize=fuzzer-no-link):
#                 the one tree that both the sanitizer run of the suite and the fuzz targets use.
# Both are unity builds (each target's files compiled a few at a time, together), which halves
# the build on two cores, and keep line tables only: file and line in every stack trace, at a
# third less compile time than full debug information. scripts/run.sh builds production the
# ordinary way, one file at a time.

configure_test_build() {
  cmake -S . -B build/test -G Ninja -DPELK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON "$@" >/dev/null
}

configure_sanitize_build() {
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build/sanitize -G Ninja -DPELK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-19 -DPELK_FUZZ=ON -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" "${launcher[@]}" "$@" >/dev/null
}
