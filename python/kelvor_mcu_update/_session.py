"""Sessions: one connected device each, and the update run on it."""

from __future__ import annotations

import concurrent.futures
import ctypes
import os
import queue
import stat
import threading
import time
from dataclasses import dataclass
from typing import Callable, Generator, Union

from . import _abi
from . import _protocol as p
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
    result_text,
)
from ._image import Image, PathLike, check_fits, grouped, hex32, printable

ProgressHandler = Callable[["Progress"], object]


def _text(field: bytes) -> str:
    """A device text up to its NUL, as the command line shows it."""
    return printable(bytes(field).split(b"\0", 1)[0])


def _mode_name(mode: int) -> str:
    if mode == p.MODE_APPLICATION:
        return "application mode"
    if mode == p.MODE_UPDATE:
        return "update mode"
    return f"mode {mode}"


@dataclass(frozen=True)
class DeviceInfo:
    """What a connected device says it is: its identification, its mode and
    its device-information record, with the record's numbers named."""

    port: str
    """The port as opened (the one ``auto`` found)."""
    id_text: str
    """The identification text, e.g. ``KV520-SIM-0001``; begins with the family code."""
    mode: int
    """0: the application runs; 1: update mode."""
    board: str
    """The board (text C of the record), beginning with the board code, e.g. ``KVB-520 REV-A``."""
    serial: str
    """The serial number (text D of the record)."""
    flash_size: int
    """Bytes of flash (value 1 of the record; 0 when the device does not say)."""
    flash_base: int
    """Address of the flash's first byte (value 2)."""
    app_base: int
    """Address the application starts at (value 3)."""
    block_size: int
    """The flash's write block size in bytes (value 4)."""
    text_a: str
    """Text A of the record (the boot loader's version on the family's devices)."""
    text_b: str
    """Text B of the record (the application's version)."""
    text_e: str
    """Text E of the record."""
    byte_e: int
    """Byte E of the record."""

    @property
    def mode_name(self) -> str:
        """``application mode``, ``update mode`` or ``mode N``."""
        return _mode_name(self.mode)

    def summary(self) -> str:
        """One line, as the command line says it: ``KV520-SIM-0001 on /dev/pts/3, update mode, board KVB-520 REV-A``."""
        return f"{self.id_text} on {self.port}, {self.mode_name}, board {self.board}"

    @classmethod
    def _from(cls, identity: _abi.Identity) -> DeviceInfo:
        info = identity.info
        return cls(
            port=bytes(identity.port).split(b"\0", 1)[0].decode("utf-8", errors="replace"),
            id_text=_text(identity.id_text),
            mode=int(identity.mode),
            board=_text(info.text_c),
            serial=_text(info.text_d),
            flash_size=int(info.value_1),
            flash_base=int(info.value_2),
            app_base=int(info.value_3),
            block_size=int(info.value_4),
            text_a=_text(info.text_a),
            text_b=_text(info.text_b),
            text_e=_text(info.text_e),
            byte_e=int(info.byte_e),
        )


@dataclass(frozen=True)
class Port:
    """A port with a device of the family behind it, as :func:`find_devices` found it."""

    path: str
    """The port's name, to pass to :class:`Session`."""
    id_text: str
    """The device's identification text."""
    serial: str
    """The device's serial number (text D of its record)."""


