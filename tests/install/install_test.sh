#!/usr/bin/env bash
# Installs a build tree into a staging prefix and uses only the installed files:
# the library's names and SONAME, every public header, the programs (through
# their RPATH, no LD_LIBRARY_PATH), man pages that render without warnings, the
# .desktop file and icons, the bash completion, and a C consumer built through
# find_package and through pkg-config that prints the library's version.
#
#   install_test.sh BUILD_DIR SOURCE_DIR PROJECT_VERSION [CONFIG]
set -euo pipefail
build=$1
source=$2
version=$3
config=${4:-}
major=${version%%.*}
# The library file carries the first three parts of the version.
lib_version=$(echo "$version" | cut -d. -f1-3)

stage=$build/test-install
prefix=$stage/prefix
rm -rf "$stage"
mkdir -p "$stage"

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 is missing (package $2; scripts/lib/deps.sh installs it)"; }
need man man-db
need desktop-file-validate desktop-file-utils
need pkg-config pkg-config
need readelf binutils
need file file

unset LD_LIBRARY_PATH
cmake --install "$build" --prefix "$prefix" ${config:+--config "$config"} >"$stage/install.log"

# --- The library --------------------------------------------------------------
lib=$prefix/lib
[ -f "$lib/libKelvor_MCU_Update.so.$lib_version" ] || fail "no libKelvor_MCU_Update.so.$lib_version"
[ "$(readlink "$lib/libKelvor_MCU_Update.so.$major")" = "libKelvor_MCU_Update.so.$lib_version" ] ||
  fail "libKelvor_MCU_Update.so.$major does not point at the real name"
[ "$(readlink "$lib/libKelvor_MCU_Update.so")" = "libKelvor_MCU_Update.so.$major" ] ||
  fail "the development link libKelvor_MCU_Update.so does not point at the SONAME"
readelf -d "$lib/libKelvor_MCU_Update.so.$lib_version" | grep "(SONAME).*\[libKelvor_MCU_Update.so.$major\]" >/dev/null ||
  fail "SONAME is not libKelvor_MCU_Update.so.$major"

