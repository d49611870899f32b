"""Writers of the toolchains' image formats, for the tests: a flat image in, file content out."""

from __future__ import annotations

import struct

FLASH_BASE = 0x08000000


def _chunks(flat: bytes, size: int) -> list[tuple[int, bytes]]:
    return [(at, flat[at : at + size]) for at in range(0, len(flat), size)]


def intel_hex(flat: bytes) -> bytes:
    lines = []
    upper = -1
    for at, chunk in _chunks(flat, 32):
        address = FLASH_BASE + at
        if address >> 16 != upper:
            upper = address >> 16
            lines.append(_hex_record(0, 4, struct.pack(">H", upper)))
        lines.append(_hex_record(address & 0xFFFF, 0, chunk))
    lines.append(_hex_record(0, 1, b""))
    return ("\n".join(lines) + "\n").encode("ascii")


def _hex_record(offset: int, kind: int, data: bytes) -> str:
    body = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + data
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()


def s_record(flat: bytes) -> bytes:
    lines = [_s_line("S0", b"\0\0" + b"image")]
    for at, chunk in _chunks(flat, 32):
        lines.append(_s_line("S3", struct.pack(">I", FLASH_BASE + at) + chunk))
    lines.append(_s_line("S7", struct.pack(">I", FLASH_BASE)))
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def _s_line(kind: str, body: bytes) -> str:
    counted = bytes([len(body) + 1]) + body
    return kind + (counted + bytes([~sum(counted) & 0xFF])).hex().upper()


def elf32(flat: bytes) -> bytes:
    """A little-endian ELF32 executable with one loadable segment holding `flat` at FLASH_BASE."""
    header_size, segment_size = 52, 32
    offset = header_size + segment_size
    header = struct.pack(
        "<4sBBBBB7sHHIIIIIHHHHHH",
        b"\x7fELF", 1, 1, 1, 0, 0, b"\0" * 7,
        2, 40, 1, FLASH_BASE, header_size, 0, 0x05000200, header_size, segment_size, 1, 40, 0, 0,
    )
    segment = struct.pack("<IIIIIIII", 1, offset, FLASH_BASE, FLASH_BASE, len(flat), len(flat), 5, 4)
    return header + segment + flat