# The library's stages, by the command line's stage names.
_STAGE_NAMES = {
    _abi.MCU_STAGE_ERASE: "erase",
    _abi.MCU_STAGE_START_WRITE: "write",
    _abi.MCU_STAGE_WRITE: "write",
    _abi.MCU_STAGE_START_CHECK: "verify",
    _abi.MCU_STAGE_CHECK: "verify",
    _abi.MCU_STAGE_FINISH: "finish",
}
# The operation whose result a step's report carries.
_STAGE_OPERATIONS = {
    _abi.MCU_STAGE_ERASE: _abi.MCU_OP_ENTER,
    _abi.MCU_STAGE_START_WRITE: _abi.MCU_OP_START,
    _abi.MCU_STAGE_WRITE: _abi.MCU_OP_WRITE,
    _abi.MCU_STAGE_START_CHECK: _abi.MCU_OP_START,
    _abi.MCU_STAGE_CHECK: _abi.MCU_OP_CHECK,
    _abi.MCU_STAGE_FINISH: _abi.MCU_OP_FINISH,
}
# How a failed run ended: its stage, and the operation of the report's result.
_ENDINGS = {
    _abi.MCU_ENDING_ENTER_FAILED: ("erase", _abi.MCU_OP_ENTER),
    _abi.MCU_ENDING_START_WRITE_FAILED: ("write", _abi.MCU_OP_START),
    _abi.MCU_ENDING_WRITE_FAILED: ("write", _abi.MCU_OP_WRITE),
    _abi.MCU_ENDING_START_CHECK_FAILED: ("verify", _abi.MCU_OP_START),
    _abi.MCU_ENDING_CHECK_FAILED: ("verify", _abi.MCU_OP_CHECK),
    _abi.MCU_ENDING_FINISH_FAILED: ("finish", _abi.MCU_OP_FINISH),
    _abi.MCU_ENDING_INFO_BLOCK_DIFFERS: ("finish", _abi.MCU_OP_CHECK),
    _abi.MCU_ENDING_INFO_BLOCK_UNPROVEN: ("finish", _abi.MCU_OP_CHECK),
    _abi.MCU_ENDING_REBOOT_FAILED: ("reboot", _abi.MCU_OP_REBOOT),
}


@dataclass(frozen=True)
class Progress:
    """One step of an update, as :meth:`Session.flash` reports it."""

    port: str
    """The session's port: tells devices apart when one handler serves several."""
    stage: str
    """``erase``, ``write``, ``verify`` (the read-back) or ``finish``."""
    done: int
    """Application bytes the current loop (write or read-back) has finished."""
    total: int
    """Application bytes of the image."""
    percent: int | None
    """The loop's progress after the step, 0 to 100; None where there is none."""
    retry: int
    """More than 0: the block failed and is sent again; which retry this is."""
    rewrote: bool
    """The block read back different and was written again."""
    proving: bool
    """The read-back runs because replies went astray during the writes."""
    result: Code
    """The step's first library call's result."""


@dataclass(frozen=True)
class Result:
    """What a successful update did and proved."""

    port: str
    """The port of the device updated."""
    version: str
    """The image's version text."""
    sha256: str
    """SHA-256 of the flat image written."""
    bytes: int
    """Application bytes written."""
    blocks: int
    """512-byte blocks written."""
    verified: bool
    """``verify=True`` was asked and every block was read back equal to the image."""
    proven: bool
    """Every block was read back equal to the image: asked for, or because replies
    went astray during the writes."""
    proving: bool
    """The read-back ran to prove writes that went out of step."""
    info_block_read_back: bool
    """The info block was read back equal to the image's after finishing."""
    retries: int
    """Blocks sent again during this run."""
    stray_replies: int
    """Replies that answered no waiting request, this run."""
    time_outs: int
    """Requests that got no reply in time, this run."""
    seconds: float
    """Wall time of the update, from the erase to the restart."""


def _port_gone(port: str) -> bool:
    return port.startswith("/") and not os.path.exists(port)


def _is_local(port: str) -> bool:
    """A device path or COM name, as opposed to a network port or a search."""
    return not port.startswith(("socket://", "rfc2217://", "auto"))


def _other_readers(port: str) -> str:
    """The checklist's line on other programs that read the port, naming any
    that hold it where /proc shows them (Linux)."""
    line = f"  - no other program reads {port} (a terminal program or `cat` would take the device's replies)"
    readers = []
    try:
        device = os.path.realpath(port, strict=True)
        processes = [name for name in os.listdir("/proc") if name.isdigit() and name != str(os.getpid())]
    except OSError:
        processes = []
    for pid in processes:
        try:
            targets = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        except OSError:
            continue
        # A pseudo-terminal's master is the device's side, not a reader.
        if device not in targets or targets & {"/dev/ptmx", "/dev/pts/ptmx"}:
            continue
        try:
            with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as comm:
                name = comm.readline().strip()
        except OSError:
            name = ""
        readers.append(pid + (f" ({name})" if name else ""))
    if readers:
        line += f": it is open in process{'es' if len(readers) > 1 else ''} " + ", ".join(readers)
    return line + ";\n"


