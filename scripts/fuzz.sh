#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 19, ASan + UBSan, in build/fuzz) and runs each one on its
# seed corpus for the given number of seconds (default 60). Fails when any target finds a crash,
# a broken property, a leak or a hang.
#
# The seeds in fuzz/corpus/<target>/ are only read; new inputs go to build/fuzz/corpus/<target>/
# (kept between runs, never in the repository). A failing input is written to
# build/fuzz/crashes/<target>/ (crash-*, leak-*, timeout-*, oom-*) and the run's log to
# build/fuzz/logs/<target>.log. Reproduce one with: build/fuzz/fuzz/<target>_fuzzer FILE
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds-per-target]" >&2; exit 2; }

scripts/install-deps.sh test
build=build/fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DPELK_FUZZ=ON -DPELK_BUILD_TESTS=OFF -DPELK_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target pelk_fuzzers

# The dictionary of each target, when one helps.
declare -A dictionaries=(
  [env_file]=env [settings]=toml [flat_toml]=toml [pelk_config]=toml [package_meta]=toml
  [accept]=accept [router]=http [create_body]=http [session]=http [template_program]=mustache)
targets=(env_file settings flat_toml pelk_config package_meta accept router create_body text_quote
  template_program extract session)

# Reports name functions and lines when a symbolizer is at hand; UBSan reports carry a stack.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
if [[ -n $symbolizer ]]; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}; fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Scratch files of the targets (extraction trees, data directories) stay inside the build folder.
export TMPDIR="$PWD/$build/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$crashes/")
  if [[ -n ${dictionaries[$target]:-} ]]; then options+=(-dict="fuzz/dict/${dictionaries[$target]}.dict"); fi
  status=0
  "$build/fuzz/${target}_fuzzer" "${options[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  coverage=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  runs=$(grep -oE '^stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  if ((status == 0)); then
    echo "fuzz: $target passed: ${seconds}s, $runs runs, ${coverage:-no coverage line}"
  else
    echo "fuzz: $target FAILED (exit $status), input in $crashes/, log $log"
    grep -E 'ERROR: |fuzz property violated|SUMMARY: ' "$log" | head -n 5 || true
    failed+=("$target")
  fi
done
rm -rf "$TMPDIR"
((${#failed[@]} == 0)) || echo "fuzz: failed targets: ${failed[*]}"
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
