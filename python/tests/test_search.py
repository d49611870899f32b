"""Where the package looks for the library and the programs, on Linux and (with
the platform faked; no Windows Python is at hand to run it for real) on
Windows: the search is the package's own logic over file names and folders,
so a fake package folder is enough."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

from kelvor_mcu_update import _abi, _tools

DLL = "Kelvor_MCU_Update.dll"
SO = "libKelvor_MCU_Update.so.1"


def _touch(path: Path, executable: bool = False) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"")
    if executable:
        path.chmod(0o755)
    return path


# platform, the package's files, whether a PATH folder holds the DLL, the
# candidates in order ("PKG/" and "ONPATH/" stand for those folders).
SEARCH_CASES = [
    ("linux", [f"lib/{SO}", f"lib/{DLL}"], True, [f"PKG/lib/{SO}", SO, "NAMED"]),
    ("linux", [], True, [SO, "NAMED"]),
    ("win32", [f"lib/{DLL}", f"lib/{SO}"], True, [f"PKG/lib/{DLL}", f"ONPATH/{DLL}", DLL, "NAMED"]),
    ("win32", [DLL], False, [f"PKG/{DLL}", DLL, "NAMED"]),
    ("win32", [], True, [f"ONPATH/{DLL}", DLL, "NAMED"]),
    ("win32", [], False, [DLL, "NAMED"]),
]


@pytest.mark.parametrize("platform, files, on_path, expected", SEARCH_CASES)
def test_the_library_is_looked_for_beside_the_package_then_the_system_then_the_variable(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, platform: str, files: list[str], on_path: bool,
    expected: list[str],
) -> None:
    package = tmp_path / "site-packages" / "kelvor_mcu_update"
    package.mkdir(parents=True)
    for name in files:
        _touch(package / name)
    path_folder = tmp_path / "toolkit"
    path_folder.mkdir()
    if on_path:
        _touch(path_folder / DLL)
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setattr(_abi, "PACKAGE_DIR", package)
    monkeypatch.setenv("PATH", os.pathsep.join([str(empty), str(path_folder)]))
    monkeypatch.setenv(_abi.LIBRARY_VARIABLE, "NAMED")
    monkeypatch.setattr(sys, "platform", platform)
    got = _abi.candidates()
    monkeypatch.undo()
    assert got == [e.replace("PKG", str(package)).replace("ONPATH", str(path_folder)) for e in expected]


@pytest.mark.parametrize("platform, file", [("linux", "kelvor-mcu-update"), ("win32", "kelvor-mcu-update.exe")])
def test_the_bundled_command_line_is_found_by_its_file_name(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, platform: str, file: str
) -> None:
    # Both files present: only the platform's own name may be taken.
    for name in ("kelvor-mcu-update", "kelvor-mcu-update.exe"):
        _touch(tmp_path / "bin" / name, executable=True)
    monkeypatch.setattr(_tools, "BUNDLED_BIN", tmp_path / "bin")
    monkeypatch.delenv(_tools.VARIABLES[_tools.CLI_NAME], raising=False)
    monkeypatch.setattr(sys, "platform", platform)
    got = _tools.find_tool(_tools.CLI_NAME)
    monkeypatch.undo()
    assert got == str(tmp_path / "bin" / file)


@pytest.mark.parametrize("platform, variable", [("linux", "LD_LIBRARY_PATH"), ("win32", "PATH")])
def test_bundled_programs_are_pointed_at_the_bundled_library(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, platform: str, variable: str
) -> None:
    lib = tmp_path / "lib"
    lib.mkdir()
    monkeypatch.setattr(_tools, "BUNDLED_LIB", lib)
    before = {"PATH": "/usr/bin", "LD_LIBRARY_PATH": "/opt/lib"}
    for key, value in before.items():
        monkeypatch.setenv(key, value)
    monkeypatch.setattr(sys, "platform", platform)
    env = _tools.tool_environment()
    monkeypatch.undo()
    # The one variable gains the bundled folder first; the other is left alone.
    assert {key: env[key] for key in before} == dict(before, **{variable: os.pathsep.join([str(lib), before[variable]])})
