"""Finding the toolkit's programs: the command line (for image conversion) and the virtual device."""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

PACKAGE_DIR = Path(__file__).resolve().parent
# A wheel bundles the library in lib/ and the programs in bin/ (on Linux they
# find it through $ORIGIN/../lib; on Windows through the PATH tool_environment sets).
BUNDLED_LIB = PACKAGE_DIR / "lib"
BUNDLED_BIN = PACKAGE_DIR / "bin"

CLI_NAME = "kelvor-mcu-update"
SIM_NAME = "kelvor-mcu-sim"
# The variables that name a program explicitly.
VARIABLES = {CLI_NAME: "KELVOR_MCU_UPDATE_CLI", SIM_NAME: "KELVOR_MCU_SIM"}


def program_file(name: str) -> str:
    """The program's file name on this system."""
    return name + ".exe" if sys.platform == "win32" else name


def find_tool(name: str) -> str | None:
    """The program `name`: its variable, the wheel's copy, the one beside the
    loaded library (bin/../lib, as installed or built; on Windows the same
    folder, as the toolkit's zip has them), or the PATH's."""
    variable = os.environ.get(VARIABLES[name], "")
    if variable:
        return variable
    file = program_file(name)
    bundled = BUNDLED_BIN / file
    if bundled.is_file() and os.access(bundled, os.X_OK):
        return str(bundled)
    try:
        from . import _abi

        library_dir = Path(_abi.library().path).resolve().parent
        beside = library_dir / file if sys.platform == "win32" else library_dir.parent / "bin" / file
        if beside.is_file() and os.access(beside, os.X_OK):
            return str(beside)
    except OSError:
        pass
    return shutil.which(name)


def tool_environment(extra: dict[str, str | None] | None = None) -> dict[str, str]:
    """The environment for a program: the bundled library first on the loader's
    path (in case the program's own search path does not lead there; Windows
    looks for a program's DLLs on the PATH)."""
    env = dict(os.environ)
    if BUNDLED_LIB.is_dir():
        variable = "PATH" if sys.platform == "win32" else "LD_LIBRARY_PATH"
        env[variable] = os.pathsep.join(p for p in (str(BUNDLED_LIB), env.get(variable)) if p)
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env
