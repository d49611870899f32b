#!/usr/bin/env bash
# Cross-builds the library, a test driver, the operator's window and (when it
# builds) the CLI for 64-bit Windows with MinGW-w64 into build-win/, and runs
# them under Wine against virtual devices served on pseudo-terminals.
#
# Wine reaches a virtual device through the prefix's dosdevices/comN link to
# the device's pty. Scenarios: identification and a whole update with read-back
# check on COM6 (flash compared with the image afterwards), a silent device on
# COM7, a port that does not exist (COM42), an unplug on \\.\COM8; the port
# against a stand-in driver; a port left with a terminal's settings (COM9);
# the window, driven with xdotool on a virtual X display as an operator would
# (screenshots into build-win/screenshots/); the Windows zip and the Python
# wheel for Windows (built, its contents checked); then the same update on
# Linux for the timing comparison. The CLI updates one device on COM6, then two
# at once on COM6 and COM7 in one run, and warns of an FTDI adapter's latency
# timer set in the prefix's registry.
set -euo pipefail
trap 'echo "test-windows.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/lib/deps.sh
# Wine and the cross compiler; the icon's tools; a virtual display, input and
# screenshots for the window; zip for the package.
kelvor_install_deps g++-mingw-w64-x86-64-posix wine wine64 librsvg2-bin icoutils imagemagick \
  xvfb xdotool x11-apps fonts-wine zip python3-pefile binutils ser2net
source scripts/lib/ser2net.sh
source scripts/lib/windows-build.sh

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
if [ ! -x build/bin/kelvor-mcu-sim ] || [ ! -f build/lib/libKelvor_MCU_Update.so ] || [ ! -x build/bin/kelvor-mcu-update ]; then
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target kelvor-mcu-sim Kelvor_MCU_Update kelvor-mcu-update
fi
SIM=$ROOT/build/bin/kelvor-mcu-sim

kelvor_configure_windows build-win
cmake --build build-win --target Kelvor_MCU_Update kelvor-win-driver kelvor-win-port-test kelvor-win-probe \
  Kelvor_MCU_Update_Utility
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
WANT=$(cat DLL_source/include/Kelvor_MCU_Update.h DLL_source/include/Kelvor_MCU_Update_Ext.h |
  grep -oE 'MCU_UPDATE_CALL MCU_(Update|Session)_[A-Za-z_]+' | cut -d' ' -f2 | sort)
check "the DLL exports exactly the headers' $(echo "$WANT" | wc -l) functions" [ "$EXPORTS" = "$WANT" ]
IMPORTS=$(grep -oE 'DLL Name: .*' build-win/dll-headers.txt | cut -d' ' -f3 | sort -u | tr '\n' ' ')
check "the DLL needs only system DLLs ($IMPORTS)" \
  bash -c '! grep -qiE "DLL Name: (libstdc|libgcc|libwinpthread)" build-win/dll-headers.txt'

# The window: a GUI program importing the library's functions by name at load
# time, all but the wide loader, and nothing but system DLLs besides.
UTIL_EXE=$ROOT/build-win/bin/Kelvor_MCU_Update_Utility.exe
x86_64-w64-mingw32-objdump -p "$UTIL_EXE" >build-win/utility-headers.txt
UTIL_IMPORTS=$(sed -n '/DLL Name: Kelvor_MCU_Update.dll/,/^$/p' build-win/utility-headers.txt | grep -oE 'MCU_Update_[A-Za-z_]+' | sort)
# The thirteen of the main header, and of the extension's what the shared
# update sequence calls on the default session (common/update_targets.cpp): the line's counters and
# settling, the rewrite of a block that failed its check, the info block's check.
WANT_UTIL=$( (grep -oE 'MCU_UPDATE_CALL MCU_(Update|Session)_[A-Za-z_]+' DLL_source/include/Kelvor_MCU_Update.h |
  cut -d' ' -f2 | grep -v '^MCU_Update_LoadBinFile_W$'
  grep -oE 'MCU_Update_[A-Za-z_]+\(' common/update_targets.cpp | tr -d '(' |
    grep -xF -f <(grep -oE 'MCU_UPDATE_CALL MCU_(Update|Session)_[A-Za-z_]+' DLL_source/include/Kelvor_MCU_Update_Ext.h | cut -d' ' -f2)
  ) | sort -u)
check "the window imports the $(echo "$WANT_UTIL" | wc -l) functions by name, not the wide loader" \
  [ "$UTIL_IMPORTS" = "$WANT_UTIL" ]
check "the window is a GUI program" grep -q 'Subsystem.*(Windows GUI)' build-win/utility-headers.txt
UTIL_DLLS=$(grep -oE 'DLL Name: .*' build-win/utility-headers.txt | cut -d' ' -f3 | sort -u | tr '\n' ' ')
check "the window needs only system DLLs and the library ($UTIL_DLLS)" \
  bash -c '! grep -oE "DLL Name: .*" build-win/utility-headers.txt | grep -viE ": (kernel32|user32|gdi32|comctl32|comdlg32|msvcrt|advapi32|shell32|winmm|Kelvor_MCU_Update)\.dll$"'

# ---- version blocks ------------------------------------------------------------
# The library and both programs carry the project's version, the company and
# LICENSE's copyright line; the window's manifest carries the same version.
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)
COPYRIGHT=$(grep -m1 '^Copyright ' LICENSE)
pe_facts() { /usr/bin/python3 scripts/lib/pe_version.py "$1"; }
version_block_ok() {  # version_block_ok FILE
  local facts want
  facts=$(pe_facts "$1") || return 1
  for want in "CompanyName=Kelvor" "ProductName=Kelvor MCU Update" "FileVersion=$VERSION" \
    "ProductVersion=$VERSION" "FixedFileVersion=$VERSION" "FixedProductVersion=$VERSION" \
    "OriginalFilename=$(basename "$1")" "LegalCopyright=$COPYRIGHT"; do
    grep -qxF "$want" <<<"$facts" || { echo "   $(basename "$1"): no \"$want\" in its version block"; return 1; }
  done
  grep -qE '^FileDescription=.+' <<<"$facts"
}
for pe_file in "$DLL" "$UTIL_EXE" ${CLI_EXE:+"$CLI_EXE"}; do
  check "$(basename "$pe_file") has the version block of $VERSION" version_block_ok "$pe_file"
