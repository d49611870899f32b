# The cross build for 64-bit Windows (MinGW-w64), one configuration for every
# script that makes one. Run from the source tree's top.
#   kelvor_configure_windows BUILD_DIR
kelvor_configure_windows() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVOR_BUILD_TESTS=OFF -DKELVOR_BUILD_UTILITY=ON >/dev/null
}
