"""Update a Kelvor KV520 device's firmware over a serial line, from Python.

A typed binding over the Kelvor MCU Update library's sessions (ctypes; the
standard library only). Each :class:`Session` is one device on one port;
several run side by side from threads, each at the line's full rate (the
library releases the GIL for every call)::

    import kelvor_mcu_update as kmu

    for port in kmu.find_devices("auto:/dev/ttyUSB*"):
        print(port.path, port.id_text, port.serial)

    with kmu.Session(port="/dev/ttyUSB0", retries=2, trace="wire.log") as dev:
        print(dev.info.board, dev.info.serial, dev.info.flash_size)
        img = kmu.Image.load("app.hex")          # .BIN, Intel HEX, S-record, ELF32
        result = dev.flash(img, verify=True, progress=lambda p: print(p.stage, p.done, p.total))
        print(result.verified, result.retries, result.stray_replies, result.seconds)

Errors are exceptions derived from :class:`Error`, one class per stage of an
update (:class:`ImageError`, :class:`ConnectError`, :class:`EraseError`,
:class:`WriteError`, :class:`VerifyError`, :class:`FinishError`,
:class:`RebootError`), each with the command line's exit code for that stage.

The library is looked for next to the package (a wheel bundles it), then on
the system's loader path (``libKelvor_MCU_Update.so.1``), then in the file
that ``KELVOR_MCU_LIBRARY`` names; :func:`library_path` says which was taken.
Tests of your own can use a virtual device through the pytest plugin
:mod:`kelvor_mcu_update.testing`.
"""

from __future__ import annotations

from . import _abi
from ._errors import (
    Cancelled,
    Code,
    ConnectError,
    EraseError,
    Error,
    FinishError,
    ImageError,
    RebootError,
    SettingsError,
    VerifyError,
    WriteError,
)
from ._image import Image
from ._protocol import BLOCK_SIZE, FAMILY_CODE, FLASH_BASE
from ._session import DeviceInfo, Port, Progress, Result, Session, find_devices
from ._version import __version__

LibraryNotFound = _abi.LibraryNotFound


def library_path() -> str:
    """The file the library was loaded from (loading it now if need be).

    Raises :class:`LibraryNotFound` (an ``OSError``) when there is none."""
    return _abi.library().path


# Shown as kmu.Session, kmu.ImageError... in help() and tracebacks, where users name them.
for _public in (
    Cancelled, Code, ConnectError, DeviceInfo, EraseError, Error, FinishError, Image, ImageError,
    LibraryNotFound, Port, Progress, RebootError, Result, Session, SettingsError, VerifyError, WriteError,
):
    _public.__module__ = __name__
del _public

__all__ = [
    "BLOCK_SIZE",
    "Cancelled",
    "Code",
    "ConnectError",
    "DeviceInfo",
    "EraseError",
    "Error",
    "FAMILY_CODE",
    "FLASH_BASE",
    "FinishError",
    "Image",
    "ImageError",
    "LibraryNotFound",
    "Port",
    "Progress",
    "RebootError",
    "Result",
    "Session",
    "SettingsError",
    "VerifyError",
    "WriteError",
    "__version__",
    "find_devices",
    "library_path",
]
