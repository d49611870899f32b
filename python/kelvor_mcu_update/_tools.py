"""Finding the toolkit's programs: the command line (for image conversion) and the virtual device."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

PACKAGE_DIR = Path(__file__).resolve().parent
# A wheel bundles the library in lib/ and the programs in bin/ (found through $ORIGIN/../lib).
BUNDLED_LIB = PACKAGE_DIR / "lib"
BUNDLED_BIN = PACKAGE_DIR / "bin"

CLI_NAME = "kelvor-mcu-update"
SIM_NAME = "kelvor-mcu-sim"
# The variables that name a program explicitly.
VARIABLES = {CLI_NAME: "KELVOR_MCU_UPDATE_CLI", SIM_NAME: "KELVOR_MCU_SIM"}


def find_tool(name: str) -> str | None:
    """The program `name`: its variable, the wheel's copy, the one beside the
    loaded library (bin/../lib, as installed or built), or the PATH's."""
    variable = os.environ.get(VARIABLES[name], "")
    if variable:
        return variable
    bundled = BUNDLED_BIN / name
    if bundled.is_file() and os.access(bundled, os.X_OK):
        return str(bundled)
    try:
        from . import _abi

        beside = Path(_abi.library().path).resolve().parent.parent / "bin" / name
        if beside.is_file() and os.access(beside, os.X_OK):
            return str(beside)
    except OSError:
        pass
    return shutil.which(name)


def tool_environment(extra: dict[str, str | None] | None = None) -> dict[str, str]:
    """The environment for a program: the bundled library first on the loader's
    path (in case the program's own search path does not lead there)."""
    env = dict(os.environ)
    if BUNDLED_LIB.is_dir():
        env["LD_LIBRARY_PATH"] = os.pathsep.join(p for p in (str(BUNDLED_LIB), env.get("LD_LIBRARY_PATH")) if p)
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env
