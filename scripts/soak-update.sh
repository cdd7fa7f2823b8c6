#!/usr/bin/env bash
# Soaks vesk-qm7-update: N updates of a simulated QM7 (a fresh unit each time, on one
# nvkerneld), a random fault injected in about half of them, the user's unplug and replug
# played as the command asks. Checks each exit code against the outcome it reports and the
# fault's expected one, a "started" and an "ended" record line per job, and that the
# daemon's memory (RSS) and open descriptors stay flat. Not part of the test command.
#   scripts/soak-update.sh [N] [BUILD_DIR]     N defaults to 20, BUILD_DIR to build/debug
# Exits 0 when every job and the daemon's figures pass; prints the figures either way.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-20}
build=${2:-build/debug}
cli=$build/bin/vesk-qm7-update
daemon=$build/Drivers/NVKernel/nvkerneld
for f in "$cli" "$daemon"; do
  [ -x "$f" ] || { echo "soak: $f is missing: build the configuration first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/soak-update.XXXXXX")
export NVKERNEL_ROOT=$work/root XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 -p "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME"
record=$XDG_STATE_HOME/vesk-qm7/updates.jsonl
daemon_pid=
cleanup() {
  [ -z "$daemon_pid" ] || kill "$daemon_pid" 2>/dev/null || true
  [ -z "$daemon_pid" ] || wait "$daemon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$daemon" --root "$NVKERNEL_ROOT" --quiet &
daemon_pid=$!
for _ in $(seq 100); do "$daemon" ctl list >/dev/null 2>&1 && break; sleep 0.05; done
ctl() { "$daemon" ctl "$@"; }

# fault | plug options | expected outcome | exit code
faults=(
  "|--kernel A|success|0"
  "|--kernel A|success|0"
  "|--kernel A|success|0"
  "write-fail PAGE|--kernel A|write-failed|74"
  "read-fail PAGE|--kernel A|write-failed|74"
  "corrupt-read PAGE 7|--kernel A|write-failed|74"
  "prepare-refused|--kernel A|in-use|75"
  "version-after-replug 1.4.2|--kernel A|version-mismatch|74"
  "|--kernel B|not-suitable|70"
)

sample() {   # RSS in kB and open descriptors of the daemon
  echo "$(awk '/^VmRSS/ {print $2}' "/proc/$daemon_pid/status") $(ls "/proc/$daemon_pid/fd" | wc -l)"
}

failures=0
ran=0
declare -A tally=()
samples=()
started=$(date +%s)
for job in $(seq "$count"); do
  IFS='|' read -r fault options outcome code <<<"${faults[RANDOM % ${#faults[@]}]}"
  fault=${fault/PAGE/$((RANDOM % 96))}
  reply=$(ctl plug qm7 --fw 1.4.0 $options)
  unit=$(sed -n 's/^ok device \([0-9]*\) .*/\1/p' <<<"$reply")
  [ -n "$unit" ] || { echo "soak: plug failed: $reply" >&2; exit 1; }
  [ -z "$fault" ] || ctl fault "$unit" $fault >/dev/null

  # Emptied here, before the loop below reads it: the last job's words must not be acted on.
  : >"$work/err.txt"
  "$cli" update --yes --json >"$work/out.json" 2>>"$work/err.txt" &
  pid=$!
  replugged=0
  for _ in $(seq 2400); do          # 120 s at the most
    kill -0 "$pid" 2>/dev/null || break
    err=$(cat "$work/err.txt")
    if grep -qE 'Failed updating firmware\. Unplug|Update to version|Update failed\. Unplug' <<<"$err"; then
      ctl unplug "$unit" >/dev/null || true
    elif [ $replugged = 0 ] && grep -q '^Unplug the device now$' <<<"$err"; then
      ctl replug "$unit" >/dev/null
      replugged=1
    fi
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "soak: job $job ($fault) still runs after 120 s" >&2
    kill "$pid"
  fi
  set +e; wait "$pid"; got=$?; set -e
  said=$(python3 -c 'import json,sys; print(json.load(sys.stdin).get("outcome", "?"))' <"$work/out.json" 2>/dev/null || echo "(no document)")
  # A job that ran leaves its two record lines; one that never started leaves none.
  [ "$said" = "(no document)" ] || [ "$said" = "?" ] || ran=$((ran + 1))
  lines=$(grep -c '"event":"started"' "$record" || true)
  ends=$(grep -c '"event":"ended"' "$record" || true)
  if [ "$got" != "$code" ] || [ "$said" != "$outcome" ] || [ "$lines" != "$ran" ] || [ "$ends" != "$ran" ]; then
    failures=$((failures + 1))
    echo "soak: job $job, fault '${fault:-none}' $options: exit $got (want $code), outcome $said (want $outcome), record $lines started / $ends ended" >&2
    tail -5 "$work/err.txt" >&2
    head -c 600 "$work/out.json" >&2
    "$cli" list >&2 || true
    ctl list >&2 || true
  fi
  tally[$outcome]=$(( ${tally[$outcome]:-0} + 1 ))
  ctl remove "$unit" >/dev/null
  if [ $((job % 10)) = 0 ] || [ "$job" = 1 ]; then
    samples+=("$job $(sample)")
  fi
done

echo "jobs: $count in $(( $(date +%s) - started )) s, failures: $failures"
for o in "${!tally[@]}"; do echo "  $o: ${tally[$o]}"; done
echo "daemon after job: RSS kB, open descriptors"
printf '  %s\n' "${samples[@]}"
# Flat: after the first ten jobs have warmed the daemon up, RSS grows by under 512 kB and
# the descriptors not at all.
read -r _ rss0 fd0 <<<"${samples[1]:-${samples[0]}}"
read -r _ rss1 fd1 <<<"${samples[-1]}"
flat=1
if [ $((rss1 - rss0)) -gt 512 ] || [ "$fd1" != "$fd0" ]; then
  flat=0
  echo "soak: the daemon grew: RSS $rss0 -> $rss1 kB, descriptors $fd0 -> $fd1" >&2
fi
[ "$failures" = 0 ] && [ $flat = 1 ]
