"""The binding's copies of the library's facts, held to their sources: the C
headers, the compiler's layout of the structures, the command line's exit
codes and the project's version."""

from __future__ import annotations

import ctypes
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

import kelvor_mcu_update as kmu
from kelvor_mcu_update import _abi
from support import run_cli


def _header_results(source_dir: Path) -> dict[str, int]:
    found: dict[str, int] = {}
    for header in ("Kelvor_MCU_Update.h", "Kelvor_MCU_Update_Ext.h"):
        text = (source_dir / "DLL_source" / "include" / header).read_text()
        for name, value in re.findall(r"\b(MCU_[A-Z0-9_]+)\s*=\s*(-?\d+)", text):
            found[name] = int(value)
    return found


def test_every_named_result_is_the_headers(source_dir: Path) -> None:
    header = _header_results(source_dir)
    ours = {name: value for name, value in vars(_abi).items() if name.startswith("MCU_") and isinstance(value, int)}
    assert len(header) > 70
    assert ours == header


def test_result_names_belong_to_their_operation() -> None:
    assert kmu.Code(_abi.MCU_OP_WRITE, -23).name == "MCU_WRITE_FAILED"
    assert kmu.Code(_abi.MCU_OP_CHECK, -23).name == "MCU_CHECK_MISMATCH"
    assert kmu.Code(_abi.MCU_OP_SESSION, -4).name == "MCU_EXT_NO_ANSWER"
    assert kmu.Code(_abi.MCU_OP_SESSION, 1).name == "MCU_SESSION_OK"
    code = kmu.Code(_abi.MCU_OP_ENTER, -30)
    assert code == -30 and str(code) == "MCU_ENTER_STOPPED (-30)"


def test_the_structures_are_laid_out_as_the_compiler_does() -> None:
    dump = os.environ.get("KELVOR_ABI_DUMP")
    if not dump:
        pytest.skip("KELVOR_ABI_DUMP is not set")
    layout = json.loads(subprocess.run([dump], capture_output=True, text=True, check=True, timeout=60).stdout)
    assert set(layout) == set(_abi.STRUCTURES)
    for name, structure in _abi.STRUCTURES.items():
        c = layout[name]
        assert ctypes.sizeof(structure) == c["size"], name
        fields = [entry[0] for entry in structure._fields_]
        assert fields == list(c["fields"]), name
        for field in fields:
            described = getattr(structure, field)
            assert [described.offset, described.size] == c["fields"][field], f"{name}.{field}"


def _help_exit_codes(cli: str) -> dict[int, str]:
    text = run_cli(cli, "--help").stdout
    rows: dict[int, str] = {}
    code = None
    for line in text[text.index("Exit codes:") :].splitlines()[1:]:
        match = re.match(r"^  (\d+)\s+(.*)$", line)
        if match:
            code = int(match.group(1))
            rows[code] = match.group(2)
        elif code is not None and line.startswith("       "):
            rows[code] += " " + line.strip()
    return rows


# Each class, and the words that begin its row in --help's list.
_ROWS = {
    kmu.Error: "internal error",
    kmu.SettingsError: "usage error",
    kmu.ImageError: "image file:",
    kmu.ConnectError: "connect:",
    kmu.EraseError: "entering update mode, unlocking or erasing failed",
    kmu.WriteError: "writing a block failed",
    kmu.VerifyError: "verify:",
    kmu.FinishError: "finish:",
    kmu.RebootError: "reboot:",
    kmu.Cancelled: "interrupted",
}


def test_exit_codes_are_the_command_lines(cli: str) -> None:
    rows = _help_exit_codes(cli)
    assert len(rows) >= 12
    for cls, words in _ROWS.items():
        codes = [code for code, meaning in rows.items() if meaning.startswith(words)]
        assert codes == [cls.exit_code], f"{cls.__name__}: {words!r} in {rows}"
    # Every stage of the command line has its class.
    stages = {cls.stage for cls in _ROWS if cls.stage}
    assert stages == {"load", "connect", "erase", "write", "verify", "finish", "reboot"}


def test_the_version_is_the_projects(source_dir: Path) -> None:
    cmake = (source_dir / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\w+ VERSION ([\d.]+)", cmake)
    assert match and kmu.__version__ == match.group(1)


def test_the_library_under_test_is_loaded() -> None:
    path = kmu.library_path()
    named = os.environ.get("KELVOR_MCU_LIBRARY")
    if named and not Path(kmu.__file__).resolve().parent.joinpath("lib").is_dir():
        # From the source tree the build's library must be the one taken, not a system copy.
        assert os.path.samefile(path, named)
    major, minor = ctypes.c_int32(), ctypes.c_int32()
    _abi.library().MCU_Update_Get_DLL_Version(ctypes.byref(major), ctypes.byref(minor))
    assert (major.value, minor.value) == (1, 0)
    for name in _abi.PROTOTYPES:
        assert hasattr(_abi.library().handle, name)


def test_errors_cross_process_boundaries_whole() -> None:
    import pickle

    sent = kmu.Cancelled("cancelled at the write stage.", stage="write", code=kmu.Code(_abi.MCU_OP_SESSION, -107),
                         device_changed=True)
    got = pickle.loads(pickle.dumps(sent))
    assert (type(got), got.message, got.stage, got.device_changed, got.exit_code) == (
        kmu.Cancelled, sent.message, "write", True, 130)
    assert got.code is not None and (got.code.name, got.code.operation) == ("MCU_SESSION_STOPPED", _abi.MCU_OP_SESSION)


def test_the_readme_table_of_exceptions_is_the_packages(source_dir: Path) -> None:
    readme = (source_dir / "README.md").read_text()
    table = readme[readme.index("| Class | `.stage` | `.exit_code` | When |") :].splitlines()[2:]
    rows = {}
    for line in table:
        if not line.startswith("| `"):
            break
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        name = cells[0].split("`")[1]
        rows[name] = (cells[1].strip("`") or None, int(cells[2]))
    assert set(rows) == {cls.__name__ for cls in _ROWS}
    for cls in _ROWS:
        stage = "where it stopped" if cls is kmu.Cancelled else cls.stage
        assert rows[cls.__name__] == (stage, cls.exit_code), cls.__name__


def test_every_public_name_has_a_docstring() -> None:
    import inspect

    import kelvor_mcu_update.testing as testing

    missing = []
    for module in (kmu, testing):
        names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
        for name in names:
            value = getattr(module, name)
            if not (inspect.isclass(value) or inspect.isfunction(value)) or getattr(value, "__module__", "").startswith(
                ("typing", "pathlib", "collections")
            ):
                continue
            if not inspect.getdoc(value):
                missing.append(f"{module.__name__}.{name}")
            if inspect.isclass(value):
                for member, attribute in vars(value).items():
                    if member.startswith("_"):
                        continue
                    if (inspect.isfunction(attribute) or isinstance(attribute, (property, classmethod))) and not (
                        inspect.getdoc(attribute.__func__ if isinstance(attribute, classmethod) else attribute)
                    ):
                        missing.append(f"{module.__name__}.{name}.{member}")
    assert missing == []
