#!/usr/bin/env bash
# Builds the Python package's wheel, kelvor_mcu_update-VERSION-py3-none-linux_ARCH.whl,
# with Debian's python3-build and no network. It bundles the shared library
# (kelvor_mcu_update/lib/) and the command line and the virtual device
# (kelvor_mcu_update/bin/, found through $ORIGIN/../lib), so that the wheel
# alone reads every image format and serves the pytest plugin.
#
#   scripts/python-wheel.sh [--build DIR] [--out DIR]
#   scripts/python-wheel.sh --library FILE --cli FILE --sim FILE [--out DIR] [--no-install]
#
# Without --library it builds the three in DIR (default build/). The wheel goes
# to --out (default DIR/python-dist/); its path is all the standard output. --no-install only checks the Debian
# packages it needs, for a test that must not install anything.
#
#   scripts/python-wheel.sh --windows [--build DIR] [--out DIR]
#   scripts/python-wheel.sh --windows --library DLL --cli EXE [--out DIR] [--no-install]
#
# The win_amd64 wheel: the MinGW-w64 cross build's Kelvor_MCU_Update.dll in
# lib/ and kelvor-mcu-update.exe in bin/ (which finds the DLL through the PATH
# the package sets for it). No virtual device: it needs a pseudo-terminal.
# Without --library it cross-builds both in DIR (default build-win/, as
# scripts/test-windows.sh and scripts/package-windows.sh configure it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=
windows=0
out=
library=
cli=
sim=
install=1
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --library) library=$(realpath "$2"); shift 2 ;;
    --cli) cli=$(realpath "$2"); shift 2 ;;
    --sim) sim=$(realpath "$2"); shift 2 ;;
    --no-install) install=0; shift ;;
    --windows) windows=1; shift ;;
    *) echo "usage: $0 [--windows] [--build DIR] [--out DIR] [--library FILE --cli FILE [--sim FILE]] [--no-install]" >&2
      exit 2 ;;
  esac
done
if [ "$windows" = 1 ]; then
  build=${build:-$root/build-win}
else
  build=${build:-$root/build}
fi
out=${out:-$build/python-dist}
python=${PYTHON:-/usr/bin/python3}

wheel_packages=(python3 python3-build python3-setuptools python3-wheel)
if [ "$windows" = 1 ]; then
  wheel_packages+=(g++-mingw-w64-x86-64-posix)
else
  wheel_packages+=(python3-venv patchelf binutils)
fi
if [ "$install" = 1 ]; then
  # shellcheck source=lib/deps.sh
  source scripts/lib/deps.sh
  kelvor_install_deps "${wheel_packages[@]}"
else
  for pkg in "${wheel_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      { echo "missing Debian package $pkg (scripts/python-wheel.sh installs it)" >&2; exit 1; }
  done
fi

if [ "$windows" = 1 ]; then
  if [ -z "$library" ]; then
    # shellcheck source=lib/windows-build.sh
    source scripts/lib/windows-build.sh
    kelvor_configure_windows "$build"
    cmake --build "$build" --parallel 2 --target Kelvor_MCU_Update kelvor-mcu-update >&2
    library=$build/bin/Kelvor_MCU_Update.dll
    cli=$build/bin/kelvor-mcu-update.exe
  fi
  files=("$library" "$cli")
  platform=win_amd64
else
  if [ -z "$library" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --parallel 2 --target Kelvor_MCU_Update kelvor-mcu-update kelvor-mcu-sim >&2
    library=$build/lib/libKelvor_MCU_Update.so.1
    cli=$build/bin/kelvor-mcu-update
    sim=$build/bin/kelvor-mcu-sim
  fi
  files=("$library" "$cli" "$sim")
  case $(uname -m) in
    x86_64) platform=linux_x86_64 ;;
    aarch64) platform=linux_aarch64 ;;
    *) platform=linux_$(uname -m) ;;
  esac
fi
for file in "${files[@]}"; do
  [ -f "$file" ] || { echo "missing ${file:-a --cli or --sim}" >&2; exit 1; }
done

stage=$(mktemp -d "${TMPDIR:-/tmp}/kelvor-wheel.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp -r python/kelvor_mcu_update python/pyproject.toml python/README.md "$stage/"
cp LICENSE "$stage/"
find "$stage" -name __pycache__ -prune -exec rm -rf {} +
package=$stage/kelvor_mcu_update
mkdir -p "$package/lib" "$package/bin"
if [ "$windows" = 1 ]; then
  # Windows loads a program's DLLs from its own folder or the PATH, not through
  # a search path written into it: the package puts lib/ on the PATH it runs
  # the program with. Without debug information, as in the Windows zip.
  x86_64-w64-mingw32-strip -o "$package/lib/Kelvor_MCU_Update.dll" "$library"
  x86_64-w64-mingw32-strip -o "$package/bin/kelvor-mcu-update.exe" "$cli"
  chmod 0644 "$package/lib/Kelvor_MCU_Update.dll"
  chmod 0755 "$package/bin/kelvor-mcu-update.exe"
else
  # The SONAME's name, the real file's bytes; without debug information.
  cp -L "$library" "$package/lib/libKelvor_MCU_Update.so.1"
  cp -L "$cli" "$package/bin/kelvor-mcu-update"
  cp -L "$sim" "$package/bin/kelvor-mcu-sim"
  strip --strip-unneeded "$package/lib/libKelvor_MCU_Update.so.1" "$package/bin/"*
  chmod 0644 "$package/lib/libKelvor_MCU_Update.so.1"
  chmod 0755 "$package/bin/"*
  # A build tree's programs look for the library in that tree; these in the wheel.
  patchelf --set-rpath '$ORIGIN/../lib' "$package/bin/kelvor-mcu-update" "$package/bin/kelvor-mcu-sim"
fi
# Pure Python, one platform: the bundled library is what ties it to the system and architecture.
cat >"$stage/setup.cfg" <<EOF
[bdist_wheel]
python_tag = py3
plat_name = $platform
EOF

mkdir -p "$out"
log=$stage/build.log
"$python" -m build --wheel --no-isolation --outdir "$out" "$stage" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
version=$("$python" -c "import runpy, sys; print(runpy.run_path(sys.argv[1])['__version__'])" \
  python/kelvor_mcu_update/_version.py)
wheel=$out/kelvor_mcu_update-$version-py3-none-$platform.whl
[ -f "$wheel" ] || { echo "no $wheel; the build said:" >&2; cat "$log" >&2; exit 1; }
echo "$wheel"
