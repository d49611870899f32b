#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 in build-fuzz/ and runs each for
# SECONDS (default 30), up to one per core at a time. Prints executions and
# findings per target; exits non-zero when any target found something.
#
#   scripts/fuzz.sh [SECONDS]
#
# Seeds come from fuzz/corpus/<target>/ (read only); what a run learns is kept
# in build-fuzz/corpus/<target>/ for the next run; findings (the input that
# crashed, leaked or hung) land in build-fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }

source scripts/lib/deps.sh
KELVOR_PACKAGES=(cmake ninja-build)  # the fuzz build needs nothing else of the project's list
kelvor_install_deps clang-14 libclang-rt-14-dev llvm-14

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKELVOR_BUILD_FUZZ=ON -DKELVOR_BUILD_TESTS=OFF -DKELVOR_BUILD_UTILITY=OFF \
  -DKELVOR_BUILD_CLI=OFF -DKELVOR_BUILD_POSIX_TOOLS=OFF >/dev/null
cmake --build "$build" --target kelvor_fuzz

# Target and its longest input: the receiver's must reach past the 4096-byte body.
targets=(frame_receiver:9000 probe_reader:512 reply_dispatch:4200 image_loader:4096
  intel_hex:8192 srecord:8192 elf32:4096 wire_trace:2100)
jobs=${FUZZ_JOBS:-$(nproc)}
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS=${symbolizer:+external_symbolizer_path=$symbolizer:}detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1

run_target() {
  local name=$1 max_len=$2
  local corpus=$build/corpus/$name findings=$build/findings/$name log=$build/logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  local status=0
  "$build/bin/fuzz_$name" "$corpus" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1 || status=$?
  echo "$status" >"$log.status"
}

started=$(date +%s)
for entry in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  # Findings of earlier runs have been reported then; each run counts its own.
  rm -f "$build/findings/${entry%%:*}"/*
  run_target "${entry%%:*}" "${entry##*:}" &
done
wait

total_findings=0
printf '%-16s %12s %9s\n' target executions findings
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  log=$build/logs/$name.log
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$build/findings/$name" -type f | wc -l)
  status=$(cat "$log.status")
  # A failing exit without an artifact (say, a crash while loading the seeds) counts too.
  [[ $status -ne 0 && $found -eq 0 ]] && found=1
  printf '%-16s %12s %9s\n' "$name" "${executions:-?}" "$found"
  if [[ $found -gt 0 ]]; then
    total_findings=$((total_findings + found))
    echo "--- $name (exit $status), log $log:" >&2
    grep -E 'ERROR|SUMMARY|invariant broken|Test unit written' "$log" | head -20 >&2 || true
  fi
done
echo "fuzzing took $(( $(date +%s) - started )) s, ${seconds} s per target, ${jobs} at a time"
if [[ $total_findings -gt 0 ]]; then
  echo "findings: $total_findings (inputs in $build/findings/)" >&2
  exit 1
fi
