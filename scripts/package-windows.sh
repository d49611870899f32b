#!/usr/bin/env bash
# Makes build-win/Kelvor_MCU_Update-<version>-win64.zip: one folder that a
# Windows operator unzips and runs from. It holds the window and the command
# line beside the library they load, and for programmers the public header,
# the import libraries (MinGW's .dll.a, an MSVC-usable .lib made with dlltool)
# and the .def file. Cross-builds with MinGW-w64 first.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/lib/deps.sh
kelvor_install_deps g++-mingw-w64-x86-64-posix librsvg2-bin icoutils imagemagick zip

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVOR_BUILD_TESTS=OFF -DKELVOR_BUILD_UTILITY=ON >/dev/null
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

EXIT_CODES=$(build/bin/kelvor-mcu-update --help | sed -n '/^Exit codes:/,$p')
{
  TITLE="Kelvor MCU Update $VERSION for 64-bit Windows"
  echo "$TITLE"
  echo "${TITLE//?/=}"
  cat <<TEXT

Rewrites a device's microcontroller firmware over a serial line.

Installing: unzip this folder anywhere (no installer, no administrator rights)
and keep its files together: both programs load Kelvor_MCU_Update.dll from
their own folder.

The window: start Kelvor_MCU_Update_Utility.exe with the device connected.
It connects at start; choose the firmware file (.BIN) with "...", then click
Update and wait for "Update finished, system will restart after 3 sec.".
Closing the window during an update asks first: the device would be left
without a complete firmware.

The command line, for scripts and production lines:
  kelvor-mcu-update.exe flash FILE.BIN [--verify] [--port COM7]
  kelvor-mcu-update.exe inspect FILE.BIN

The port: COM6 at 115200 baud, 8 data bits, no parity, one stop bit, no flow
control. Another port is chosen with the environment variable KELVOR_MCU_PORT
(COM7, or \\\\.\\COM12 for ports past COM9), or --port on the command line.

Settings (environment variables, read by both programs):
  KELVOR_MCU_PORT         the serial port                       default COM6
  KELVOR_MCU_UNLOCK_WORD  6 ASCII characters of the unlock step default KVUNLK
  KELVOR_MCU_FINISH_SEAL  32 hexadecimal digits of the finish step
                          default 4B56F15345414CF300010203A55AF0F2

The command line's exit codes:
TEXT
  echo "$EXIT_CODES" | sed '1d'
  cat <<TEXT

For programmers: include/Kelvor_MCU_Update.h declares the fourteen exports
and every result code, include/Kelvor_MCU_Update_Ext.h the additions; link with lib/libKelvor_MCU_Update.dll.a (MinGW) or
lib/Kelvor_MCU_Update.lib (MSVC); lib/Kelvor_MCU_Update.def lists the exports.
TEXT
} | sed 's/$/\r/' >"$STAGE/README.txt"

ZIP=$ROOT/build-win/$NAME.zip
rm -f "$ZIP"
(cd build-win/package && zip -qr -X "$ZIP" "$NAME")
unzip -l "$ZIP"