done
check "the window's manifest has its file version ($VERSION)" bash -c \
  "/usr/bin/python3 scripts/lib/pe_version.py '$UTIL_EXE' | grep -qxF 'ManifestVersion=$VERSION'"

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
    missing=COM42 'unplug=\\.\COM8' ready=unplug.ready go=unplug.go share=update.bin >driver.log 2>&1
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
  FTDI_BUS='HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS'
  timeout 60 wine reg delete "$FTDI_BUS" /f >/dev/null 2>&1 || true  # left by an earlier run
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
  check "no latency warning without an FTDI adapter on the port" bash -c "! grep -qi latency '$WORK/cli.log'"

  # Two devices in one run: COM6 and COM7 at once, each with a session and a
  # thread of its own in the one process.
  echo "== the CLI on COM6 and COM7 at once"
  start_sim two6 --mode 1 --dump "$WORK/two6-flash.bin"
  TWO6_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  start_sim two7 --mode 1 --dump "$WORK/two7-flash.bin"
  TWO7_SIM=$SIM_PID
  com_link 7 "$SIM_PTY"
  TWO_RC=0
  (cd "$WORK" && timeout 300 wine "$CLI_EXE" flash update.bin --port COM6 --port COM7 --verify --json \
    >two.json 2>two.err) || TWO_RC=$?
  tr -d '\r' <"$WORK/two.err"
  stop_sim "$TWO6_SIM"
  stop_sim "$TWO7_SIM"
  check "flash --port COM6 --port COM7 exits 0 (got $TWO_RC)" [ "$TWO_RC" -eq 0 ]
  # The run's own result: both devices, each ok and verified by its own events.
  two_ports_ok() {
    /usr/bin/python3 - "$WORK/two.json" <<'PYTHON'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
end = events[-1]
assert end["event"] == "result" and end["port"] is None and end["exit_code"] == 0, end
assert [row["port"] for row in end["devices"]] == ["COM6", "COM7"], end
assert all(row["result"] == "ok" for row in end["devices"]), end
for port in ("COM6", "COM7"):
    results = [e for e in events if e.get("port") == port and e["event"] == "result"]
    assert len(results) == 1 and results[0]["ok"] and results[0]["verified"], results
PYTHON
  }
  check "its result has COM6 and COM7, each updated and verified" two_ports_ok
  check "COM6's flash holds the image's application part" same_range "$IMAGE" "$WORK/two6-flash.bin" 65536 "$APP_SIZE"
  check "COM7's flash holds the image's application part" same_range "$IMAGE" "$WORK/two7-flash.bin" 65536 "$APP_SIZE"
  rm -f "$WINEPREFIX/dosdevices/com7"

  # The FTDI driver's settings for an adapter on COM6, as the driver keeps
  # them; the CLI finds the port's entry by its name and warns of the timer.
  echo "== the CLI and an FTDI adapter's latency timer"
  FTDI_KEY="$FTDI_BUS"'\VID_0403+PID_6001+A50285BIA\0000\Device Parameters'
  timeout 60 wine reg add "$FTDI_KEY" /v PortName /d com6 /f >/dev/null 2>&1
  timeout 60 wine reg add "$FTDI_KEY" /v LatencyTimer /t REG_DWORD /d 16 /f >/dev/null 2>&1
  "$SIM" --make-image "$WORK/small.bin" --app-size 4096 >/dev/null
  start_sim latency --mode 1
  LATENCY_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  LATENCY_RC=0
  (cd "$WORK" && timeout 300 wine "$CLI_EXE" flash small.bin --port '\\.\COM6' >latency.out 2>latency.err) ||
    LATENCY_RC=$?
  tr -d '\r' <"$WORK/latency.err"
  check "flash with the slow adapter exits 0 (got $LATENCY_RC)" [ "$LATENCY_RC" -eq 0 ]
  check "the warning names the port and the value" grep -qF \
    'kelvor-mcu-update: warning: the adapter on \\.\COM6 has a latency timer of 16 ms, which slows the update' \
    "$WORK/latency.err"
  check "the warning gives the Device Manager path" grep -qF \
    'Device Manager > Ports (COM & LPT) > the adapter on COM6 > Properties > Port Settings > Advanced > Latency Timer (msec)' \
    "$WORK/latency.err"
  check "the warning is on stderr only, and the update goes on" bash -c \
    "! grep -qi latency '$WORK/latency.out' && tr -d '\r' <'$WORK/latency.out' | grep -q '^Update finished'"
  LATENCY_RC=0
  (cd "$WORK" && timeout 300 wine "$CLI_EXE" flash small.bin --port COM6 --json >latency.json 2>&1) || LATENCY_RC=$?
  check "flash --json with the slow adapter exits 0 (got $LATENCY_RC)" [ "$LATENCY_RC" -eq 0 ]
  check "--json has a warning event with the value" \
    grep -qE '"event":"warning","message":"the adapter on COM6 has a latency timer of 16 ms[^"]*","latency_timer_ms":16,' \
    "$WORK/latency.json"
  timeout 60 wine reg delete "$FTDI_BUS" /f >/dev/null 2>&1 || true
  stop_sim "$LATENCY_SIM"

  # Names in any language: Wine hands the program its arguments in UTF-16
  # from the Unix locale's UTF-8; files, messages and JSON keep them whole.
  echo "== the CLI and a folder named in Russian"
  NAMED=$WORK/firmware/Прошивка
  NAMED_WIN='firmware\Прошивка'
  mkdir -p "$NAMED"
  cp "$WORK/small.bin" "$NAMED/app.BIN"
  cli_in_work() {  # cli_in_work LOG ARGS...: the CLI run in $WORK, both streams into LOG
    local log=$1
    shift
    (cd "$WORK" && LC_ALL=C.UTF-8 timeout 300 wine "$CLI_EXE" "$@" >"$log" 2>&1)
  }
  NAMED_RC=0
  cli_in_work "$WORK/named-inspect.log" inspect "$NAMED_WIN\\app.BIN" || NAMED_RC=$?
  tr -d '\r' <"$WORK/named-inspect.log"
  check "inspect reads firmware\\Прошивка\\app.BIN (got $NAMED_RC)" [ "$NAMED_RC" -eq 0 ]
  check "inspect prints the name whole" grep -qF "$NAMED_WIN\\app.BIN" "$WORK/named-inspect.log"
  NAMED_RC=0
  cli_in_work "$WORK/named-inspect.json" inspect --json "$NAMED_WIN\\app.BIN" || NAMED_RC=$?
  check "inspect --json names it whole (got $NAMED_RC)" grep -qF '"firmware\\Прошивка\\app.BIN"' "$WORK/named-inspect.json"
  NAMED_RC=0
  cli_in_work "$WORK/named-convert.log" convert "$NAMED_WIN\\app.BIN" "$NAMED_WIN\\копия.BIN" || NAMED_RC=$?
  check "convert writes into the folder (got $NAMED_RC)" [ "$NAMED_RC" -eq 0 ]
  check "the converted copy equals the image" cmp -s "$NAMED/app.BIN" "$NAMED/копия.BIN"
  check "convert names the copy whole" grep -qF "$NAMED_WIN\\копия.BIN" "$WORK/named-convert.log"
  start_sim named --mode 1 --dump "$WORK/named-flash.bin"
  NAMED_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  NAMED_RC=0
  cli_in_work "$WORK/named-flash.log" flash "$NAMED_WIN\\app.BIN" --record "$NAMED_WIN\\журнал.jsonl" \
    --trace "$NAMED_WIN\\трасса.txt" || NAMED_RC=$?
  tr -d '\r' <"$WORK/named-flash.log"
  check "flash with --record and --trace in the folder exits 0 (got $NAMED_RC)" [ "$NAMED_RC" -eq 0 ]
  stop_sim "$NAMED_SIM"
  check "flash after it holds the image's application part" same_range "$NAMED/app.BIN" "$WORK/named-flash.bin" 65536 4096
  check "the record is in the folder and names the image whole" \
    grep -qF '"path":"firmware\\Прошивка\\app.BIN"' "$NAMED/журнал.jsonl"
  check "the trace is in the folder" test -s "$NAMED/трасса.txt"

  # On a console (Wine makes one for a program started on a terminal; script
  # gives it one) text goes through WriteConsoleW.
  on_console() {  # on_console LOG ARGS...
    local log=$1
    shift
    (cd "$WORK" && LC_ALL=C.UTF-8 SHELL=/bin/bash timeout 300 script -qfec "$(printf '%q ' wine "$CLI_EXE" "$@")" \
      /dev/null >"$log" 2>&1 </dev/null)
  }
  NAMED_RC=0
  on_console "$WORK/console-inspect.log" inspect "$NAMED_WIN\\app.BIN" || NAMED_RC=$?
  check "inspect on a console exits 0 (got $NAMED_RC)" [ "$NAMED_RC" -eq 0 ]
  check "the console shows the name whole" grep -qF "$NAMED_WIN\\app.BIN" "$WORK/console-inspect.log"
  # The progress bar on a console: redrawn with a carriage return and spaces.
  # Wine's console draws with escape sequences of its own; a "[K" without its
  # ESC would be one the program wrote and the console printed as text.
  start_sim console --mode 1
  CONSOLE_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  NAMED_RC=0
  on_console "$WORK/console-flash.log" flash small.bin || NAMED_RC=$?
  stop_sim "$CONSOLE_SIM"
  check "flash on a console exits 0 (got $NAMED_RC)" [ "$NAMED_RC" -eq 0 ]
  check "its progress bar is redrawn in place" grep -qF $'\rWriting   [' "$WORK/console-flash.log"
  check "no escape code shows as text" bash -c "! grep -qP '(?<!\\x1b)\\[K' '$WORK/console-flash.log'"

  # The port's read time-outs on Wine's serial line: a reply lost once is
  # asked for again; a device that stops answering fails the write stage.
  echo "== the CLI when replies are lost"
  start_sim lost --mode 1 --dump "$WORK/lost-flash.bin" --fault 'boot:write:no-replyx1@3'
  LOST_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  LOST_RC=0
  cli_in_work "$WORK/lost.log" flash small.bin --verify || LOST_RC=$?
  stop_sim "$LOST_SIM"
  check "a reply lost once: flash --verify exits 0 (got $LOST_RC)" [ "$LOST_RC" -eq 0 ]
  check "it asked for block 4 again" grep -qF 'retrying block 4 (1 of 2)' "$WORK/lost.log"
  check "flash after it holds the image's application part" same_range "$WORK/small.bin" "$WORK/lost-flash.bin" 65536 4096
  start_sim mute --mode 1 --fault 'boot:write:no-reply@3'
  MUTE_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  MUTE_RC=0
  cli_in_work "$WORK/mute.log" flash small.bin || MUTE_RC=$?
  stop_sim "$MUTE_SIM"
  check "a device that stops answering at block 4: exit 6, the write stage (got $MUTE_RC)" [ "$MUTE_RC" -eq 6 ]
  check "the error names the block and says the application is incomplete, never finished" bash -c \
    "tr -d '\r' <'$WORK/mute.log' | grep -qF 'writing block 4 of 8 (flash 0x08010600) failed' &&
     grep -qF 'The application is incomplete' '$WORK/mute.log' && ! grep -q 'Update finished' '$WORK/mute.log'"
  # Only a port that is gone is called gone: the two above are not.
  check "neither says the port disappeared" bash -c "! grep -q 'disappeared' '$WORK/lost.log' '$WORK/mute.log'"
  start_sim pulled --mode 1 --fault 'boot:write:unplug@3'
  PULLED_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  PULLED_RC=0
  cli_in_work "$WORK/pulled.log" flash small.bin || PULLED_RC=$?
  stop_sim "$PULLED_SIM"
  check "a device that leaves the line at block 4: exit 6 (got $PULLED_RC)" [ "$PULLED_RC" -eq 6 ]
  check "the error says the port COM6 disappeared" grep -aqF 'the port COM6 disappeared' "$WORK/pulled.log"

  # Ctrl-C typed on the console: the run stops after the current step, says
  # where, and leaves nothing behind. Intel HEX is flattened into a temporary
  # folder while it loads; read writes its file whole under a temporary name.
  echo "== the CLI and Ctrl-C on its console"
  # ctrl_c_on_console LOG WHEN ARGS...: the CLI on a console; once LOG shows
  # WHEN, Ctrl-C is typed. Sets CTRLC_RC.
  ctrl_c_on_console() {
    local log=$1 when=$2 pid tries=0
    shift 2
    rm -f "$WORK/keys"
    mkfifo "$WORK/keys"
    (cd "$WORK" && LC_ALL=C.UTF-8 SHELL=/bin/bash timeout 300 script -qfec "$(printf '%q ' wine "$CLI_EXE" "$@")" \
      /dev/null <"$WORK/keys" >"$log" 2>&1) &
    pid=$!
    exec 7>"$WORK/keys"  # the console's keyboard, held open until the run ends
    while ! grep -aqF "$when" "$log" 2>/dev/null && kill -0 "$pid" 2>/dev/null && [ $tries -lt 600 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    printf '\003' >&7
    CTRLC_RC=0
    wait "$pid" || CTRLC_RC=$?
    exec 7>&-
    tr -d '\r' <"$log" | tail -3
  }
  # The converted image's folder, in the temporary folder of Wine's user.
  no_temp_folder() { [ -z "$(find "$WINEPREFIX/drive_c/users" -maxdepth 6 -type d -name 'kelvor-mcu-update.*')" ]; }
  said() { tr -d '\r\n' <"$1" | grep -aqF "$2"; }

  "$SIM" --make-image "$WORK/ctrlc.bin" --app-size 65536 >/dev/null
  objcopy -I binary -O ihex --change-addresses 0x08000000 "$WORK/ctrlc.bin" "$WORK/ctrlc.hex"
  start_sim ctrlc --mode 1 --baud 115200 --dump "$WORK/ctrlc-flash.bin"
  CTRLC_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  rm -f "$WORK/ctrlc.jsonl"
  ctrl_c_on_console "$WORK/ctrlc.log" 'Writing' flash ctrlc.hex --record ctrlc.jsonl
  stop_sim "$CTRLC_SIM"
  check "Ctrl-C during flash ends the run with 130 (got $CTRLC_RC)" [ "$CTRLC_RC" -eq 130 ]
  check "it says where it stopped and by what" said "$WORK/ctrlc.log" 'interrupted at the write stage by Ctrl-C'
  ctrlc_record() {
    /usr/bin/python3 - "$WORK/ctrlc.jsonl" <<'PYTHON'
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
assert len(lines) == 1, lines
assert lines[0]["result"] == "interrupted" and lines[0]["stage"] == "write", lines[0]
PYTHON
  }
  check "the record has one line: interrupted at the write stage" ctrlc_record
  check "no temporary folder is left" no_temp_folder
  start_sim again --mode 1 --load "$WORK/ctrlc-flash.bin" --dump "$WORK/again-flash.bin"
  AGAIN_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  AGAIN_RC=0
  cli_in_work "$WORK/again.log" flash ctrlc.hex --verify || AGAIN_RC=$?
  stop_sim "$AGAIN_SIM"
  check "a second run on the interrupted device exits 0 (got $AGAIN_RC)" [ "$AGAIN_RC" -eq 0 ]
  check "flash after it holds the image's application part" same_range "$WORK/ctrlc.bin" "$WORK/again-flash.bin" 65536 65536
  check "and no temporary folder either" no_temp_folder

  mkdir -p "$WORK/saved"
  start_sim reading --mode 1 --baud 115200 --flash-size 131072 --load "$WORK/ctrlc.bin"
  READING_SIM=$SIM_PID
  com_link 6 "$SIM_PTY"
  ctrl_c_on_console "$WORK/ctrlc-read.log" 'Reading ' read 'saved\device.bin'
  stop_sim "$READING_SIM"
  check "Ctrl-C during read ends it with 130 (got $CTRLC_RC)" [ "$CTRLC_RC" -eq 130 ]
  check "read leaves no file, finished or temporary" bash -c "[ -z \"\$(ls -A '$WORK/saved')\" ]"
  # A network port through Winsock: ser2net on 127.0.0.1 shares a device.
  echo "== the CLI on socket://"
  start_sim net --mode 1 --dump "$WORK/net-flash.bin"
  NET_SIM=$SIM_PID
  NET_RC=0
  if serve_ser2net socket "$SIM_PTY" "$WORK"; then
    cli_in_work "$WORK/net.log" flash small.bin --port "$SER2NET_URL" --verify || NET_RC=$?
    tr -d '\r' <"$WORK/net.log" | tail -2
  else
    NET_RC=-1
    cat "$WORK/ser2net.log"
  fi
  kill "$SER2NET_PID" 2>/dev/null || true
  wait "$SER2NET_PID" 2>/dev/null || true
  stop_sim "$NET_SIM"
  check "flash --port $SER2NET_URL --verify exits 0 (got $NET_RC)" [ "$NET_RC" -eq 0 ]
  check "flash after it holds the image's application part" same_range "$WORK/small.bin" "$WORK/net-flash.bin" 65536 4096

  echo "== the CLI's help, a port past COM9, the port listing"
  HELP_RC=0
  cli_in_work "$WORK/flash-help.log" flash --help || HELP_RC=$?
  check "flash --help exits 0 (got $HELP_RC)" [ "$HELP_RC" -eq 0 ]
  check "flash --help's port examples are Windows ports (COM6, auto)" bash -c \
    "grep -qF '(COM6)' '$WORK/flash-help.log' && grep -qF 'auto' '$WORK/flash-help.log' && ! grep -qF '/dev/' '$WORK/flash-help.log'"
  start_sim com10 --mode 1
  COM10_SIM=$SIM_PID
  com_link 10 "$SIM_PTY"
  # The port as typed, never the device-namespace name the library may open.
  shown_as_typed() { grep -qF "$2" "$1" && ! grep -qF '\\.\' "$1"; }
  COM10_RC=0
  cli_in_work "$WORK/com10.log" info --port COM10 || COM10_RC=$?
  tr -d '\r' <"$WORK/com10.log"
  check "info --port COM10 exits 0 (got $COM10_RC)" [ "$COM10_RC" -eq 0 ]
  check "info shows COM10 as typed" shown_as_typed "$WORK/com10.log" "COM10"
  COM10_RC=0
  cli_in_work "$WORK/com10.json" info --port COM10 --json || COM10_RC=$?
  check "info --json says \"port\":\"COM10\" (got $COM10_RC)" shown_as_typed "$WORK/com10.json" '"port":"COM10"'
  stop_sim "$COM10_SIM"
  rm -f "$WINEPREFIX/dosdevices/com10"
  # A port only the system's list of serial ports knows, as virtual ports are.
  SERIALCOMM='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
  timeout 60 wine reg add "$SERIALCOMM" /v 'KelvorVirtual23' /d COM23 /f >/dev/null 2>&1 || true
  PORTS_RC=0
  cli_in_work "$WORK/ports.log" ports || PORTS_RC=$?
  tr -d '\r' <"$WORK/ports.log"
  check "ports exits 0 (got $PORTS_RC)" [ "$PORTS_RC" -eq 0 ]
  check "ports lists COM23 from SERIALCOMM" grep -qE '^COM23 ' "$WORK/ports.log"
  PORTS_RC=0
  cli_in_work "$WORK/ports.json" ports --json || PORTS_RC=$?
  check "ports --json lists COM23 (got $PORTS_RC)" grep -qF '"path":"COM23"' "$WORK/ports.json"
  timeout 60 wine reg delete "$SERIALCOMM" /v 'KelvorVirtual23' /f >/dev/null 2>&1 || true
fi

echo "== the serial port against a stand-in driver"
PORT_RC=0
(cd "$WORK" && timeout 120 wine "$ROOT/build-win/bin/kelvor-win-port-test.exe" >port-test.log 2>&1) || PORT_RC=$?
tr -d '\r' <"$WORK/port-test.log"
add_summary "$WORK/port-test.log"
check "the port test exits 0 (got $PORT_RC)" [ "$PORT_RC" -eq 0 ]

# A port whose pty still has a terminal's settings (software flow control on),
# and replies full of 0x00, 0x11 and 0x13: the library must set the whole
# binary discipline, or the read-back loses those bytes.
echo "== a port left with a terminal's settings"
COOKED_IMAGE=$WORK/cooked.bin
head -c 65536 "$IMAGE" >"$COOKED_IMAGE"
for _ in $(seq 2048); do printf '\x00\x11\x13\x11\x13\x00\x13\x11'; done >>"$COOKED_IMAGE"
start_sim cooked --mode 1 --dump "$WORK/cooked-flash.bin"
COOKED_SIM=$SIM_PID
stty -F "$SIM_PTY" sane ixon ixoff
com_link 9 "$SIM_PTY"
COOKED_RC=0
(cd "$WORK" && timeout 300 wine "$ROOT/build-win/bin/kelvor-win-driver.exe" ok=COM9 image=cooked.bin \
  >cooked.log 2>&1) || COOKED_RC=$?
tr -d '\r' <"$WORK/cooked.log"
add_summary "$WORK/cooked.log"
check "the driver on a cooked port exits 0 (got $COOKED_RC)" [ "$COOKED_RC" -eq 0 ]
stop_sim "$COOKED_SIM"
check "flash after the cooked port holds the image" same_range "$COOKED_IMAGE" "$WORK/cooked-flash.bin" 65536 16384

# ---- the window, driven as an operator would --------------------------------
# A virtual display; Wine draws the windows' frames itself (no window manager),
# so the close box is Wine's and clickable. xdotool gives the input; the probe
# only reads what the windows show. Every step has a time limit.
echo "== the window under Wine"
SHOTS=$ROOT/build-win/screenshots
mkdir -p "$SHOTS"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$WORK/xvfb.display" 2>"$WORK/xvfb.log" &
XVFB_PID=$!
SIM_PIDS+=("$XVFB_PID")
tries=0
while [ ! -s "$WORK/xvfb.display" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
export DISPLAY=:$(head -1 "$WORK/xvfb.display")
timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true

MAIN="Kelvor MCU Update Utility x64"
OPEN_DIALOG="Open"
BOX=Kelvor_MCU_Update_Utility   # the message boxes' caption: the program's name
probe() { timeout 60 wine "$ROOT/build-win/bin/kelvor-win-probe.exe" "$@" 2>>"$WORK/probe.err" | tr -d '\r'; }
click_at() { timeout 10 xdotool mousemove --sync "$1" "$2" click 1; }
click_control() {  # click_control TITLE ID
  local x y
  read -r x y < <(probe center "$1" "$2") || return 1
  click_at "$x" "$y"
}
click_close_box() {
  local x y
  read -r x y < <(probe closebox "$1") || return 1
  click_at "$x" "$y"
}
key() { timeout 10 xdotool key "$@"; }
# shot NAME TITLE...: the screen region around the named windows, as PNG.
shot() {
  local name=$1 title x y w h left=100000 top=100000 right=0 bottom=0
  shift
  for title in "$@"; do
    read -r x y w h < <(probe rect "$title") || continue
    [ "$x" -lt "$left" ] && left=$x
    [ "$y" -lt "$top" ] && top=$y
    [ $((x + w)) -gt "$right" ] && right=$((x + w))
    [ $((y + h)) -gt "$bottom" ] && bottom=$((y + h))
  done
  [ "$right" -gt 0 ] || return 1
  timeout 10 xdotool mousemove --sync 1020 760 || true  # the pointer out of the picture
  timeout 30 xwd -root -silent | timeout 30 convert xwd:- -crop "$((right - left))x$((bottom - top))+$left+$top" +repage \
    "$SHOTS/$name.png"
}
start_window() {  # start_window NAME
  (cd "$WORK" && exec timeout 300 wine "$UTIL_EXE" >"$WORK/window-$1.log" 2>&1) &
  WINDOW_PID=$!
}
# Ends the window's run: it must already be closing. One still there after
# 30 s is ended (timeout passes the signal on), so the next run starts alone.
end_window() {
  if ! timeout 30 tail --pid="$WINDOW_PID" -f /dev/null 2>/dev/null; then
    echo "   the window did not end by itself"
    kill -TERM "$WINDOW_PID" 2>/dev/null || true
    probe gone "$MAIN" 30 || true
  fi
  wait "$WINDOW_PID" 2>/dev/null || true
}
is() { [ "$1" = "$2" ] || { echo "   got \"$1\", want \"$2\""; return 1; }; }
# wine_path FILE: the file as Wine's Z: drive names it.
wine_path() { printf 'Z:%s' "$(echo "$1" | tr / '\\')"; }
buttons_after_message() {  # buttons_after_message STATE: "10" is Browse on, Update off
  probe gone "$BOX" 10 && probe wait "$MAIN" 30 && is "$(probe enabled "$MAIN" 1001)$(probe enabled "$MAIN" 1010)" "$1"
}
escape_in_path_box() { click_control "$MAIN" 1000 && key Escape; }
open_without_question() { probe wait "$MAIN" 1 && ! probe wait "$BOX" 1 2>/dev/null; }
close_without_question() { click_close_box "$MAIN" && probe gone "$MAIN" 30; }
choose_file() {  # choose_file PATH: Browse, then the system's file dialog
  click_control "$MAIN" 1001 && probe wait "$OPEN_DIALOG" 30 >/dev/null &&
    timeout 60 xdotool type --delay 10 "$(wine_path "$1")" && key Return && probe gone "$OPEN_DIALOG" 30
}

WINDOW_IMAGE=$WORK/window.BIN
"$SIM" --make-image "$WINDOW_IMAGE" --app-size 65536 >/dev/null
WINDOW_APP=65536

echo "-- a whole update, with Escape and the close box on the way"
start_sim window --mode 1 --baud 115200 --trace --dump "$WORK/window-flash.bin"
WINDOW_SIM=$SIM_PID
com_link 6 "$SIM_PTY"
start_window update
check "the window opens" probe wait "$MAIN" 60
check "the device saw the identification request" grep -q 'req 03 02 03' "$WORK/window.err"
check "the library version is shown" is "$(probe text "$MAIN" 1003)" "DLL ver : 1.0"
# Each label's text in the dialog's font (MS Shell Dlg 8 pt) against its width.
probe labels "$MAIN" >"$WORK/labels.txt" || true
cat "$WORK/labels.txt"
check "every label's text fits its width" bash -c "grep -q ': fits\$' '$WORK/labels.txt' && ! grep -q ': cut\$' '$WORK/labels.txt'"
check "Browse is enabled, Update is not" is "$(probe enabled "$MAIN" 1001)$(probe enabled "$MAIN" 1010)" "10"
check "a file is chosen through the file dialog" choose_file "$WINDOW_IMAGE"
check "the path is shown" is "$(probe text "$MAIN" 1000)" "$(wine_path "$WINDOW_IMAGE")"
check "the image version is shown" is "$(probe text "$MAIN" 1002)" "KV520V01"
check "Update is enabled" is "$(probe enabled "$MAIN" 1010)" "1"
shot window_idle "$MAIN" || true
check "Update is clicked" click_control "$MAIN" 1010
tries=0
while [ "$(probe text "$MAIN" 1008)" = "0%" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
check "Escape is pressed in the path box during the update" escape_in_path_box
sleep 0.5
check "the window is still open after Escape, with no question" open_without_question
shot window_updating "$MAIN" || true
check "the close box is clicked" click_close_box "$MAIN"
check "closing asks" is "$(probe message 30)" \
  "An update is in progress. Closing now leaves the device without a complete firmware. Close anyway?"
HELD=$(probe text "$MAIN" 1008 || true)
sleep 1
check "no step runs while the question is open ($HELD)" is "$(probe text "$MAIN" 1008)" "$HELD"
shot window_close_question "$MAIN" "$BOX" || true
check "No is clicked" click_control "$BOX" 7
check "the update ends with its message" is "$(probe message 120)" "Update finished, system will restart after 3 sec."
check "the write bar shows 100%" is "$(probe text "$MAIN" 1008)" "100%"
shot window_finished "$MAIN" "$BOX" || true
click_control "$BOX" 1 || true
check "the message is closed and both buttons are enabled" buttons_after_message 11
check "the close box ends the window without a question" close_without_question
end_window
stop_sim "$WINDOW_SIM"
check "flash after the window holds the image's application part" \
  same_range "$WINDOW_IMAGE" "$WORK/window-flash.bin" 65536 "$WINDOW_APP"
check "flash after the window holds the image's info block" same_range "$WINDOW_IMAGE" "$WORK/window-flash.bin" 65504 16

echo "-- a paced run: the write loop against the wire"
PACED_IMAGE=$WORK/paced.BIN
"$SIM" --make-image "$PACED_IMAGE" --app-size 131072 >/dev/null
start_sim paced --mode 1 --baud 115200
PACED_SIM=$SIM_PID
com_link 6 "$SIM_PTY"
start_window paced
WRITE_MS=""
if probe wait "$MAIN" 60 >/dev/null && choose_file "$PACED_IMAGE"; then
  probe write-time "$MAIN" 120 >"$WORK/paced.ms" &
  WATCH_PID=$!
  sleep 0.5
  click_control "$MAIN" 1010 || true
  wait "$WATCH_PID" || true
  WRITE_MS=$(head -1 "$WORK/paced.ms")
  probe message 60 >/dev/null || true
  click_control "$BOX" 1 || true
  close_without_question || true
fi
end_window
stop_sim "$PACED_SIM"
WIRE_BYTES=$("$ROOT/build/bin/kelvor-mcu-update" inspect --json "$PACED_IMAGE" | grep -oE '"write_wire_bytes":[0-9]+' | cut -d: -f2 || true)
WIRE_MS=$((${WIRE_BYTES:-0} * 10 * 1000 / 115200))
check "the paced write loop was timed (${WRITE_MS:-none} ms)" [ -n "$WRITE_MS" ]
# A line paced at 115200 baud cannot carry the loop faster than its bytes take:
# a shorter time means the timing or the pacing is wrong. (How close it comes
# to the wire is a figure, printed below, not a check.)
check "the paced write loop took at least its wire time (${WIRE_MS} ms)" \
  [ "${WRITE_MS:-0}" -ge $((WIRE_MS * 95 / 100)) ]
PACED_LINE="Window under Wine, write loop of $((131072 / 512)) blocks at 115200 baud: wire ${WIRE_MS} ms, measured ${WRITE_MS:-?} ms"
[ -n "$WRITE_MS" ] && PACED_LINE="$PACED_LINE, ratio $(awk -v w="$WIRE_MS" -v m="$WRITE_MS" 'BEGIN { printf "%.3f", w / m }')"
echo "$PACED_LINE"

echo "-- no device at start"
rm -f "$WINEPREFIX/dosdevices/com6"
start_window nodevice
check "the connection failure is reported" is "$(probe message 60)" "Connect to device failed!!!"
click_control "$BOX" 1 || true
check "both buttons stay disabled" buttons_after_message 00
shot window_no_device "$MAIN" || true
ABOUT="About Kelvor MCU Update Utility x64"
# The system menu (Alt+Space); the About item is its last.
open_about() { click_control "$MAIN" 1000 && key alt+space && sleep 0.5 && key Up && key Return && probe wait "$ABOUT" 30; }
check "the system menu's About item opens the About box" open_about
probe labels "$ABOUT" >"$WORK/about-labels.txt" || true
cat "$WORK/about-labels.txt"
check "the About box's label fits its width" bash -c "grep -q ': fits\$' '$WORK/about-labels.txt' && ! grep -q ': cut\$' '$WORK/about-labels.txt'"
close_about() { click_control "$ABOUT" 1 && probe gone "$ABOUT" 10; }
check "its OK button closes it" close_about
close_without_question || true
end_window

echo "-- a file of another family"
WRONG_IMAGE=$WORK/other.BIN
"$SIM" --make-image "$WRONG_IMAGE" --app-size 4096 --image-version KV521V01 >/dev/null
start_sim wrong --mode 1
WRONG_SIM=$SIM_PID
com_link 6 "$SIM_PTY"
start_window wrong
probe wait "$MAIN" 60 >/dev/null || true
check "a file of another family is chosen" choose_file "$WRONG_IMAGE"
check "the warning is shown" is "$(probe message 30)" "Warning!!! This is not a correct file!!!"
click_control "$BOX" 1 || true
check "the window then closes and the program ends" probe gone "$MAIN" 30
end_window
stop_sim "$WRONG_SIM"

echo "== the Windows package"
PACKAGE_RC=0
scripts/package-windows.sh >"$WORK/package.log" 2>&1 || PACKAGE_RC=$?
check "package-windows.sh exits 0 (got $PACKAGE_RC)" [ "$PACKAGE_RC" -eq 0 ]
ZIP=$(ls build-win/Kelvor_MCU_Update-*-win64.zip 2>/dev/null | head -1 || true)
for member in Kelvor_MCU_Update_Utility.exe kelvor-mcu-update.exe Kelvor_MCU_Update.dll README.txt LICENSE \
  include/Kelvor_MCU_Update.h include/Kelvor_MCU_Update_Ext.h lib/libKelvor_MCU_Update.dll.a lib/Kelvor_MCU_Update.lib lib/Kelvor_MCU_Update.def; do
  check "the zip holds $member" bash -c "unzip -l '$ZIP' | grep -E ' [^ ]+-win64/$member\$' >/dev/null"
done
README_TXT=$(ls build-win/package/*/README.txt 2>/dev/null | head -1 || true)
check "LICENSE in the zip is the project's" bash -c "cmp -s LICENSE build-win/package/*/LICENSE"
# README.txt is a Windows user's whole guide: every command and option named,
# and every exit code of the exe's own --help with what to do.
readme_names() {
  local word
  for word in "flash " "inspect " "info " "ports" "convert " "--json" "--record" "--trace" "--verify" \
    "--port COM7" "KELVOR_MCU_PORT" "set KELVOR_MCU_TRACE=%USERPROFILE%\\kelvor-trace.txt" \
    "start Kelvor_MCU_Update_Utility.exe" "LICENSE"; do
    grep -qF -- "$word" "$README_TXT" || { echo "   README.txt does not name \"$word\""; return 1; }
  done
}
check "README.txt covers every command, option and setting" readme_names
if [ -n "$CLI_EXE" ]; then
  timeout 120 wine "$CLI_EXE" --help 2>&1 | tr -d '\r' | sed -n '/^Exit codes:/,$p' | grep -oE '^  [0-9]+ ' |
    tr -d ' ' >"$WORK/exit-codes.txt" || true
  readme_has_codes() {
    local code
    [ -s "$WORK/exit-codes.txt" ] || return 1
    while read -r code; do
      # Not grep -q: leaving early would fail tr with EPIPE under pipefail.
      tr -d '\r' <"$README_TXT" | grep -E "^  $code +[a-z]" >/dev/null || { echo "   README.txt lacks exit code $code"; return 1; }
    done <"$WORK/exit-codes.txt"
  }
  check "README.txt has every exit code of the exe's --help ($(tr '\n' ' ' <"$WORK/exit-codes.txt"))" readme_has_codes
  # The last section: after its heading no other section's underline.
  readme_ends_with_codes() {
    tr -d '\r' <"$README_TXT" | sed -n '/^Exit codes of kelvor-mcu-update.exe/,$p' | tail -n +3 >"$WORK/readme-last.txt"
    [ -s "$WORK/readme-last.txt" ] && ! grep -q '^---' "$WORK/readme-last.txt" &&
      tail -4 "$WORK/readme-last.txt" | grep -q 'What to do'
  }
  check "README.txt ends with the exit codes and what to do" readme_ends_with_codes
fi
check "the MSVC import library names the headers' $(echo "$WANT" | wc -l) exports" \
  bash -c "[ \$(x86_64-w64-mingw32-nm '$ROOT/build-win/package/'*/lib/Kelvor_MCU_Update.lib | grep -cE ' T MCU_(Update|Session)_') -eq $(echo "$WANT" | wc -l) ]"

echo "== the Python wheel for Windows"
# Built and its contents checked; not run: no Windows Python can be had from
# Debian's archive, the only registry reachable. The package's own search is
# run on the unpacked wheel with the platform faked, and the bundled command
# line under Wine with the PATH the package gives it.
WHEEL_RC=0
WHEEL=$(scripts/python-wheel.sh --windows --build build-win 2>"$WORK/wheel.log") || WHEEL_RC=$?
check "python-wheel.sh --windows exits 0 (got $WHEEL_RC)" [ "$WHEEL_RC" -eq 0 ]
is_wheel_name() { is "$(basename "$WHEEL")" "kelvor_mcu_update-$VERSION-py3-none-win_amd64.whl"; }
check "the wheel is named for py3-none-win_amd64" is_wheel_name
WHEEL_DIR=$WORK/wheel
rm -rf "$WHEEL_DIR"
unzip -q "$WHEEL" -d "$WHEEL_DIR" || true
WHEEL_PKG=$WHEEL_DIR/kelvor_mcu_update
check "its WHEEL file has the tag py3-none-win_amd64" grep -qx 'Tag: py3-none-win_amd64' \
  "$WHEEL_DIR/kelvor_mcu_update-$VERSION.dist-info/WHEEL"
check "it registers the pytest plugin" grep -qx 'kelvor_mcu_update.testing = kelvor_mcu_update.testing' \
  "$WHEEL_DIR/kelvor_mcu_update-$VERSION.dist-info/entry_points.txt"
wheel_dll_exports() {
  [ "$(x86_64-w64-mingw32-objdump -p "$WHEEL_PKG/lib/Kelvor_MCU_Update.dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s+\[ *[0-9]+\] ' | awk '{print $NF}' | sort)" = "$WANT" ]
}
check "it bundles lib/Kelvor_MCU_Update.dll with the headers' exports" wheel_dll_exports
wheel_cli_imports_dll() {
  local headers
  headers=$(x86_64-w64-mingw32-objdump -p "$WHEEL_PKG/bin/kelvor-mcu-update.exe") &&
    grep -qE 'DLL Name: Kelvor_MCU_Update\.dll$' <<<"$headers"
}
check "it bundles bin/kelvor-mcu-update.exe, which loads that DLL" wheel_cli_imports_dll
wheel_has_no_linux_files() {
  local names
  names=$(unzip -Z1 "$WHEEL") && ! grep -E '\.so(\.|$)|kelvor-mcu-sim' <<<"$names"
}
check "it holds nothing of Linux (no .so, no virtual device)" wheel_has_no_linux_files
# The package's search, as a Windows Python would run it over the installed
# wheel: the bundled DLL first, the bundled program, lib/ first on its PATH.
wheel_search() {
  (cd "$WORK" && env -u KELVOR_MCU_LIBRARY -u KELVOR_MCU_UPDATE_CLI PYTHONPATH="$WHEEL_DIR" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 - "$WHEEL_PKG" <<'EOF'
import os, sys
from kelvor_mcu_update import _abi, _tools
# After the imports (the standard library's modules choose their platform
# code on import); the package's search reads it on each call.
sys.platform = "win32"
package = sys.argv[1]
assert _abi.candidates()[0] == os.path.join(package, "lib", "Kelvor_MCU_Update.dll"), _abi.candidates()
assert _tools.find_tool(_tools.CLI_NAME) == os.path.join(package, "bin", "kelvor-mcu-update.exe")
assert _tools.tool_environment()["PATH"].split(os.pathsep)[0] == os.path.join(package, "lib")
EOF
  )
}
check "the package's search on Windows takes the wheel's DLL and program" wheel_search
WHEEL_CLI_RC=0
(cd "$WORK" && WINEPATH="$(wine_path "$WHEEL_PKG/lib")" timeout 120 wine "$WHEEL_PKG/bin/kelvor-mcu-update.exe" \
  inspect update.bin >wheel-cli.log 2>&1) || WHEEL_CLI_RC=$?
check "the wheel's kelvor-mcu-update.exe runs under Wine with lib/ on its PATH (got $WHEEL_CLI_RC)" \
  [ "$WHEEL_CLI_RC" -eq 0 ]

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
[ -n "${PACED_LINE:-}" ] && echo "$PACED_LINE"
echo "windows: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
