#!/usr/bin/env bash
# The wheel as a user meets it: built by scripts/python-wheel.sh from the
# build's library and programs, installed into a fresh virtual environment
# (with the system's site packages, for Debian's pytest and mypy), and the
# package's tests run from there with nothing pointing back at the build: the
# package, its library, its command line and its virtual device must all be
# the wheel's.
#
#   wheel_test.sh LIBRARY CLI SIM WORKDIR
set -euo pipefail
library=$1 cli=$2 sim=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
python=${PYTHON:-/usr/bin/python3}

rm -rf "$work"
mkdir -p "$work"
wheel=$("$source_dir/scripts/python-wheel.sh" --library "$library" --cli "$cli" --sim "$sim" --out "$work/dist" --no-install)
case $(basename "$wheel") in
  kelvor_mcu_update-*-py3-none-linux_*.whl) ;;
  *) echo "unexpected wheel name: $wheel" >&2; exit 1 ;;
esac
# Its contents: the typed package, the library, both programs (executable).
"$python" - "$wheel" <<'EOF'
import sys, zipfile
names = {info.filename: info for info in zipfile.ZipFile(sys.argv[1]).infolist()}
for needed in ("kelvor_mcu_update/__init__.py", "kelvor_mcu_update/py.typed", "kelvor_mcu_update/testing.py",
               "kelvor_mcu_update/lib/libKelvor_MCU_Update.so.1"):
    assert needed in names, needed
for program in ("kelvor_mcu_update/bin/kelvor-mcu-update", "kelvor_mcu_update/bin/kelvor-mcu-sim"):
    assert names[program].external_attr >> 16 & 0o111, f"{program} is not executable"
entry_points = [n for n in names if n.endswith(".dist-info/entry_points.txt")]
assert entry_points, "no entry points"
EOF

"$python" -m venv --system-site-packages "$work/venv"
venv_python=$work/venv/bin/python
"$venv_python" -m pip install --quiet --no-index --no-deps --disable-pip-version-check "$wheel"

# Nothing of the build tree may be found: no variables, no source on the path.
clean_env=(env -u PYTHONPATH -u KELVOR_MCU_LIBRARY -u KELVOR_MCU_SIM -u KELVOR_MCU_UPDATE_CLI
  -u KELVOR_MCU_PORT -u KELVOR_MCU_TRACE -u KELVOR_MCU_UNLOCK_WORD -u KELVOR_MCU_FINISH_SEAL
  PYTHONDONTWRITEBYTECODE=1)
cd "$work"
"${clean_env[@]}" "$venv_python" - "$work/venv" <<'EOF'
import os, sys
import kelvor_mcu_update as kmu
from kelvor_mcu_update import _tools
venv = os.path.realpath(sys.argv[1])
for what, path in [("package", kmu.__file__), ("library", kmu.library_path()),
                   ("command line", _tools.find_tool(_tools.CLI_NAME)), ("virtual device", _tools.find_tool(_tools.SIM_NAME))]:
    assert path and os.path.realpath(path).startswith(venv + os.sep), f"the {what} is not the wheel's: {path}"
print("from the wheel:", kmu.__version__, kmu.library_path())
EOF

# The package's own tests, and the examples type-checked against the installed
# package (its py.typed).
"${clean_env[@]}" "$venv_python" -m pytest -q -p no:cacheprovider "$source_dir/python/tests"
"${clean_env[@]}" "$venv_python" -m mypy --strict --no-incremental --cache-dir "$work/mypy-cache" \
  "$source_dir/python/examples"
echo "wheel test passed: $(basename "$wheel")"
