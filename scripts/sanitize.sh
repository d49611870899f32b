#!/usr/bin/env bash
# Builds the project with AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan/) and, separately, with ThreadSanitizer (build-tsan/), and runs
# the whole test suite under each. Any report stops the test that made it.
#
#   scripts/sanitize.sh [asan|tsan|all]     (default: all)
#
# GCC's sanitizers are used: their runtimes are shared libraries, so the update
# library keeps linking with --no-undefined.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/deps.sh
kelvor_install_deps libasan8 libtsan2 libubsan1

which=${1:-all}
case "$which" in asan|tsan|all) ;; *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;; esac

export QT_QPA_PLATFORM=offscreen
source scripts/lib/sanitizers.sh

build() {
  local dir=$1 flags=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DKELVOR_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" --parallel
}

failed=()
run() {
  local name=$1 dir=$2 flags=$3 exclude=${4:-} start
  start=$(date +%s)
  echo "== $name: building $dir"
  build "$dir" "$flags"
  echo "== $name: running the tests"
  if ! ctest --test-dir "$dir" --output-on-failure --timeout 600 -j2 ${exclude:+-E "$exclude"}; then
    failed+=("$name")
  fi
  echo "== $name: $(( $(date +%s) - start )) s"
}

common="-fno-omit-frame-pointer"
if [[ $which == asan || $which == all ]]; then
  run "ASan+UBSan" build-asan "$common -fsanitize=address,undefined -fno-sanitize-recover=all" "$KELVOR_SANITIZER_EXCLUDE"
fi
if [[ $which == tsan || $which == all ]]; then
  run "TSan" build-tsan "$common -fsanitize=thread" "$KELVOR_SANITIZER_EXCLUDE"
fi

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "sanitizer runs with failures: ${failed[*]}" >&2
  exit 1
fi
echo "sanitizer runs clean"
