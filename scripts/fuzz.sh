#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 in build-fuzz/ and runs each for
# SECONDS (default 30), up to one per core at a time, or only TARGET. Prints
# executions, executions a second and findings per target; exits non-zero when
# any target found something.
#
#   scripts/fuzz.sh [SECONDS [TARGET]]   fuzz every target, or TARGET alone
#   scripts/fuzz.sh --merge [TARGET]     fold what runs learned into fuzz/corpus/
#   scripts/fuzz.sh --list               the targets
#
# Seeds come from fuzz/corpus/<target>/ (read only while fuzzing); what a run
# learns is kept in build-fuzz/corpus/<target>/ for the next run; findings (the
# input that crashed, leaked or hung) land in build-fuzz/findings/<target>/.
#
# After a campaign, --merge minimises the seeds: the named seeds stay, and of
# the rest (fuzz/corpus/<target>/ and build-fuzz/corpus/<target>/) only the
# inputs that add coverage are kept, under their hashes. Commit the result.
#
# A campaign of one target, say 10 million executions:
#   scripts/fuzz.sh 1 telnet    # builds; then
#   ASAN_OPTIONS=quarantine_size_mb=16 build-fuzz/bin/fuzz_telnet build-fuzz/corpus/telnet \
#     fuzz/corpus/telnet -runs=10000000 -max_len=4096 -print_final_stats=1
#   scripts/fuzz.sh --merge telnet
set -euo pipefail
cd "$(dirname "$0")/.."

# Target and its longest input: the receiver's must reach past the 4096-byte body.
targets=(frame_receiver:4200 frame_receiver_threaded:4200 probe_reader:512 reply_dispatch:4200
  image_loader:4096 intel_hex:8192 srecord:8192 elf32:4096 wire_trace:2100 telnet:4096)

usage() { echo "usage: $0 [SECONDS [TARGET]] | --merge [TARGET] | --list" >&2; exit 2; }
mode=fuzz
case ${1:-} in
  --merge) mode=merge; shift ;;
  --list) printf '%s\n' "${targets[@]%%:*}"; exit 0 ;;
  -*) usage ;;
  *) seconds=${1:-30}; [[ $# -gt 0 ]] && shift
     [[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || usage ;;
esac
only=${1:-}
[[ $# -le 1 ]] || usage
if [[ -n $only ]]; then
  picked=()
  for entry in "${targets[@]}"; do [[ ${entry%%:*} == "$only" ]] && picked+=("$entry"); done
  [[ ${#picked[@]} -eq 1 ]] || { echo "unknown target $only; one of: ${targets[*]%%:*}" >&2; exit 2; }
  targets=("${picked[@]}")
fi

source scripts/lib/deps.sh
KELVOR_PACKAGES=(cmake ninja-build)  # the fuzz build needs nothing else of the project's list
kelvor_install_deps clang-14 libclang-rt-14-dev llvm-14

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKELVOR_BUILD_FUZZ=ON -DKELVOR_BUILD_TESTS=OFF -DKELVOR_BUILD_UTILITY=OFF \
  -DKELVOR_BUILD_CLI=OFF -DKELVOR_BUILD_POSIX_TOOLS=OFF >/dev/null
if [[ -n $only ]]; then
  cmake --build "$build" --target "fuzz_$only"
else
  cmake --build "$build" --target kelvor_fuzz
fi

jobs=${FUZZ_JOBS:-$(nproc)}
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
# A small quarantine: the default 256 MiB of freed memory cycles through fresh
# pages on every run and halves the executions a second; a use after free
# within one run is still caught.
export ASAN_OPTIONS=${symbolizer:+external_symbolizer_path=$symbolizer:}detect_leaks=1:quarantine_size_mb=16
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

if [[ $mode == merge ]]; then
  for entry in "${targets[@]}"; do
    name=${entry%%:*}
    seeds=fuzz/corpus/$name merged=$build/merged/$name
    rm -rf "$merged" && mkdir -p "$merged" "$seeds" "$build/corpus/$name" "$build/logs"
    # The named seeds stay whatever they cover; hash-named inputs compete anew.
    for seed in "$seeds"/*; do
      if [[ -f $seed && ! $(basename "$seed") =~ ^[0-9a-f]{40}$ ]]; then cp "$seed" "$merged/"; fi
    done
    "$build/bin/fuzz_$name" -merge=1 -max_len="${entry##*:}" -timeout=25 -rss_limit_mb=2048 \
      "$merged" "$seeds" "$build/corpus/$name" >"$build/logs/$name.merge.log" 2>&1 ||
      { echo "merging $name failed, see $build/logs/$name.merge.log" >&2; exit 1; }
    rm -rf "$seeds" && mv "$merged" "$seeds"
    echo "$name: $(find "$seeds" -type f | wc -l) inputs, $(du -sk "$seeds" | cut -f1) KiB in $seeds"
  done
  exit 0
fi

started=$(date +%s)
for entry in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  # Findings of earlier runs have been reported then; each run counts its own.
  rm -f "$build/findings/${entry%%:*}"/*
  run_target "${entry%%:*}" "${entry##*:}" &
done
wait

total_findings=0
printf '%-24s %12s %9s %9s\n' target executions exec/s findings
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  log=$build/logs/$name.log
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  found=$(find "$build/findings/$name" -type f | wc -l)
  status=$(cat "$log.status")
  # A failing exit without an artifact (say, a crash while loading the seeds) counts too.
  [[ $status -ne 0 && $found -eq 0 ]] && found=1
  printf '%-24s %12s %9s %9s\n' "$name" "${executions:-?}" "${rate:-?}" "$found"
  if [[ $found -gt 0 ]]; then
    total_findings=$((total_findings + found))
    echo "--- $name (exit $status), log $log:" >&2
    grep -E 'ERROR|SUMMARY|invariant broken|Test unit written' "$log" | head -20 >&2 || true
  fi
done
echo "fuzzing took $(( $(date +%s) - started )) s, ${seconds} s per target, up to ${jobs} at a time"
if [[ $total_findings -gt 0 ]]; then
  echo "findings: $total_findings (inputs in $build/findings/)" >&2
  exit 1
fi
