# The sanitizers' run-time settings, shared by sanitize.sh and rounds.sh.
# Sourced from the top of the checkout.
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
# The install test links a plain C program against the instrumented library,
# and the Python tests load it into a plain interpreter, both of which the
# sanitizer runtimes refuse; the plain suite runs them.
KELVOR_SANITIZER_EXCLUDE='install_staging|python_'
