# Installs the Debian packages the build and tests need, when they are missing.
# Sourced by the scripts; idempotent. Root installs directly, others through sudo.
# help2man and librsvg2-bin make the man pages and icons at build time; man-db,
# desktop-file-utils and file check the installed tree; ser2net serves the
# network serial port tests. The Python package is tested with Debian's
# python3, pytest and mypy, and its wheel built with python3-build (setuptools,
# wheel; patchelf points the bundled programs at the bundled library) and
# installed into a python3-venv.
KELVOR_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev
  qt6-base-dev libcli11-dev nlohmann-json3-dev libgl-dev libbenchmark-dev
  binutils binutils-arm-none-eabi help2man librsvg2-bin man-db desktop-file-utils file ser2net
  python3 python3-pytest mypy python3-build python3-setuptools python3-wheel python3-venv patchelf)

kelvor_install_deps() {
  local missing=()
  local pkg
  for pkg in "${KELVOR_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

kelvor_build() {
  local dir=${1:-build}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" --parallel
}