def _gone_text(port: str) -> str:
    return f"the port {port} disappeared (the adapter was unplugged or the device left the line)"


class _Run:
    """The facts of one update run that its reports and its failure draw on."""

    def __init__(self, image: Image, verify: bool, handler: ProgressHandler | None) -> None:
        self.image = image
        self.verify = verify
        self.handler = handler
        self.last: _abi.Progress | None = None
        self.erased = False  # the erase step ran past its stop point
        self.failure: BaseException | None = None  # raised by the handler


class Session:
    """A connection to one device: its port, its link and the library's
    receiver thread for it, and one update at a time.

    ``Session(port=...)`` connects at once (raising :class:`ConnectError`);
    ``with`` closes it at the end. Sessions share nothing: several may run
    side by side, each from its own thread, each at the line's full rate. Use
    one session from one thread at a time; only :meth:`cancel` may be called
    from anywhere.

    Args:
        port: a device path, ``COMn``, ``auto`` (the first USB serial port
            that answers as a device of the family), ``auto:GLOB``,
            ``socket://HOST:PORT`` or ``rfc2217://HOST:PORT``.
        retries: how often a block that failed is sent again before the run
            fails (the command line's ``--retries``, default 2).
        trace: a file to write the wire trace to (``"-"``: standard error).
        trace_max: the trace's size bound in bytes (0: 64 MiB).
        unlock_word: 6 ASCII characters sent by the unlock step (None: the built-in word).
        finish_seal: 32 hexadecimal digits sent by the finish step (None: the built-in seal).

    The session reads nothing from the environment: pass what
    ``KELVOR_MCU_PORT`` and the other variables say yourself if you want them.
    """

    def __init__(
        self,
        port: str,
        *,
        retries: int = 2,
        trace: PathLike | None = None,
        trace_max: int = 0,
        unlock_word: str | None = None,
        finish_seal: str | None = None,
    ) -> None:
        if retries < 0:
            raise SettingsError(f"retries must be 0 or more, not {retries}.")
        if trace_max < 0:
            raise SettingsError(f"trace_max must be 0 or more, not {trace_max}.")
        self._lib = _abi.library()
        self._port = port
        self._retries = retries
        self._finish_seal_given = bool(finish_seal)
        self._handle = ctypes.c_void_p()
        self._lock = threading.Lock()  # one library call on the handle at a time
        # Held while the handle is freed: a cancel from another thread never meets a freed session.
        self._handle_lock = threading.Lock()
        self._run: _Run | None = None
        # The library calls this for the session's life: it must live as long.
        self._callback = _abi.ProgressCallback(self._on_progress)
        settings = _abi.Settings(
            size=ctypes.sizeof(_abi.Settings),
            port=port.encode("utf-8"),
            unlock_word=unlock_word.encode("utf-8") if unlock_word else None,
            finish_seal=finish_seal.encode("utf-8") if finish_seal else None,
            trace=os.fsencode(trace) if trace is not None else None,
            trace_max=trace_max,
            retries=retries,
            progress=self._callback,
            progress_context=None,
        )
        created = self._lib.MCU_Session_Create(ctypes.byref(settings), ctypes.byref(self._handle))
        if created != _abi.MCU_SESSION_OK:
            self._handle = ctypes.c_void_p()
            code = Code(_abi.MCU_OP_SESSION, created)
            if created == _abi.MCU_SESSION_BAD_PORT_NAME:
                raise ConnectError(f'cannot use the port name "{port}": {code.text}.', code=code)
            raise SettingsError(f"the session's settings were refused: {code.text}.", code=code)
        self._info: DeviceInfo | None = None
        try:
            self.connect()
        except BaseException:
            self.close()
            raise

    # -- connection ---------------------------------------------------------

    def connect(self) -> DeviceInfo:
        """Connects (again; a connection that exists is ended first) and reads
        what the device says it is. Raises :class:`ConnectError`."""
        with self._lock:
            handle = self._checked_handle()
            result = self._lib.MCU_Session_Connect(handle)
            if result != _abi.MCU_CONNECT_OK:
                raise ConnectError(self._connect_failure(result), code=Code(_abi.MCU_OP_CONNECT, result))
            self._info = self._identify(handle)
            return self._info

    def disconnect(self) -> None:
        """Closes the port; :meth:`connect` opens it again."""
        with self._lock:
            if self._handle:
                self._lib.MCU_Session_Disconnect(self._handle)

    def close(self) -> None:
        """Stops a run under way at its next safe step, disconnects and frees the
        session. Safe to call twice."""
        if not self._handle:
            return
        self.cancel()
        with self._lock, self._handle_lock:
            if self._handle:
                self._lib.MCU_Session_Destroy(self._handle)
                self._handle = ctypes.c_void_p()

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has run."""
        return not self._handle

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit the library may be gone already
            pass

    def __repr__(self) -> str:
        return f"Session({self._port!r}{', closed' if self.closed else ''})"

    @property
    def port(self) -> str:
        """The port as opened once connected (the one ``auto`` found), else as named."""
        return self._info.port if self._info else self._port

    @property
    def info(self) -> DeviceInfo:
        """What the device said it is when the session connected."""
        if self._info is None:
            raise Error("the session is not connected.")
        return self._info

    def identify(self) -> DeviceInfo:
        """Asks the device again what it is (its mode changes during an update)."""
        with self._lock:
            self._info = self._identify(self._checked_handle())
            return self._info

    def line_counters(self) -> tuple[int, int]:
        """(stray replies, time-outs) on this session's line since it was created."""
        counters = _abi.LineCounters()
        self._lib.MCU_Session_GetLineCounters(self._checked_handle(), ctypes.byref(counters), ctypes.sizeof(counters))
        return int(counters.stray_replies), int(counters.time_outs)

    @property
    def trace_problem(self) -> str:
        """Why the wire trace stopped short of the run; empty while it is whole or off."""
        with self._lock:
            buffer = ctypes.create_string_buffer(1024)
            if self._lib.MCU_Session_GetTraceProblem(self._checked_handle(), buffer, len(buffer)) != _abi.MCU_EXT_OK:
                return ""
            return buffer.value.decode("utf-8", errors="replace")

    # -- the update ---------------------------------------------------------

    def flash(
        self,
        image: Image | PathLike,
        *,
        verify: bool = False,
        force: bool = False,
        progress: ProgressHandler | None = None,
    ) -> Result:
        """Updates the device with `image`: enter update mode and erase, write
        every block, read them back (with `verify`, or to prove writes that met
        a time-out, a retry or a stray reply), finish and restart the device.

        Refuses an image of another device family with :class:`ImageError`
        unless `force`, and one larger than the device's flash. `progress` is
        called with a :class:`Progress` after every step, on this thread; an
        exception it raises stops the run and is raised here. Raises the
        :class:`Error` of the stage that failed, or :class:`Cancelled`.
        """
        run = self._prepare(image, verify, force, progress)
        return self._update(run)

    def flash_iter(
        self, image: Image | PathLike, *, verify: bool = False, force: bool = False
    ) -> Generator[Progress, None, Result]:
        """:meth:`flash` as a generator of :class:`Progress`; its return value
        (``result = yield from session.flash_iter(img)``) is the :class:`Result`.

        The image is checked at once; the run starts with the first ``next()``
        and goes on in a worker thread, so that the line keeps its pace
        however slowly the reports are taken. Leaving the loop early cancels
        the run and waits for it to stop.
        """
        run = self._prepare(image, verify, force, None)
        return self._iterate(run)

    def cancel(self) -> None:
        """Stops the run under way at its next safe step: before the unlock if
        the erase has not begun, else after the step under way (the run then
        raises :class:`Cancelled`). From any thread. A cancel with no run
        under way stops the next run before it begins."""
        with self._handle_lock:
            if self._handle:
                self._lib.MCU_Session_RequestStop(self._handle)

    def _iterate(self, run: _Run) -> Generator[Progress, None, Result]:
        reports: queue.SimpleQueue[Progress | None] = queue.SimpleQueue()
        outcome: list[Result] = []
        failure: list[BaseException] = []
        run.handler = reports.put

        def work() -> None:
            try:
                outcome.append(self._update(run))
            except BaseException as error:  # handed to the consumer's thread
                failure.append(error)
            finally:
                reports.put(None)

        worker = threading.Thread(target=work, name=f"kelvor-flash {self.port}", daemon=True)
        worker.start()
        try:
            while True:
                report = reports.get()
                if report is None:
                    break
                yield report
        finally:
            if worker.is_alive():
                self.cancel()
            worker.join()
        if failure:
            raise failure[0]
        return outcome[0]

    def _prepare(self, image: Image | PathLike, verify: bool, force: bool, handler: ProgressHandler | None) -> _Run:
        if not isinstance(image, Image):
            image = Image.load(image)
        if not image.family_ok and not force:
            raise ImageError(image.family_problem + ". Use force=True to flash it anyway.")
        info = self.info
        misfit = check_fits(image.size, info.flash_size, info.flash_base)
        if misfit:
            raise ImageError(misfit)
        with self._lock:
            handle = self._checked_handle()
            data = image.data
            version = ctypes.create_string_buffer(16)
            buffer = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
            loaded = self._lib.MCU_Session_LoadImage(handle, buffer, len(data), version, len(version))
        if loaded != _abi.MCU_LOAD_OK:
            code = Code(_abi.MCU_OP_LOAD, loaded)
            raise ImageError(f"the library could not take {image.name}: {code.text}.", code=code)
        return _Run(image, verify, handler)

    def _update(self, run: _Run) -> Result:
        proof = _abi.Proof(size=ctypes.sizeof(_abi.Proof))
        with self._lock:
            handle = self._checked_handle()
            self._run = run
            started = time.monotonic()
            try:
                result = self._lib.MCU_Session_Update(handle, 1 if run.verify else 0, ctypes.byref(proof))
            finally:
                seconds = time.monotonic() - started
                self._run = None
                # A stop request holds until cleared: it ends this run only.
                self._lib.MCU_Session_ClearStop(handle)
        if run.failure is not None:
            raise run.failure
        if result == _abi.MCU_SESSION_OK:
            image = run.image
            return Result(
                port=self.port,
                version=image.version,
                sha256=image.sha256,
                bytes=image.application_length,
                blocks=image.blocks,
                verified=run.verify and bool(proof.verified),
                proven=bool(proof.verified),
                proving=bool(proof.proving),
                info_block_read_back=bool(proof.info_block_read_back),
                retries=int(proof.retries),
                stray_replies=int(proof.stray_replies),
                time_outs=int(proof.time_outs),
                seconds=seconds,
            )
        raise self._failure(run, result, proof)

    def _on_progress(self, _context: object, report: ctypes._Pointer[_abi.Progress]) -> None:
        run = self._run
        if run is None:
            return
        step = report.contents
        if step.size < ctypes.sizeof(_abi.Progress):
            # An older library's shorter report: what it lacks reads as zero.
            copy = _abi.Progress()
            ctypes.memmove(ctypes.byref(copy), report, step.size)
            step = copy
        else:
            step = _abi.Progress.from_buffer_copy(step)
        run.last = step
        if step.stage == _abi.MCU_STAGE_ERASE and step.result != _abi.MCU_ENTER_STOPPED:
            run.erased = True
        if run.handler is None or run.failure is not None:
            return
        try:
            run.handler(
                Progress(
                    port=self.port,
                    stage=_STAGE_NAMES.get(step.stage, f"stage {step.stage}"),
                    done=int(step.done),
                    total=int(step.total),
                    percent=int(step.percent) if step.percent >= 0 else None,
                    retry=int(step.retry),
                    rewrote=bool(step.rewrote),
                    proving=bool(step.proving),
                    result=Code(_STAGE_OPERATIONS.get(step.stage, _abi.MCU_OP_SESSION), step.result),
                )
            )
        except BaseException as error:  # ctypes would only print it: stop the run and raise it there
            run.failure = error
            self._lib.MCU_Session_RequestStop(self._handle)

    # -- failures -----------------------------------------------------------

    def _checked_handle(self) -> ctypes.c_void_p:
        if not self._handle:
            raise Error("the session is closed.")
        return self._handle

    def _identify(self, handle: ctypes.c_void_p) -> DeviceInfo:
        identity = _abi.Identity(size=ctypes.sizeof(_abi.Identity))
        result = self._lib.MCU_Session_Identify(handle, ctypes.byref(identity))
        if result != _abi.MCU_EXT_OK:
            code = Code(_abi.MCU_OP_SESSION, result)
            raise ConnectError(
                f"the device answered the identification but not what followed: {self._query_failure(handle)}",
                code=code,
            )
        return DeviceInfo._from(identity)

    def _query_failure(self, handle: ctypes.c_void_p) -> str:
        """Which of the identity queries fails, asked one by one, as the command line says it."""
        text = ctypes.create_string_buffer(17)
        mode = ctypes.c_int32()
        info = _abi.DeviceInfo()
        queries: list[tuple[str, Callable[[], int]]] = [
            ("identification", lambda: int(self._lib.MCU_Session_GetIdText(handle, text, len(text)))),
            ("mode", lambda: int(self._lib.MCU_Session_GetMode(handle, ctypes.byref(mode)))),
            ("device information",
             lambda: int(self._lib.MCU_Session_GetDeviceInfo(handle, ctypes.byref(info), ctypes.sizeof(info)))),
        ]
        for what, ask in queries:
            result = ask()
            if result == _abi.MCU_EXT_OK:
                continue
            if result == _abi.MCU_EXT_NO_ANSWER:
                return f"the device did not answer the {what} query."
            if result == _abi.MCU_EXT_BAD_ANSWER:
                return f"the device's answer to the {what} query was malformed."
            if result == _abi.MCU_EXT_WRITE_FAILED:
                return f"sending the {what} query failed (port gone?)."
            return f"the {what} query failed (code {result})."
        return "the identity queries failed, then answered when asked again."

    def _connect_failure(self, result: int) -> str:
        port = self._port
        family = p.FAMILY_CODE
        if result == _abi.MCU_CONNECT_NO_DEVICE:
            foreign = ctypes.create_string_buffer(17)
            if self._lib.MCU_Session_GetForeignIdText(self._handle, foreign, len(foreign)) == _abi.MCU_EXT_OK:
                return (
                    f'a device of another family answered on {port}: it identifies as "{_text(foreign.raw)}", '
                    f"and this tool updates {family} devices. Choose the port of a {family} device."
                )
            return (
                f"no {family} device answered on {port}. Check that:\n"
                "  - the device is powered on;\n"
                "  - the serial cable is connected at both ends;\n"
                f"  - {port} is the device's port;\n"
                + (_other_readers(port) if _is_local(port) else "")
                + f"  - it is a {family} device;\n"
                "  - the device runs firmware that supports updates (it must answer identification)."
            )
        if result == _abi.MCU_CONNECT_THREAD_FAILED:
            return "the library could not start its receiver thread (out of resources?)."
        if port.startswith("/"):
            try:
                mode = os.stat(port).st_mode
            except FileNotFoundError:
                return f"serial port {port} does not exist."
            except OSError as error:
                return f"cannot reach serial port {port}: {error.strerror}."
            if not stat.S_ISCHR(mode):
                return f"{port} is not a serial device."
        return f"cannot open {port}: {result_text(_abi.MCU_OP_CONNECT, result)}."

    def _failure(self, run: _Run, result: int, proof: _abi.Proof) -> Error:
        last = run.last
        port = self._port
        if result == _abi.MCU_SESSION_STOPPED or (
            last is not None
            and last.ending == _abi.MCU_ENDING_ENTER_FAILED
            and last.result == _abi.MCU_ENTER_STOPPED
        ):
            stage = _STAGE_NAMES.get(last.stage, "erase") if last is not None else "erase"
            changed = run.erased
            tail = (
                "The device's application may be incomplete: run flash again."
                if changed
                else "Nothing was erased; the device may be left in update mode: run flash again."
                if last is not None
                else "Nothing was changed on the device."
            )
            code = Code(_abi.MCU_OP_SESSION, result)
            return Cancelled(f"cancelled at the {stage} stage. {tail}", stage=stage, code=code, device_changed=changed)
        if result != _abi.MCU_SESSION_UPDATE_FAILED or last is None or last.ending not in _ENDINGS:
            code = Code(_abi.MCU_OP_SESSION, result)
            return Error(f"the update failed: {code.text}.", code=code, device_changed=run.erased)
        stage, operation = _ENDINGS[last.ending]
        value = last.result
        if last.ending == _abi.MCU_ENDING_REBOOT_FAILED:
            value = _abi.MCU_REBOOT_FAILED  # the report carries the finish's result
        code = Code(operation, value)
        blocks = run.image.blocks
        done = (min(int(last.done), run.image.application_length) + p.BLOCK_SIZE - 1) // p.BLOCK_SIZE
        where = (
            f"block {grouped(done + 1)} of {grouped(blocks)} (flash {hex32(p.APP_FLASH_ADDRESS + done * p.BLOCK_SIZE)})"
        )
        gone = _port_gone(port)
        why = code.text
        message: str
        if stage == "erase":
            if gone:
                message = (
                    f"could not enter update mode and erase: {_gone_text(port)}. "
                    "Reconnect the device, power-cycle it and run flash again."
                )
            else:
                reasons = {
                    _abi.MCU_ENTER_MODE_QUERY_FAILED: "the device did not answer the mode query",
                    _abi.MCU_ENTER_SWITCH_FAILED: "the device did not switch into update mode",
                    _abi.MCU_ENTER_NOT_UPDATE_MODE: "the device does not report update mode",
                    _abi.MCU_ENTER_UNLOCK_FAILED: "the device refused to unlock (is unlock_word right for this device?)",
                    _abi.MCU_ENTER_ERASE_FAILED: "erasing the application flash failed; "
                    "the application may be partly erased",
                }
                message = (
                    f"could not enter update mode and erase: {reasons.get(value, why)}. "
                    "Power-cycle the device and run flash again."
                )
            return EraseError(message, code=code, device_changed=True)
        if stage == "write":
            if last.ending == _abi.MCU_ENDING_START_WRITE_FAILED:
                message = "the library found no application part in the image."
            elif gone:
                message = (
                    f"writing {where} failed: {_gone_text(port)}. "
                    "The application is incomplete: reconnect the device and run flash again."
                )
            else:
                reason = "the device did not acknowledge it" if value == _abi.MCU_WRITE_FAILED else why
                message = f"writing {where} failed: {reason}. The application is incomplete: run flash again."
            return WriteError(message, code=code, device_changed=True)
        if stage == "verify":
            message = self._verify_failure(last, value, where, gone, why)
            return VerifyError(message, code=code, device_changed=True)
        if stage == "finish":
            if last.ending == _abi.MCU_ENDING_INFO_BLOCK_DIFFERS:
                message = (
                    "the info block read back after finishing does not match the image's: the device did not "
                    "store it. The application is written but not sealed; run flash again."
                )
            elif last.ending == _abi.MCU_ENDING_INFO_BLOCK_UNPROVEN:
                message = (
                    "the info block could not be proven: replies went astray while it was written, and the "
                    "device does not answer a read-back of it. Run flash again."
                )
            elif gone:
                message = (
                    f"finishing the update failed: {_gone_text(port)}. "
                    "The application is written but not sealed; reconnect the device and run flash again."
                )
            else:
                reasons = {
                    _abi.MCU_FINISH_INFO_BLOCK_FAILED: "writing the info block failed",
                    _abi.MCU_FINISH_COMMAND_FAILED: "the device did not accept the finish command "
                    "(it refused it or did not answer)"
                    + ("; is finish_seal right for this device?" if self._finish_seal_given else ""),
                    _abi.MCU_FINISH_STATUS_FAILED: "the device did not answer the status query",
                }
                message = (
                    f"finishing the update failed: {reasons.get(value, why)}. "
                    "The application is written but not sealed; run flash again."
                )
            return FinishError(message, code=code, device_changed=True)
        return RebootError(
            "the device did not acknowledge the restart. The update is complete; "
            "power-cycle the device to start the new firmware.",
            code=code,
            device_changed=True,
        )

    def _verify_failure(self, last: _abi.Progress, value: int, where: str, gone: bool, why: str) -> str:
        port = self._port
        if last.ending == _abi.MCU_ENDING_START_CHECK_FAILED:
            return "the library found no application part to verify."
        if gone:
            return (
                f"reading {where} back failed: {_gone_text(port)}. "
                "The application may be incomplete: reconnect the device and run flash again."
            )
        if last.proving:
            unproven = (
                "the write could not be proven: replies went astray during the writes, so the device's "
                "acknowledgements do not show which blocks it stored, and "
            )
            if value == _abi.MCU_CHECK_MISMATCH:
                retries = self._retries
                return (
                    f"{unproven}{where} still differs from the image after it was written again {retries} "
                    f"{'time' if retries == 1 else 'times'}. The application is incomplete: check the cable "
                    "and run flash again."
                )
            if value == _abi.MCU_CHECK_READ_FAILED:
                return (
                    f"{unproven}reading {where} back got no valid answer. The application may be incomplete: "
                    "check the cable and run flash again."
                )
        if value == _abi.MCU_CHECK_MISMATCH:
            return (
                f"verify failed: the device's flash does not match the image in {where}. Run flash again; if it "
                "persists the flash may be worn or the image damaged."
            )
        if value == _abi.MCU_CHECK_READ_FAILED:
            return (
                f"verify failed: reading {where} back got no valid answer (none came, or only replies that went "
                "astray). Check the cable and run flash again."
            )
        return f"verify failed at {where}: {why}."



