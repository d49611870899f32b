#!/usr/bin/env bash
# Builds the Debian packages into build/packages/ with CPack and checks them
# with lintian (any error fails):
#   libkelvor-mcu-update1  libkelvor-mcu-update-dev  kelvor-mcu-update  kelvor-mcu-update-utility
#   python3-kelvor-mcu-update (the Python package on the system's library)
# The build is its own (build/package-build): prefix /usr, Debian's compiler
# and linker flags, no tests.
#
#   scripts/package.sh [--no-lintian]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build/package-build
out=$root/build/packages

# shellcheck source=lib/deps.sh
source scripts/lib/deps.sh
# python3-setuptools writes the Python package's .dist-info.
kelvor_install_deps dpkg-dev lintian binutils python3 python3-setuptools

# Dates written into the packages' texts (changelogs, man pages) are the last
# commit's, not the build's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

# Hardening and optimisation as Debian builds its own packages; CMake reads
# CFLAGS, CXXFLAGS and LDFLAGS but not CPPFLAGS.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"

mkdir -p "$root/build"
cmake -S . -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DKELVOR_DEBIAN_LAYOUT=ON -DKELVOR_BUILD_TESTS=OFF -DKELVOR_BUILD_BENCH=OFF >"$work.log" 2>&1 ||
  { cat "$work.log" >&2; exit 1; }
cmake --build "$work" --parallel 2
(cd "$work" && cpack -G DEB -B "$work/cpack") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
cp "$work"/cpack/*.deb "$out/"
for deb in "$out"/*.deb; do
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Section Depends | sed 's/^/  /'
done

if [ "${1:-}" != "--no-lintian" ]; then
  echo "== lintian"
  lintian --fail-on error --display-info "$out"/*.deb
  echo "lintian: no errors"
fi
