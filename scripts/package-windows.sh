#!/usr/bin/env bash
# Makes build-win/Kelvor_MCU_Update-<version>-win64.zip: one folder that a
# Windows operator unzips and runs from. It holds the window and the command
# line beside the library they load, and for programmers the public header,
# the import libraries (MinGW's .dll.a, an MSVC-usable .lib made with dlltool)
# and the .def file; the licence; and README.txt, the Windows user's guide
# (every command, the settings, the exit codes with what to do). Cross-builds
# with MinGW-w64 first.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/lib/deps.sh
source scripts/lib/windows-build.sh
kelvor_install_deps g++-mingw-w64-x86-64-posix librsvg2-bin icoutils imagemagick zip

kelvor_configure_windows build-win
cmake --build build-win --target Kelvor_MCU_Update Kelvor_MCU_Update_Utility kelvor-mcu-update
# The exit codes for the README come from the command line itself (the native build's, same source).
[ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kelvor-mcu-update >/dev/null

VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)
NAME=Kelvor_MCU_Update-$VERSION-win64
STAGE=build-win/package/$NAME
rm -rf build-win/package
mkdir -p "$STAGE/include" "$STAGE/lib"

STRIP=x86_64-w64-mingw32-strip
for exe in Kelvor_MCU_Update_Utility.exe kelvor-mcu-update.exe Kelvor_MCU_Update.dll; do
  "$STRIP" -o "$STAGE/$exe" "build-win/bin/$exe"
done
cp DLL_source/include/Kelvor_MCU_Update.h DLL_source/include/Kelvor_MCU_Update_Ext.h "$STAGE/include/"
DEF=DLL_source/platform/win32/Kelvor_MCU_Update.def
cp "$DEF" "$STAGE/lib/"
cp build-win/lib/libKelvor_MCU_Update.dll.a "$STAGE/lib/"
x86_64-w64-mingw32-dlltool -d "$DEF" -D Kelvor_MCU_Update.dll -m i386:x86-64 -l "$STAGE/lib/Kelvor_MCU_Update.lib"

# MIT asks for its notice in every copy.
cp LICENSE "$STAGE/LICENSE"

# What to do after each exit code, by code; a code of --help's table without
# advice here stops the packaging, so the guide cannot fall behind.
declare -A ADVICE=(
  [0]="Nothing: the device runs the new firmware."
  [1]="A fault of the program: send the output, the image and a trace (--trace) to support."
  [2]="Correct the command line; kelvor-mcu-update.exe --help lists the commands and options."
  [3]="Check the file: the message names the problem. \"inspect FILE\" describes it; a file for another family needs --force."
  [4]="Check the port name (\"ports\" lists them), the cable and the device's power; close any other program that holds the port. Several devices answered to auto: name one with --port."
  [5]="Switch the device off and on, then run flash again. The old firmware may already be erased."
  [6]="Check the cable and run flash again: the application is incomplete until an update ends with 0."
  [7]="Run flash --verify again; if it keeps failing, send a trace (--trace) to support."
  [8]="Run flash again; the device stays in update mode until an update finishes."
  [9]="The update is complete: switch the device off and on to start it."
  [10]="Each device's own code is in the output (and in --record's lines): act on it for that device and run it again."
  [130]="The run was stopped: run flash again before using the device, its application may be incomplete."
)
EXIT_CODES=$(build/bin/kelvor-mcu-update --help | sed -n '/^Exit codes:/,$p' | sed '1d')
EXIT_ADVICE=""
PENDING_CODE=""
# After a code's lines (its meaning may take several), what to do, wrapped.
add_advice() {
  [ -n "$PENDING_CODE" ] || return 0
  EXIT_ADVICE+=$(echo "What to do: ${ADVICE[$PENDING_CODE]}" | fold -s -w 70 | sed 's/ *$//; s/^/       /')$'\n'
  PENDING_CODE=""
}
while IFS= read -r line; do
  if [[ $line =~ ^\ \ ([0-9]+)\  ]]; then
    add_advice
    PENDING_CODE=${BASH_REMATCH[1]}
    [ -n "${ADVICE[$PENDING_CODE]:-}" ] ||
      { echo "package-windows.sh: no advice for exit code $PENDING_CODE in README.txt" >&2; exit 1; }
  fi
  EXIT_ADVICE+="$line"$'\n'
done <<<"$EXIT_CODES"
add_advice