_find_lock = threading.Lock()


def find_devices(pattern: str = "auto", *, identify: bool = True) -> list[Port]:
    """The ports with a device of the family behind them, in name order.

    `pattern` is ``auto`` (every USB serial port), ``auto:GLOB`` (the ports
    matching GLOB; on-board ports are asked only when a pattern names them) or
    one port's name. All are asked at once: the search takes as long as one
    identification, about 2.5 s when some port stays silent. With `identify`
    each device found is then asked for its identification text and serial
    number (all at once); without it those are empty.
    """
    lib = _abi.library()
    capacity = 64 * 1024
    with _find_lock:  # the search runs on the library's default session
        while True:
            names = ctypes.create_string_buffer(capacity)
            count = ctypes.c_uint32()
            result = lib.MCU_Update_FindDevices(pattern.encode("utf-8"), names, capacity, ctypes.byref(count))
            if result != _abi.MCU_EXT_TOO_SMALL:
                break
            capacity *= 4
    if result != _abi.MCU_EXT_OK:
        code = Code(_abi.MCU_OP_SESSION, result)
        if result == _abi.MCU_EXT_BAD_PORT_NAME:
            raise ConnectError(f'cannot use the port name "{pattern}": {code.text}.', code=code)
        raise ConnectError(f"looking for devices on {pattern} failed: {code.text}.", code=code)
    paths = [name.decode("utf-8", errors="replace") for name in names.raw.split(b"\0")[: count.value]]
    if not identify or not paths:
        return [Port(path, "", "") for path in paths]

    def ask(path: str) -> Port:
        try:
            with Session(path, retries=0) as session:
                return Port(path, session.info.id_text, session.info.serial)
        except Error:
            return Port(path, "", "")  # it answered the search; it may have gone since

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(16, len(paths))) as pool:
        return list(pool.map(ask, paths))
