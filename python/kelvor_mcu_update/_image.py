"""Firmware images: the flat .BIN the library writes, and the facts the command line shows about it."""

from __future__ import annotations

import errno
import hashlib
import os
import stat
import subprocess
import tempfile
from pathlib import Path
from typing import Union

from . import _protocol as p
from . import _tools
from ._errors import ImageError

PathLike = Union[str, "os.PathLike[str]"]

FLAT = "flat binary"
INTEL_HEX = "Intel HEX"
S_RECORD = "Motorola S-record"
ELF = "ELF"

_HEX_DIGITS = frozenset(b"0123456789abcdefABCDEF")


def detect_format(content: bytes) -> str:
    """The image format by the content alone, as the command line decides it:
    the ELF magic, or a first line that looks like an Intel HEX or S-record
    record. Anything else is a flat image."""
    if content[:4] == b"\x7fELF":
        return ELF
    first = content.lstrip(b" \t\r\n")
    for end, byte in enumerate(first):
        if byte in b"\r\n":
            first = first[:end]
            break
    # The shortest records: ":00000001FF" and "S9030000FC".
    if len(first) >= 11 and first[:1] == b":" and all(c in _HEX_DIGITS for c in first[1:]):
        return INTEL_HEX
    if len(first) >= 10 and first[:1] == b"S" and first[1:2].isdigit() and all(c in _HEX_DIGITS for c in first[2:]):
        return S_RECORD
    return FLAT


def printable(raw: bytes) -> str:
    """The command line's rendering of device and image texts: printable ASCII
    as it is, anything else (and the backslash) as \\xNN."""
    return "".join(chr(c) if 0x20 <= c < 0x7F and c != 0x5C else f"\\x{c:02X}" for c in raw)


def grouped(value: int) -> str:
    """1048576 as "1,048,576"."""
    return f"{value:,}"


def hex32(value: int) -> str:
    """A flash address as messages write it: "0x08000000"."""
    return f"0x{value:08X}"


def check_size(name: str, size: int) -> str:
    """Why a flat image of `size` bytes cannot be flashed; empty when it can."""
    if size == 0:
        return f"{name} is empty."
    if size > p.FLAT_IMAGE_LIMIT:
        return (
            f"{name} holds {grouped(size)} bytes, more than the {grouped(p.FLAT_IMAGE_LIMIT)} bytes (16 MiB) "
            "of flash any device of the family has: not a firmware image for it."
        )
    if size <= p.APP_IMAGE_OFFSET:
        return (
            f"{name} holds {grouped(size)} bytes, no application part: an image is the 64 KiB boot area "
            "followed by the application."
        )
    return ""


def check_fits(size: int, flash_size: int, flash_base: int) -> str:
    """Why an image of `size` bytes does not fit a device with this flash; empty
    when it does, or when the device does not say (flash_size 0)."""
    if flash_size == 0:
        return ""
    if flash_base <= p.FLASH_BASE and p.FLASH_BASE + size <= flash_base + flash_size:
        return ""
    return (
        f"the image ({grouped(size)} bytes from {hex32(p.FLASH_BASE)}) does not fit this device's flash "
        f"({grouped(flash_size)} bytes from {hex32(flash_base)}). Nothing was erased: use an image built "
        "for this device."
    )


