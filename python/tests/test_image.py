"""Images: the facts the command line shows, its refusals word for word, and the toolchains' formats."""

from __future__ import annotations

import ast
import hashlib
import json
import operator
import re
from pathlib import Path
from typing import Callable

import pytest

import kelvor_mcu_update as kmu
from kelvor_mcu_update import _protocol
from kelvor_mcu_update._image import detect_format, printable
from formats import elf32, intel_hex, s_record
from support import cli_error, run_cli

_OPERATORS: dict[type, Callable[[int, int], int]] = {ast.Add: operator.add, ast.Mult: operator.mul, ast.Sub: operator.sub}


def _evaluate(text: str, known: dict[str, int | str]) -> int | str:
    """A constant's C++ initialiser: a number, a string, or sums and products of known names."""

    def walk(node: ast.AST) -> int | str:
        if isinstance(node, ast.Constant) and isinstance(node.value, (int, str)):
            return node.value
        if isinstance(node, ast.Name):
            return known[node.id]
        if isinstance(node, ast.BinOp) and type(node.op) in _OPERATORS:
            left, right = walk(node.left), walk(node.right)
            assert isinstance(left, int) and isinstance(right, int)
            return _OPERATORS[type(node.op)](left, right)
        raise ValueError(f"cannot evaluate {text!r}")

    return walk(ast.parse(text.replace("'", '"'), mode="eval").body)


def _constants(header: Path) -> dict[str, int | str]:
    known: dict[str, int | str] = {}
    pattern = re.compile(r"inline constexpr [\w:]+ (\w+)(?:\[\])? = ([^;{]+);")
    for name, value in pattern.findall(header.read_text()):
        try:
            known[name] = _evaluate(value.strip(), known)
        except (ValueError, KeyError, SyntaxError):
            continue
    return known


def test_the_layout_constants_are_the_protocol_headers(source_dir: Path) -> None:
    header = _constants(source_dir / "DLL_source" / "protocol" / "protocol.h")
    names = [n for n in vars(_protocol) if n.isupper() and n != "FLAT_IMAGE_LIMIT"]
    assert len(names) >= 12
    for name in names:
        assert getattr(_protocol, name) == header[name], name
    facts = _constants(source_dir / "cli" / "image_facts.h")
    assert _protocol.FLAT_IMAGE_LIMIT == facts["kFlatImageLimit"]


def _flat(app: bytes, version: bytes = b"KV520V01") -> bytes:
    boot = bytearray(b"\xff" * _protocol.APP_IMAGE_OFFSET)
    boot[0xFFE0 : 0xFFE0 + len(version)] = version
    return bytes(boot) + app


@pytest.mark.parametrize(
    "version, shown, family_ok",
    [
        (b"KV520V01", "KV520V01", True),
        (b"KV520\0\0\0", "KV520", True),
        (b"KV52\x01V\\1", "KV52\\x01V\\x5C1", False),
        (b"KV999V01", "KV999V01", False),
        (b"\0\0\0\0\0\0\0\0", "", False),
    ],
)
def test_facts_of_an_image(version: bytes, shown: str, family_ok: bool) -> None:
    data = _flat(bytes(range(256)) * 5 + b"\x01", version)
    image = kmu.Image.from_bytes(data, name="x.BIN")
    assert image.version == shown
    assert image.family_ok is family_ok
    assert image.size == len(data)
    assert image.application_length == 1281
    assert image.blocks == 3
    assert image.sha256 == hashlib.sha256(data).hexdigest()
    assert image.application() == data[0x10000:]
    assert image.format == "flat binary"


def test_the_facts_are_the_command_lines(cli: str, sample: kmu.Image, images: Path) -> None:
    for image in (sample, kmu.testing.make_image(images / "foreign.BIN", app_size=1000, version="KV999V01")):
        run = run_cli(cli, "inspect", "--json", image.name)
        facts = json.loads(run.stdout)
        assert (facts["version"], facts["image_family"], facts["family_ok"]) == (image.version, image.family, image.family_ok)
        assert (facts["size"], facts["application_length"], facts["blocks"]) == (image.size, image.application_length, image.blocks)


def _bad_files(folder: Path) -> dict[str, Path]:
    files = {
        "empty": folder / "empty.BIN",
        "boot area only": folder / "boot.BIN",
        "directory": folder / "folder.BIN",
        "missing": folder / "missing.BIN",
        "over 16 MiB": folder / "huge.BIN",
        "bad checksum": folder / "bad.hex",
        "outside the flash": folder / "far.srec",
    }
    files["empty"].write_bytes(b"")
    files["boot area only"].write_bytes(b"\xff" * 0x10000)
    files["directory"].mkdir()
    with open(files["over 16 MiB"], "wb") as huge:
        huge.truncate(16 * 1024 * 1024 + 1)
    files["bad checksum"].write_text(":10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0\n")
    files["outside the flash"].write_text("S30900000000000102FF\n")
    return files


def test_refusals_say_what_the_command_line_says(cli: str, tmp_path: Path) -> None:
    for case, path in _bad_files(tmp_path).items():
        expected = run_cli(cli, "flash", str(path), "--port", str(tmp_path / "no-port"))
        assert expected.returncode == kmu.ImageError.exit_code, case
        with pytest.raises(kmu.ImageError) as refused:
            kmu.Image.load(path)
        assert refused.value.message == cli_error(expected), case
        assert refused.value.stage == "load" and refused.value.exit_code == 3 and refused.value.code is None


@pytest.mark.parametrize(
    "write, format_name",
    [(intel_hex, "Intel HEX"), (s_record, "Motorola S-record"), (elf32, "ELF")],
)
def test_toolchain_formats_read_as_the_flat_image(
    write: Callable[[bytes], bytes], format_name: str, sample: kmu.Image, tmp_path: Path
) -> None:
    content = write(sample.data)
    assert detect_format(content) == format_name
    path = tmp_path / "image"
    path.write_bytes(content)
    loaded = kmu.Image.load(path)
    assert loaded == sample
    assert (loaded.format, loaded.name) == (format_name, str(path))
    from_memory = kmu.Image.from_bytes(content, name="in memory")
    assert from_memory.data == sample.data and from_memory.format == format_name


def test_a_refused_record_is_named_in_the_file_given(tmp_path: Path) -> None:
    with pytest.raises(kmu.ImageError, match=r"^memory\.hex \(Intel HEX\): line 1: checksum error"):
        kmu.Image.from_bytes(b":10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0\n", name="memory.hex")


@pytest.mark.parametrize(
    "content, expected",
    [
        (b"\x7fELF\x01\x01", "ELF"),
        (b"  \r\n:00000001FF\r\n", "Intel HEX"),
        (b":00000001F", "flat binary"),
        (b"S9030000FC", "Motorola S-record"),
        (b"SA030000FC", "flat binary"),
        (b":0000000XFF", "flat binary"),
        (b"\xff" * 20, "flat binary"),
    ],
)
def test_format_detection(content: bytes, expected: str) -> None:
    assert detect_format(content) == expected


def test_printable_escapes_as_the_command_line() -> None:
    assert printable(b"A\\\x7f\x00 z") == "A\\x5C\\x7F\\x00 z"
