#!/usr/bin/env bash
# Runs one fuzzer for a bounded time from its seed corpus and says what it did:
#   run_fuzzer.sh FUZZER SECONDS SEED_DIR WORK_DIR
# FUZZ_SECONDS in the environment overrides SECONDS. New inputs go to
# WORK_DIR/corpus, a crashing input to WORK_DIR/crash-*; the seeds are only read.
# Fails when the fuzzer finds a crash, a leak or a hang, or cannot run.
set -euo pipefail

fuzzer=$1
seconds=${FUZZ_SECONDS:-$2}
seeds=$3
work=$4
name=$(basename "$fuzzer")

[ -x "$fuzzer" ] || { echo "$name: no fuzzer at $fuzzer" >&2; exit 1; }
[ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ] || { echo "$name: no seed corpus in $seeds" >&2; exit 1; }
mkdir -p "$work/corpus"
log="$work/last-run.log"

status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
crashes=$(find "$work" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
echo "$name: ${runs:-0} executions in ${seconds} s, exit status $status, $crashes crash/leak/timeout inputs in $work"
if [ "$status" -ne 0 ]; then
  tail -60 "$log"
  exit 1
fi
