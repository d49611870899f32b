"""Exceptions: one class per stage of an update, each with the command line's exit code."""

from __future__ import annotations

from . import _abi


class Code(int):
    """A result of a library call: the number, with the name the C header gives it.

    Compares equal to the plain number (``err.code == -23``); ``str()`` gives
    ``MCU_WRITE_FAILED (-23)``. ``operation`` is the MCU_OP_* the result
    belongs to, since one number means different things in different calls.
    """

    operation: int

    def __new__(cls, operation: int, value: int) -> Code:
        code = super().__new__(cls, value)
        code.operation = operation
        return code

    def __getnewargs__(self) -> tuple[int, int]:  # type: ignore[override]
        return (self.operation, int(self))

    @property
    def name(self) -> str:
        """The header's name for this result, such as ``MCU_WRITE_FAILED``."""
        return _abi.RESULT_NAMES.get(self.operation, {}).get(int(self), f"result {int(self)}")

    @property
    def text(self) -> str:
        """The library's own words for this result (MCU_Session_ResultText)."""
        return result_text(self.operation, int(self))

    def __str__(self) -> str:
        return f"{self.name} ({int(self)})"

    def __repr__(self) -> str:
        return f"Code({self.name}={int(self)})"


def result_text(operation: int, value: int) -> str:
    """MCU_Session_ResultText, or the result's name when no library can be loaded."""
    try:
        text = _abi.library().MCU_Session_ResultText(operation, value)
    except OSError:
        text = None
    if text:
        return bytes(text).decode("utf-8", errors="replace")
    return _abi.RESULT_NAMES.get(operation, {}).get(value, f"result {value}")


class Error(Exception):
    """Base of every error this package raises.

    Attributes:
        stage: the stage of the update that failed (``"load"``, ``"connect"``,
            ``"erase"``, ``"write"``, ``"verify"``, ``"finish"``, ``"reboot"``),
            or None where no stage applies.
        code: the library's result (a :class:`Code`), or None when the
            package refused before calling the library.
        exit_code: what ``kelvor-mcu-update`` exits with when it fails this way.
        device_changed: whether the device's flash may have been touched.
        message: what went wrong and what to do, as one or more sentences.
    """

    stage: str | None = None
    exit_code: int = 1

    def __init__(self, message: str, *, code: Code | None = None, device_changed: bool = False) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.device_changed = device_changed

    def __str__(self) -> str:
        return self.message


class SettingsError(Error, ValueError):
    """A setting the session was given is malformed (the unlock word, the
    finish seal, the retries); nothing was sent."""

    exit_code = 2


class ImageError(Error):
    """The image cannot be flashed: unreadable, empty, too large, without an
    application part, a refused Intel HEX, S-record or ELF file, of another
    device family, or larger than the device's flash."""

    stage = "load"
    exit_code = 3


class ConnectError(Error):
    """The port could not be opened, or no device of the family answered on it."""

    stage = "connect"
    exit_code = 4


class EraseError(Error):
    """Switching the device into update mode, unlocking or erasing failed."""

    stage = "erase"
    exit_code = 5


class WriteError(Error):
    """Writing a block failed after its retries; the application is incomplete."""

    stage = "write"
    exit_code = 6


class VerifyError(Error):
    """A block read back differs from the image or could not be read, or a
    write could not be proven after replies went astray."""

    stage = "verify"
    exit_code = 7


class FinishError(Error):
    """The info block (its write or read-back), the finish command or the
    status query failed: the application is written but not sealed."""

    stage = "finish"
    exit_code = 8


class RebootError(Error):
    """The device did not acknowledge the restart. The update is complete:
    power-cycle the device to start the new firmware."""

    stage = "reboot"
    exit_code = 9


class Cancelled(Error):
    """The run was stopped by :meth:`Session.cancel` (or by an exception
    raised in a progress callback). ``stage`` says where it stopped."""

    exit_code = 130

    def __init__(self, message: str, *, stage: str = "", code: Code | None = None, device_changed: bool = False) -> None:
        super().__init__(message, code=code, device_changed=device_changed)
        self.stage = stage


# The classes of the stages, by the stage names the command line uses.
STAGE_ERRORS: dict[str, type[Error]] = {
    cls.stage: cls
    for cls in (ImageError, ConnectError, EraseError, WriteError, VerifyError, FinishError, RebootError)
    if cls.stage is not None
}