def _file_problem(name: str, path: Path) -> str:
    """The command line's verdict on a file before it is read; empty when readable."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return f"{name}: no such file."
    except OSError as error:
        return f"cannot read {name}: {os.strerror(error.errno or errno.EIO)}."
    # Before any open: opening a FIFO to read waits for a writer.
    if not stat.S_ISREG(info.st_mode):
        kind = (
            "a directory"
            if stat.S_ISDIR(info.st_mode)
            else "a FIFO"
            if stat.S_ISFIFO(info.st_mode)
            else "a device"
            if stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode)
            else "a socket"
            if stat.S_ISSOCK(info.st_mode)
            else "not a regular file"
        )
        return f"{name} is {kind}, not an image file."
    if not os.access(path, os.R_OK):
        return f"cannot read {name}: {os.strerror(errno.EACCES)}."
    return ""


def _convert(source: Path, name: str, kind: str) -> bytes:
    """An Intel HEX, S-record or ELF file flattened by the command line's
    `convert`, whose readers and refusals are the ones `flash` uses."""
    cli = _tools.find_tool(_tools.CLI_NAME)
    if cli is None:
        raise ImageError(
            f"{name} is an {kind} file; reading it needs the {_tools.CLI_NAME} program, which was not found "
            f"(install it, name it in {_tools.VARIABLES[_tools.CLI_NAME]}, or convert the file to .BIN)."
        )
    with tempfile.TemporaryDirectory(prefix="kelvor-image-") as folder:
        output = Path(folder) / "image.BIN"
        run = subprocess.run(
            [cli, "convert", str(source), str(output)],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            env=_tools.tool_environment(),
            check=False,
        )
        if run.returncode != 0:
            text = run.stderr.decode("utf-8", errors="replace").strip()
            prefix = f"{_tools.CLI_NAME}: error: "
            text = text[len(prefix) :] if text.startswith(prefix) else text
            raise ImageError(text.replace(str(source), name) or f"converting {name} failed ({run.returncode}).")
        return output.read_bytes()


class Image:
    """A firmware image as the library writes it: a flat copy of the flash from
    0x08000000, the 64 KiB boot area first (the info block with the version
    text at 0xFFE0), the application after it.

    Make one with :meth:`load` or :meth:`from_bytes`; both refuse with
    :class:`ImageError` what the command line refuses.
    """

    __slots__ = ("_data", "_name", "_format", "_sha256")

    def __init__(self, data: bytes, *, name: str = "<bytes>", format: str = FLAT) -> None:
        """Takes flat image bytes as they are; prefer :meth:`from_bytes`, which checks them."""
        self._data = bytes(data)
        self._name = name
        self._format = format
        self._sha256 = hashlib.sha256(self._data).hexdigest()

    @classmethod
    def load(cls, path: PathLike) -> Image:
        """Reads an image file: a flat .BIN, or an Intel HEX, S-record or ELF32
        file (recognised by its content; flattened by the command line's
        ``convert``, which must be installed for them)."""
        name = os.fspath(path)
        source = Path(name)
        problem = _file_problem(name, source)
        if problem:
            raise ImageError(problem)
        try:
            content = source.read_bytes()
        except OSError as error:
            raise ImageError(f"cannot read {name}: {os.strerror(error.errno or errno.EIO)}.") from error
        kind = detect_format(content)
        if kind != FLAT:
            content = _convert(source, name, kind)
        return cls._checked(content, name, kind)

    @classmethod
    def from_bytes(cls, data: bytes, *, name: str = "<bytes>") -> Image:
        """An image from bytes in memory: flat, or the content of an Intel HEX,
        S-record or ELF32 file. `name` stands for the bytes in messages."""
        content = bytes(data)
        kind = detect_format(content)
        if kind != FLAT:
            with tempfile.TemporaryDirectory(prefix="kelvor-image-") as folder:
                source = Path(folder) / "input"
                source.write_bytes(content)
                content = _convert(source, name, kind)
        return cls._checked(content, name, kind)

    @classmethod
    def _checked(cls, flat: bytes, name: str, kind: str) -> Image:
        problem = check_size(name, len(flat))
        if problem:
            raise ImageError(problem)
        return cls(flat, name=name, format=kind)

    @property
    def data(self) -> bytes:
        """The flat image's bytes."""
        return self._data

    @property
    def name(self) -> str:
        """The file it was read from, or the name given to bytes."""
        return self._name

    @property
    def format(self) -> str:
        """What it was read from: "flat binary", "Intel HEX", "Motorola S-record" or "ELF"."""
        return self._format

    @property
    def size(self) -> int:
        """Bytes of the flat image, the boot area included."""
        return len(self._data)

    @property
    def application_length(self) -> int:
        """Bytes after the 64 KiB boot area: what the write loop sends."""
        return max(0, self.size - p.APP_IMAGE_OFFSET)

    @property
    def blocks(self) -> int:
        """512-byte blocks the application makes (a short last one counts)."""
        return (self.application_length + p.BLOCK_SIZE - 1) // p.BLOCK_SIZE

    @property
    def version_bytes(self) -> bytes:
        """The version text's raw bytes at 0xFFE0 up to the first NUL, as the
        library hands them out (only from images longer than 0xFFE8 bytes)."""
        if self.size <= p.INFO_BLOCK_OFFSET + p.VERSION_TEXT_LENGTH:
            return b""
        raw = self._data[p.INFO_BLOCK_OFFSET : p.INFO_BLOCK_OFFSET + p.VERSION_TEXT_LENGTH]
        return raw.split(b"\0", 1)[0]

    @property
    def version(self) -> str:
        """The version text, printable (anything else as \\xNN), e.g. "KV520V01"."""
        return printable(self.version_bytes)

    @property
    def family(self) -> str:
        """The family the version text names (its first five characters)."""
        return printable(self.version_bytes[: p.FAMILY_CODE_LENGTH])

    @property
    def family_ok(self) -> bool:
        """Whether the image is for this toolkit's device family (KV520)."""
        return self.version_bytes[: p.FAMILY_CODE_LENGTH] == p.FAMILY_CODE.encode("ascii")

    @property
    def family_problem(self) -> str:
        """Why the image is of another family, as the command line says it; empty when it is not."""
        if self.family_ok:
            return ""
        family = self.family if self.version_bytes else "none"
        return (
            f'image version "{self.version}" is for family {family}, but this tool updates family '
            f"{p.FAMILY_CODE} devices"
        )

    @property
    def sha256(self) -> str:
        """SHA-256 of the flat image, in hexadecimal."""
        return self._sha256

    def application(self) -> bytes:
        """The application part: the bytes written from 0x08010000."""
        return self._data[p.APP_IMAGE_OFFSET :]

    def __len__(self) -> int:
        return self.size

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Image) and other._data == self._data

    def __hash__(self) -> int:
        return hash(self._sha256)

    def __repr__(self) -> str:
        return (
            f"Image({self._name!r}, {self._format}, version {self.version!r}, "
            f"{self.application_length} application bytes in {self.blocks} blocks)"
        )
