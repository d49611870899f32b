#!/usr/bin/env bash
# CI, as root: builds the Debian packages, installs them with apt-get, runs the
# installed programs (--version, and one whole update of a sample image into
# the installed virtual device) and the installed Python package with the
# system's python3 (on the system's library: one update, and its pytest plugin
# found through its entry point), then purges them and checks that nothing of
# theirs is left on the system.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/sim.sh
[ "$(id -u)" -eq 0 ] || { echo "test-packages: run as root (it installs into /usr)" >&2; exit 1; }

die() { echo "test-packages: $*" >&2; exit 1; }
say() { printf '\n== %s\n' "$*"; }
apt() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@"; }

scripts/package.sh
debs=(build/packages/*.deb)
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvor-packages.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  # Never leave the packages behind, whatever failed.
  apt purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

say "apt-get install ${debs[*]}"
apt install --no-install-recommends "${debs[@]/#/./}" >/dev/null
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$package"
done

say "Installed programs"
for program in kelvor-mcu-update kelvor-mcu-sim Kelvor_MCU_Update_Utility; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || die "$program is not /usr/bin/$program"
  "$program" --version
done
if readelf -d /usr/bin/kelvor-mcu-update | grep 'R.*PATH' >/dev/null; then
  die "the packaged kelvor-mcu-update carries an RPATH"
fi
man -w kelvor-mcu-update kelvor-mcu-sim Kelvor_MCU_Update_Utility >/dev/null

say "Another program's build against the installed development package"
cmake -S tests/install/consumer -B "$work/consumer" -G Ninja >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/pkg-config-consumer" tests/install/consumer/consumer.c \
  $(pkg-config --cflags --libs Kelvor_MCU_Update)
"$work/pkg-config-consumer"

say "One update into the installed virtual device"
image=$work/sample.BIN
kelvor-mcu-sim --make-image "$image"
app_offset=65536
app_length=$(( $(stat -c %s "$image") - app_offset ))
kelvor_start_sim "$work" kelvor-mcu-sim --mode 0 --dump "$work/flash.bin" || die "the virtual device did not start"
timeout 120 kelvor-mcu-update flash "$image" --verify --port "$port"
kill -TERM "$sim_pid"
wait "$sim_pid"
sim_pid=""
cmp -i "$app_offset:$app_offset" -n "$app_length" "$image" "$work/flash.bin" ||
  die "the device's application area differs from the image"
echo "the device's application area equals the image"

say "The Python package with the system's python3"
python=/usr/bin/python3
# The installed package and library only: nothing named by the environment.
python_env=(env -u PYTHONPATH -u KELVOR_MCU_LIBRARY -u KELVOR_MCU_SIM -u KELVOR_MCU_UPDATE_CLI -u KELVOR_MCU_PORT
  PYTHONNOUSERSITE=1)
system_library=$(dpkg-query -S '*/libKelvor_MCU_Update.so.1')
echo "the system's library: $system_library"
system_library=${system_library#*: }
python_package=/usr/lib/python3/dist-packages/kelvor_mcu_update
kelvor_start_sim "$work" kelvor-mcu-sim --mode 0 --dump "$work/python-flash.bin" || die "the virtual device did not start"
(cd "$work" && timeout 120 "${python_env[@]}" "$python" - "$image" "$port" "$python_package" "$system_library" <<'EOF'
import os, sys
import kelvor_mcu_update as kmu
image, port, package, library = sys.argv[1:]
assert os.path.dirname(kmu.__file__) == package, f"the package imported is {kmu.__file__}"
assert os.path.samefile(kmu.library_path(), library), f"the library loaded is {kmu.library_path()}"
with kmu.Session(port=port) as device:
    result = device.flash(kmu.Image.load(image), verify=True)
assert result.verified
print(f"kelvor_mcu_update {kmu.__version__} from {package}, library {kmu.library_path()}: "
      f"flashed and verified in {result.seconds:.1f} s")
EOF
) || die "the Python package's update failed"
kill -TERM "$sim_pid"
wait "$sim_pid"
sim_pid=""
cmp -i "$app_offset:$app_offset" -n "$app_length" "$image" "$work/python-flash.bin" ||
  die "the device's application area differs from the image after the Python package's update"
echo "the device's application area equals the image"
# The plugin's fixture without -p: pytest finds it through the package's entry point.
cat >"$work/test_installed_plugin.py" <<'EOF'
import pytest

import kelvor_mcu_update as kmu
from kelvor_mcu_update.testing import make_image


@pytest.mark.virtual_device(mode=1)
def test_the_installed_plugin_serves_a_virtual_device(virtual_device, tmp_path):
    image = make_image(tmp_path / "app.BIN", app_size=16 * 1024)
    with kmu.Session(port=virtual_device.port) as device:
        device.flash(image)
    assert virtual_device.application(image.application_length) == image.application()
EOF
(cd "$work" && timeout 300 "${python_env[@]}" "$python" -m pytest -q -p no:cacheprovider test_installed_plugin.py) ||
  die "the installed pytest plugin failed"

say "apt-get purge ${packages[*]}"
# What the packages put on the system, to look for afterwards.
for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done | awk '{ print $6 }' | sed 's|^\./|/|; s| ->.*||' |
  sort -u >"$work/contents"
apt purge "${packages[@]}" >/dev/null
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || die "$package is still known to dpkg: $status"
done
left=()
while read -r path; do
  [ "$path" = / ] && continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # Shared directories (/usr/bin, the icon theme) stay; ours must not.
    case $path in
      */kelvor-mcu-update* | */libkelvor-mcu-update* | */Kelvor_MCU_Update* | */kelvor_mcu_update* | \
        */python3-kelvor-mcu-update*) left+=("$path") ;;
    esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$work/contents"
[ ${#left[@]} -eq 0 ] || die "left after purge: ${left[*]}"
# Byte code is made on install and by use, and is not in the package's list.
[ ! -e "$python_package" ] || die "left after purge: $(find "$python_package" | tr '\n' ' ')"
if (cd "$work" && "${python_env[@]}" "$python" -c 'import kelvor_mcu_update' 2>/dev/null); then
  die "kelvor_mcu_update is still importable after purge"
fi
echo "nothing of the packages is left ($(wc -l <"$work/contents") paths checked)"
