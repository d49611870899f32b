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
# to --out (default build/python-dist/). --no-install only checks the Debian
# packages it needs, for a test that must not install anything.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build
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
    *) echo "usage: $0 [--build DIR] [--out DIR] [--library FILE --cli FILE --sim FILE] [--no-install]" >&2; exit 2 ;;
  esac
done
out=${out:-$build/python-dist}
python=${PYTHON:-/usr/bin/python3}

wheel_packages=(python3 python3-build python3-setuptools python3-wheel python3-venv patchelf binutils)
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

if [ -z "$library" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --parallel 2 --target Kelvor_MCU_Update kelvor-mcu-update kelvor-mcu-sim
  library=$build/lib/libKelvor_MCU_Update.so.1
  cli=$build/bin/kelvor-mcu-update
  sim=$build/bin/kelvor-mcu-sim
fi
for file in "$library" "$cli" "$sim"; do
  [ -f "$file" ] || { echo "missing $file" >&2; exit 1; }
done

case $(uname -m) in
  x86_64) platform=linux_x86_64 ;;
  aarch64) platform=linux_aarch64 ;;
  *) platform=linux_$(uname -m) ;;
esac

stage=$(mktemp -d "${TMPDIR:-/tmp}/kelvor-wheel.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp -r python/kelvor_mcu_update python/pyproject.toml python/README.md "$stage/"
cp LICENSE "$stage/"
find "$stage" -name __pycache__ -prune -exec rm -rf {} +
package=$stage/kelvor_mcu_update
mkdir -p "$package/lib" "$package/bin"
# The SONAME's name, the real file's bytes; without debug information.
cp -L "$library" "$package/lib/libKelvor_MCU_Update.so.1"
cp -L "$cli" "$package/bin/kelvor-mcu-update"
cp -L "$sim" "$package/bin/kelvor-mcu-sim"
strip --strip-unneeded "$package/lib/libKelvor_MCU_Update.so.1" "$package/bin/"*
chmod 0644 "$package/lib/libKelvor_MCU_Update.so.1"
chmod 0755 "$package/bin/"*
# A build tree's programs look for the library in that tree; these in the wheel.
patchelf --set-rpath '$ORIGIN/../lib' "$package/bin/kelvor-mcu-update" "$package/bin/kelvor-mcu-sim"
# Pure Python, one platform: the bundled library is what ties it to Linux on this architecture.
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
