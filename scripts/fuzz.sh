#!/usr/bin/env bash
# Builds the libFuzzer targets in build/sanitize (clang 19, ASan + UBSan: the tree that the test
# command's sanitizer run uses, scripts/lib/builds.sh) and runs each one on its seed corpus for
# the given number of seconds (default 60), as many at once as there are cores. Fails when any
# target finds a crash, a broken property, a leak or a hang.
#
# The seeds in fuzz/corpus/<target>/ are only read; new inputs go to build/sanitize/fuzz-runs/
# corpus/<target>/ (kept between runs, never in the repository). A failing input is written to
# build/sanitize/fuzz-runs/crashes/<target>/ (crash-*, leak-*, timeout-*, oom-*) and the run's log
# to build/sanitize/fuzz-runs/logs/<target>.log. Reproduce one with:
# build/sanitize/fuzz/<target>_fuzzer FILE
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds-per-target]" >&2; exit 2; }

scripts/install-deps.sh test
source scripts/lib/builds.sh
configure_sanitize_build
cmake --build build/sanitize --target pelk_fuzzers
runs=build/sanitize/fuzz-runs

# The dictionary of each target, when one helps.
declare -A dictionaries=(
  [env_file]=env [settings]=toml [flat_toml]=toml [pelk_config]=toml [package_meta]=toml
  [accept]=accept [router]=http [create_body]=http [session]=http [template_program]=mustache)
targets=(env_file settings flat_toml pelk_config package_meta accept router create_body text_quote
  template_program extract session readme_markdown)

# Reports name functions and lines when a symbolizer is at hand; UBSan reports carry a stack.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
if [[ -n $symbolizer ]]; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}; fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Scratch files of the targets (extraction trees, data directories) stay inside the build folder.
export TMPDIR="$PWD/$runs/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

# Runs one target and writes its one-line result to $runs/results/<target>.
fuzz_target() {
  local target=$1
  local corpus="$runs/corpus/$target" crashes="$runs/crashes/$target" log="$runs/logs/$target.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$crashes/")
  if [[ -n ${dictionaries[$target]:-} ]]; then options+=(-dict="fuzz/dict/${dictionaries[$target]}.dict"); fi
  local status=0
  "build/sanitize/fuzz/${target}_fuzzer" "${options[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  local coverage count
  coverage=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  count=$(grep -oE '^stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  if ((status == 0)); then
    echo "fuzz: $target passed: ${seconds}s, $count runs, ${coverage:-no coverage line}" >"$runs/results/$target"
  else
    { echo "fuzz: $target FAILED (exit $status), input in $crashes/, log $log"
      grep -E 'ERROR: |fuzz property violated|SUMMARY: ' "$log" | head -n 5 || true; } >"$runs/results/$target"
  fi
}

# One target per core at a time (at most six: each may take 2 GiB), so that each still gets its
# full time on a core of its own.
rm -rf "$runs/results"
mkdir -p "$runs/results"
parallel=$(nproc)
((parallel <= 6)) || parallel=6
running=0
for target in "${targets[@]}"; do
  if ((running >= parallel)); then wait -n || true; running=$((running - 1)); fi
  fuzz_target "$target" &
  running=$((running + 1))
done
wait

failed=()
for target in "${targets[@]}"; do
  cat "$runs/results/$target"
  grep -q "^fuzz: $target passed" "$runs/results/$target" || failed+=("$target")
done
rm -rf "$TMPDIR"
((${#failed[@]} == 0)) || echo "fuzz: failed targets: ${failed[*]}"
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
