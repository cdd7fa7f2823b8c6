#!/usr/bin/env bash
# Looks for flaky tests: runs the whole suite of one built configuration several times over,
# more tests at a time than there are cores and beside a busy loop per core, and lists every
# test that failed at least once with where its output is. A tool, not part of the test
# command.
#   scripts/stress-tests.sh [CONFIG|BUILD_DIR]   debug (default), asan, tsan, or a build folder
#   NV_STRESS_ROUNDS   runs of the whole suite (default 5)
#   NV_STRESS_JOBS     tests at a time (default twice the cores)
#   NV_STRESS_BUSY     busy loops beside them (default one per core; 0 for none)
#   NV_STRESS_ARGS     more ctest arguments, e.g. "-R Flash"
# The configuration is built first; configure it once with NV_CONFIGS=CONFIG scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-debug}
dir=$target
[ -d "$dir" ] || dir=build/$target
if [ ! -f "$dir/CMakeCache.txt" ]; then
  echo "$dir is not configured: run NV_CONFIGS=$target scripts/test.sh first" >&2
  exit 2
fi
cores=$(nproc)
rounds=${NV_STRESS_ROUNDS:-5}
jobs=${NV_STRESS_JOBS:-$((2 * cores))}
busy=${NV_STRESS_BUSY:-$cores}

# The same limits and selection as the test command gives this configuration.
sanitize=$(sed -n 's/^NV_SANITIZE:[A-Z]*=//p' "$dir/CMakeCache.txt")
ctest_args=(--timeout 300)
[ -z "$sanitize" ] || ctest_args=(--timeout 600)
case $sanitize in *thread*) ctest_args+=(-L threads) ;; esac
# shellcheck disable=SC2206 # NV_STRESS_ARGS is split on purpose
ctest_args+=(${NV_STRESS_ARGS:-})

cmake --build "$dir" -j "$cores"

out=$dir/stress/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out/failed"
loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
for ((i = 0; i < busy; ++i)); do
  (while :; do :; done) &
  loops+=($!)
done

echo "stress: $dir, $rounds rounds, $jobs tests at a time, $busy busy loops; logs in $out"
declare -A failures=()
for ((round = 1; round <= rounds; ++round)); do
  log=$out/round-$round.log
  start=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}" >"$log" 2>&1 || true
  # "The following tests FAILED:" lists "  12 - Suite.Name (Failed)".
  failed=$(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) ([^)]*)$/\1/p' "$log")
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary: see $log")
  echo "round $round: $summary ($((SECONDS - start)) s)"
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    failures[$name]=$((${failures[$name]:-0} + 1))
    # The test's block: from its result line to the next test's.
    awk -v name="$name" '
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = index($0, " " name " ") > 0 }
      /^[0-9]+% tests passed/ { show = 0 }
      show' "$log" >"$out/failed/$name.round-$round.log"
    echo "  failed: $name  ($out/failed/$name.round-$round.log)"
  done <<<"$failed"
done

if [ ${#failures[@]} -eq 0 ]; then
  echo "no test failed in $rounds rounds"
  exit 0
fi
echo "tests that failed at least once (of $rounds rounds):"
for name in "${!failures[@]}"; do
  echo "  $name: ${failures[$name]}"
done | sort
exit 1