{
  TITLE="Kelvor MCU Update $VERSION for 64-bit Windows"
  echo "$TITLE"
  echo "${TITLE//?/=}"
  cat <<'TEXT'

Rewrites a device's microcontroller firmware over a serial line.

In this folder:
  Kelvor_MCU_Update_Utility.exe  the window, for updating one device by hand
  kelvor-mcu-update.exe          the command line, for scripts and production lines
  Kelvor_MCU_Update.dll          the update library both programs load
  include\, lib\                 for programmers (see the end)
  LICENSE                        the licence (MIT; open it with Notepad)


Installing
----------
Unzip this folder anywhere (no installer, no administrator rights) and keep
its files together: both programs load Kelvor_MCU_Update.dll from their own
folder. File and folder names in any language work.


The port
--------
Both programs use COM6 at 115200 baud, 8 data bits, no parity, one stop bit,
no flow control. For another port set the variable KELVOR_MCU_PORT before
starting the program (COM7, or \\.\COM12 for ports past COM9), or give the
command line --port:

  set KELVOR_MCU_PORT=COM7

"kelvor-mcu-update.exe ports" lists the machine's serial ports. A port it
does not list still works when named with --port or KELVOR_MCU_PORT.
--port auto asks every USB serial port whether a device answers and takes
the one that does; auto:COM1* asks only the ports whose names match.


The window
----------
Start Kelvor_MCU_Update_Utility.exe with the device connected. It connects at
start; choose the firmware file (.BIN) with "...", then click Update and wait
for "Update finished, system will restart after 3 sec.". Closing the window
during an update asks first: the device would be left without a complete
firmware.

For a port other than COM6, start it from a command prompt (cmd.exe):

  set KELVOR_MCU_PORT=COM7
  start Kelvor_MCU_Update_Utility.exe

A log for support: when the window reports a problem, start it again with
KELVOR_MCU_TRACE naming a file, repeat what failed, close the window and send
the file. It holds every frame on the wire, never the keys.

  set KELVOR_MCU_TRACE=%USERPROFILE%\kelvor-trace.txt
  start Kelvor_MCU_Update_Utility.exe


The command line
----------------
Open a command prompt in this folder. Options may come before or after the
file names. Image files may be flat .BIN, Intel HEX, Motorola S-record or
ELF32 (recognised by content).

flash: update a device
  kelvor-mcu-update.exe flash firmware.BIN
  kelvor-mcu-update.exe flash firmware.BIN --verify --port COM7
  Loads and checks the image, connects, switches the device into update mode,
  erases it, writes every block, with --verify reads every block back and
  compares it, finishes and restarts the device. Options:
    --port COM7     the port (default: KELVOR_MCU_PORT, else COM6); auto finds it
    --verify        read every block back and compare it
    --retries N     send a failed block again up to N times (default 2)
    --force         flash an image of another device family
    --quiet         print nothing but errors
    -v              log each stage's steps
    --json, --record FILE, --trace FILE: see below
  On a console the progress is a bar that redraws itself; into a file or a
  pipe it is plain lines. Ctrl-C stops the update at its next step.

inspect: describe an image file offline
  kelvor-mcu-update.exe inspect firmware.BIN
  Size, application blocks, version and family, and the time the update
  takes at 115200 baud. Exits with 3 for an image flash would refuse.

info: identify the connected device
  kelvor-mcu-update.exe info --port COM7
  The device's identification text, mode and device-information record;
  nothing on the device changes.

ports: list the serial ports
  kelvor-mcu-update.exe ports
  Each COM port with its driver, USB ids, maker, product and serial number
  where known.

convert: make a .BIN from another format
  kelvor-mcu-update.exe convert firmware.hex firmware.BIN
  Writes the flat image of an Intel HEX, S-record or ELF file as the window
  loads it: flash from 0x08000000, gaps filled with 0xFF.

Several devices: on Windows the command line updates one port per run. For
a station with several devices, run it once per port, for example from a
batch file, and keep one record of all of them:

  for %%p in (COM6 COM7 COM8) do kelvor-mcu-update.exe flash firmware.BIN --port %%p --record updates.jsonl

(at the command prompt itself write %p instead of %%p). Separate command
prompts may update different ports at the same time.

--json (flash, inspect, info, ports): machine-readable output on standard
  output. flash prints one JSON object per line per event ("stage",
  "progress", "retry", "warning") and a final "result" object with ok and
  exit_code; inspect and info print one object, ports one array.

--record FILE (flash): appends one JSON line per device and run to FILE (it
  is never truncated, and runs may share it): time, computer, program and
  library versions, port, the device's identity, the image's path, size,
  SHA-256 and version, the result, the stage reached, the exit code and the
  seconds each stage took.

--trace FILE (flash): writes every frame on the wire to FILE, for support
  (- for the console's error output). The keys never appear in it. For the
  window the variable KELVOR_MCU_TRACE does the same (see above).


Settings
--------
Environment variables, read by both programs:
  KELVOR_MCU_PORT         the serial port                        default COM6
  KELVOR_MCU_TRACE        the trace file (see above)             default none
  KELVOR_MCU_TRACE_MAX    the trace's size limit in bytes        default 64 MiB
  KELVOR_MCU_UNLOCK_WORD  6 ASCII characters of the unlock step  default KVUNLK
  KELVOR_MCU_FINISH_SEAL  32 hexadecimal digits of the finish step
                          default 4B56F15345414CF300010203A55AF0F2


For programmers
---------------
include\Kelvor_MCU_Update.h declares the fourteen exports and every result
code, include\Kelvor_MCU_Update_Ext.h the additions; link with
lib\libKelvor_MCU_Update.dll.a (MinGW) or lib\Kelvor_MCU_Update.lib (MSVC);
lib\Kelvor_MCU_Update.def lists the exports.


Exit codes of kelvor-mcu-update.exe, and what to do
---------------------------------------------------
TEXT
  printf '%s' "$EXIT_ADVICE"
} | sed 's/$/\r/' >"$STAGE/README.txt"

ZIP=$ROOT/build-win/$NAME.zip
rm -f "$ZIP"
(cd build-win/package && zip -qr -X "$ZIP" "$NAME")
unzip -l "$ZIP"
