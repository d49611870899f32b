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
# Reports are fatal and name their source lines. A failed allocation returns
# null, as without a sanitizer: the image loader's test of it limits a child's
# address space.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Third-party noise only: Qt hands objects between its own threads (its
# thread pool, QTest's watchdog) through its own futex-based locks and waits,
# which TSan cannot see; it then reports Qt's allocations and releases as
# races. TSan ignores what these Qt libraries do; our code stays checked.
tsan_suppressions=$PWD/build-tsan/tsan.supp
mkdir -p build-tsan
printf 'called_from_lib:%s\n' libQt6Core.so.6 libQt6Gui.so.6 libQt6Test.so.6 >"$tsan_suppressions"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:suppressions=$tsan_suppressions

build() {
  local dir=$1 flags=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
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
# The install test links a plain C program against the instrumented library,
# which the sanitizer runtimes refuse; the plain suite runs it.
not_here=install_staging
if [[ $which == asan || $which == all ]]; then
  run "ASan+UBSan" build-asan "$common -fsanitize=address,undefined -fno-sanitize-recover=all" "$not_here"
fi
if [[ $which == tsan || $which == all ]]; then
  run "TSan" build-tsan "$common -fsanitize=thread" "$not_here"
fi

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "sanitizer runs with failures: ${failed[*]}" >&2
  exit 1
fi
echo "sanitizer runs clean"
