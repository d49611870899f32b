#!/usr/bin/env bash
# Cross-builds the library, a test driver and (when it builds) the CLI for
# 64-bit Windows with MinGW-w64 into build-win/, and runs them under Wine
# against virtual devices served on pseudo-terminals.
#
# Wine reaches a virtual device through the prefix's dosdevices/comN link to
# the device's pty. Scenarios: identification and a whole update with read-back
# check on COM6 (flash compared with the image afterwards), a silent device on
# COM7, a port that does not exist (COM42), an unplug on \\.\COM8; then the
# same update on Linux for the timing comparison.
set -euo pipefail
trap 'echo "test-windows.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/lib/deps.sh
kelvor_install_deps g++-mingw-w64-x86-64-posix wine wine64

PASSED=0
FAILED=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    PASSED=$((PASSED + 1))
    echo "ok - $what"
  else
    FAILED=$((FAILED + 1))
    echo "FAIL - $what"
  fi
}
# Adds a driver's "N passed, N failed" to the totals; a missing line is a failure.
# Windows programs end their lines with CR LF.
add_summary() {
  local line
  line=$(tr -d '\r' <"$1" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -1 || true)
  if [ -z "$line" ]; then
    FAILED=$((FAILED + 1))
    echo "FAIL - $1 has no summary line"
    return
  fi
  PASSED=$((PASSED + ${line%% passed*}))
  line=${line#*, }
  FAILED=$((FAILED + ${line%% failed*}))
}

# ---- builds -----------------------------------------------------------------
# The native tree's device and library, when missing (scripts/test.sh builds them too).
if [ ! -x build/bin/kelvor-mcu-sim ] || [ ! -f build/lib/libKelvor_MCU_Update.so ]; then
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target kelvor-mcu-sim Kelvor_MCU_Update
fi
SIM=$ROOT/build/bin/kelvor-mcu-sim

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVOR_BUILD_TESTS=OFF -DKELVOR_BUILD_UTILITY=OFF >/dev/null
cmake --build build-win --target Kelvor_MCU_Update kelvor-win-driver
CLI_EXE=""
if cmake --build build-win --target kelvor-mcu-update >build-win/cli-build.log 2>&1; then
  CLI_EXE=$ROOT/build-win/bin/kelvor-mcu-update.exe
else
  echo "note: the CLI does not build for Windows (see build-win/cli-build.log); its run is skipped"
fi

# The same driver, built natively, times the same update on Linux.
mkdir -p build-win/native
g++ -std=c++20 -O2 -Wall -Wextra tests/windows/win_driver.cpp -I DLL_source/include \
  -L build/lib -lKelvor_MCU_Update -Wl,-rpath,"$ROOT/build/lib" -o build-win/native/kelvor-win-driver

# ---- the DLL's interface ------------------------------------------------------
DLL=build-win/bin/Kelvor_MCU_Update.dll
x86_64-w64-mingw32-objdump -p "$DLL" >build-win/dll-headers.txt
EXPORTS=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' build-win/dll-headers.txt | grep -E '^\s+\[ *[0-9]+\] ' | awk '{print $NF}' | sort)
WANT=$(grep -oE 'MCU_UPDATE_CALL MCU_Update_[A-Za-z_]+' DLL_source/include/Kelvor_MCU_Update.h | cut -d' ' -f2 | sort)
check "the DLL exports exactly the header's $(echo "$WANT" | wc -l) functions" [ "$EXPORTS" = "$WANT" ]
IMPORTS=$(grep -oE 'DLL Name: .*' build-win/dll-headers.txt | cut -d' ' -f3 | sort -u | tr '\n' ' ')
check "the DLL needs only system DLLs ($IMPORTS)" \
  bash -c '! grep -qiE "DLL Name: (libstdc|libgcc|libwinpthread)" build-win/dll-headers.txt'

# ---- Wine and the virtual devices ---------------------------------------------
export WINEPREFIX=$ROOT/build-win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WORK=$ROOT/build-win/test
rm -rf "$WORK"
mkdir -p "$WORK"
SIM_PIDS=()
cleanup() {
  local pid
  for pid in "${SIM_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  timeout 30 wineserver -k 2>/dev/null || true
  timeout 30 wineserver -w 2>/dev/null || true
}
trap cleanup EXIT

# A persistent server, started apart from our pipes: Wine's background
# processes would otherwise keep them open after the programs have ended.
# A server left from an earlier run is ended first.
timeout 30 wineserver -k 2>/dev/null || true
timeout 30 wineserver -w 2>/dev/null || true
mkdir -p "$WINEPREFIX"
timeout 30 wineserver -p >"$ROOT/build-win/wineserver.log" 2>&1
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix"
  timeout 300 wine wineboot --init >"$ROOT/build-win/wineboot.log" 2>&1
fi
timeout 120 wine cmd /c exit >/dev/null 2>&1 || true  # waits for the prefix's services

# start_sim NAME ARGS...: serves a device; sets SIM_PTY and SIM_PID.
start_sim() {
  local name=$1
  shift
  "$SIM" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  SIM_PID=$!
  SIM_PIDS+=("$SIM_PID")
  SIM_PTY=""
  local tries=0
  while [ -z "$SIM_PTY" ] && [ $tries -lt 100 ]; do
    sleep 0.1
    SIM_PTY=$(head -1 "$WORK/$name.out" 2>/dev/null || true)
    tries=$((tries + 1))
  done
  [ -n "$SIM_PTY" ] || { echo "the virtual device $name did not start"; cat "$WORK/$name.err"; exit 1; }
}
com_link() { ln -sfn "$2" "$WINEPREFIX/dosdevices/com$1"; }
# stop_sim PID: SIGTERM makes it write its dump; it must end on its own.
stop_sim() {
  kill -TERM "$1" 2>/dev/null || true
  timeout 30 tail --pid="$1" -f /dev/null || kill -KILL "$1" 2>/dev/null || true
}
# same_range FILE_A FILE_B OFFSET LENGTH
same_range() { cmp -s -n "$4" -i "$3:$3" "$1" "$2"; }
update_ms() { grep -oE 'took [0-9]+ ms' "$1" | grep -oE '[0-9]+' | tail -1; }

IMAGE=$WORK/update.bin
"$SIM" --make-image "$IMAGE"
IMAGE_SIZE=$(stat -c %s "$IMAGE")
APP_SIZE=$((IMAGE_SIZE - 65536))

start_sim good --mode 1 --dump "$WORK/flash.bin"
GOOD_PID=$SIM_PID
com_link 6 "$SIM_PTY"
start_sim silent --id silent --device-info silent
SILENT_PID=$SIM_PID
com_link 7 "$SIM_PTY"
start_sim unplug --mode 1
UNPLUG_PID=$SIM_PID
com_link 8 "$SIM_PTY"
rm -f "$WINEPREFIX/dosdevices/com42"

echo "== the driver under Wine"
(
  cd "$WORK"
  timeout 300 wine "$ROOT/build-win/bin/kelvor-win-driver.exe" ok=- image=update.bin silent=COM7 \
    missing=COM42 'unplug=\\.\COM8' ready=unplug.ready go=unplug.go >driver.log 2>&1
) &
DRIVER_PID=$!
# Unplug: the device goes away while the driver is connected to it.
tries=0
while [ ! -f "$WORK/unplug.ready" ] && kill -0 "$DRIVER_PID" 2>/dev/null && [ $tries -lt 2900 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
{ kill -KILL "$UNPLUG_PID" && wait "$UNPLUG_PID"; } 2>/dev/null || true
touch "$WORK/unplug.go"
DRIVER_RC=0
wait "$DRIVER_PID" || DRIVER_RC=$?
tr -d '\r' <"$WORK/driver.log"
add_summary "$WORK/driver.log"
check "the driver under Wine exits 0 (got $DRIVER_RC)" [ "$DRIVER_RC" -eq 0 ]
WINE_MS=$(update_ms "$WORK/driver.log" || true)

stop_sim "$SILENT_PID"
stop_sim "$GOOD_PID"
check "flash holds the image's application part" same_range "$IMAGE" "$WORK/flash.bin" 65536 "$APP_SIZE"
check "flash holds the image's info block" same_range "$IMAGE" "$WORK/flash.bin" 65504 16

CLI_MS=""
if [ -n "$CLI_EXE" ]; then
  echo "== the CLI under Wine"
  start_sim cli --mode 1 --dump "$WORK/cli-flash.bin"
  CLI_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  CLI_RC=0
  START=$(date +%s%N)
  (cd "$WORK" && timeout 300 wine "$CLI_EXE" flash update.bin --verify >cli.log 2>&1) || CLI_RC=$?
  CLI_MS=$((($(date +%s%N) - START) / 1000000))
  tr -d '\r' <"$WORK/cli.log"
  check "kelvor-mcu-update.exe flash --verify exits 0 (got $CLI_RC)" [ "$CLI_RC" -eq 0 ]
  stop_sim "$CLI_SIM"
  check "flash after the CLI holds the image's application part" \
    same_range "$IMAGE" "$WORK/cli-flash.bin" 65536 "$APP_SIZE"
fi

echo "== the same update on Linux"
start_sim native --mode 1
NATIVE_SIM=$SIM_PID
NATIVE_RC=0
(cd "$WORK" && timeout 300 "$ROOT/build-win/native/kelvor-win-driver" "ok=$SIM_PTY" image=update.bin \
  >native.log 2>&1) || NATIVE_RC=$?
cat "$WORK/native.log"
add_summary "$WORK/native.log"
check "the native driver exits 0 (got $NATIVE_RC)" [ "$NATIVE_RC" -eq 0 ]
stop_sim "$NATIVE_SIM"
LINUX_MS=$(update_ms "$WORK/native.log" || true)

echo
echo "Update of $((APP_SIZE / 512)) blocks with read-back check: Wine ${WINE_MS:-?} ms, Linux ${LINUX_MS:-?} ms${CLI_MS:+ (Windows CLI under Wine, whole run: $CLI_MS ms)}"
echo "windows: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