for header in "$source"/DLL_source/include/*.h; do
  cmp -s "$header" "$prefix/include/$(basename "$header")" || fail "header $(basename "$header") not installed"
done

# --- Programs run from the prefix through their RPATH --------------------------
programs=(kelvor-mcu-update kelvor-mcu-sim)
[ -x "$build/bin/Kelvor_MCU_Update_Utility" ] && programs+=(Kelvor_MCU_Update_Utility)
for program in "${programs[@]}"; do
  out=$("$prefix/bin/$program" --version) || fail "$program --version failed"
  [[ $out == "$program $version"* ]] || fail "$program --version printed: $out"
  echo "$out"
done
readelf -d "$prefix/bin/kelvor-mcu-update" | grep 'R.*PATH.*\[\$ORIGIN/../lib\]' >/dev/null ||
  fail "kelvor-mcu-update's RPATH is not \$ORIGIN/../lib"
# The staged tree still works after a move.
mv "$prefix" "$stage/moved"
"$stage/moved/bin/kelvor-mcu-update" --version >/dev/null || fail "the moved install does not run"
mv "$stage/moved" "$prefix"

# --- Man pages: rendered as lintian does, with warnings on --------------------
pages=(kelvor-mcu-update kelvor-mcu-sim)
[ -x "$build/bin/Kelvor_MCU_Update_Utility" ] && pages+=(Kelvor_MCU_Update_Utility)
for page in "${pages[@]}"; do
  file=$prefix/share/man/man1/$page.1.gz
  [ -f "$file" ] || fail "no man page $page(1)"
  LC_ALL=C.UTF-8 MANROFFSEQ='' man --warnings -E UTF-8 -l -Tutf8 -Z "$file" >/dev/null 2>"$stage/man.err"
  [ ! -s "$stage/man.err" ] || { cat "$stage/man.err" >&2; fail "man warns about $page(1)"; }
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$file" 2>/dev/null | col -b)
  grep -q "^NAME" <<<"$text" || fail "$page(1) has no NAME section"
  grep -q "$page" <<<"$text" || fail "$page(1) does not name the program"
done
# The command line's page carries its options and exit codes from --help.
# (Read whole first: grep -q closing the pipe early would fail it under pipefail.)
text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$prefix/share/man/man1/kelvor-mcu-update.1.gz" 2>/dev/null | col -b)
grep -q -- '--version' <<<"$text" || fail "kelvor-mcu-update(1) lacks --version"

# --- Desktop file and icons ----------------------------------------------------
if [ -x "$build/bin/Kelvor_MCU_Update_Utility" ]; then
  desktop=$prefix/share/applications/Kelvor_MCU_Update_Utility.desktop
  desktop-file-validate "$desktop" || fail "the .desktop file does not validate"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  exec=$(sed -n 's/^Exec=//p' "$desktop")
  [ -x "$prefix/bin/$exec" ] || fail ".desktop Exec=$exec is not an installed program"
  [ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon $icon"
  for size in 16 22 24 32 48 64 128 256; do
    png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
    [ -f "$png" ] || fail "no ${size}x${size} icon"
    file -b "$png" | grep "PNG image data, $size x $size" >/dev/null || fail "$png is not $size x $size"
  done
fi

# --- Bash completion -----------------------------------------------------------
completion=$prefix/share/bash-completion/completions/kelvor-mcu-update
[ -f "$completion" ] || fail "no bash completion"
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kelvor_mcu_update; echo "${COMPREPLY[*]}"' \
    _ "$completion" "$@"
}
[ "$(complete_words kelvor-mcu-update fl)" = flash ] || fail "completion of 'fl'"
[ "$(complete_words kelvor-mcu-update flash --veri)" = --verify ] || fail "completion of 'flash --veri'"
[ "$(complete_words kelvor-mcu-update flash --sk)" = --skip-silent ] || fail "completion of 'flash --sk'"

# --- README and LICENSE ---------------------------------------------------------
for doc in README.md LICENSE; do
  cmp -s "$source/$doc" "$prefix/share/doc/kelvor-mcu-update/$doc" || fail "$doc not installed"
done

# --- Another program's build, with the installed files alone -------------------
cmake -S "$source/tests/install/consumer" -B "$stage/find-package" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$stage/consumer-cmake.log" ||
  { cat "$stage/consumer-cmake.log" >&2; fail "find_package(Kelvor_MCU_Update) failed"; }
cmake --build "$stage/find-package" >>"$stage/consumer-cmake.log" ||
  { cat "$stage/consumer-cmake.log" >&2; fail "the find_package consumer did not build"; }
grep -q "Kelvor_MCU_Update_DIR:PATH=$prefix/lib/cmake/Kelvor_MCU_Update" "$stage/find-package/CMakeCache.txt" ||
  fail "find_package did not take the staged package"
out=$("$stage/find-package/consumer") || fail "the find_package consumer failed"
echo "find_package consumer: $out"
[ "$out" = "Kelvor_MCU_Update 1.0" ] || fail "the find_package consumer printed: $out"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
[ "$(pkg-config --modversion Kelvor_MCU_Update)" = "$version" ] || fail "pkg-config --modversion"
[ "$(pkg-config --variable=prefix Kelvor_MCU_Update)" = "$prefix" ] || fail "the .pc file's prefix is not the staged one"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$stage/pkg-config-consumer" "$source/tests/install/consumer/consumer.c" \
  $(pkg-config --cflags --libs Kelvor_MCU_Update) -Wl,-rpath,"$(pkg-config --variable=libdir Kelvor_MCU_Update)" ||
  fail "the pkg-config consumer did not build"
out=$("$stage/pkg-config-consumer") || fail "the pkg-config consumer failed"
echo "pkg-config consumer: $out"
[ "$out" = "Kelvor_MCU_Update 1.0" ] || fail "the pkg-config consumer printed: $out"

rm -rf "$stage"
echo "install_staging: all checks passed"
