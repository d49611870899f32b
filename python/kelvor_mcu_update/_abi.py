"""The library's C interface as ctypes sees it: result codes, structures, prototypes.

Every name here is spelled as in Kelvor_MCU_Update.h and Kelvor_MCU_Update_Ext.h,
and the tests hold each value and each structure's layout to those headers.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable

# Kelvor_MCU_Update.h
MCU_CONNECT_OK = 1
MCU_CONNECT_PORT_FAILED = -1
MCU_CONNECT_THREAD_FAILED = -5
MCU_CONNECT_NO_DEVICE = -11

MCU_LOAD_OK = 1
MCU_LOAD_CANNOT_OPEN = 0
MCU_LOAD_NOTHING_READ = -1
MCU_LOAD_REWIND_FAILED = -2
MCU_LOAD_NO_MEMORY = -3
MCU_LOAD_TOO_LARGE = -4

MCU_ENTER_OK = 1
MCU_ENTER_MODE_QUERY_FAILED = -1
MCU_ENTER_SWITCH_FAILED = -21
MCU_ENTER_ERASE_FAILED = -22
MCU_ENTER_UNLOCK_FAILED = -23
MCU_ENTER_NOT_UPDATE_MODE = -24
MCU_ENTER_STOPPED = -30

MCU_START_OK = 1
MCU_START_NO_APPLICATION = -1

MCU_WRITE_OK = 1
MCU_WRITE_NO_IMAGE = -21
MCU_WRITE_NOTHING_LEFT = -22
MCU_WRITE_FAILED = -23

MCU_PROGRESS_FINISHED = 1
MCU_PROGRESS_RUNNING = 0

MCU_CHECK_OK = 1
MCU_CHECK_NO_IMAGE = -21
MCU_CHECK_NOTHING_LEFT = -22
MCU_CHECK_MISMATCH = -23
MCU_CHECK_IMAGE_RELEASED = -24
MCU_CHECK_READ_FAILED = -25

MCU_FINISH_OK = 1
MCU_FINISH_COMMAND_FAILED = -1
MCU_FINISH_STATUS_FAILED = -2
MCU_FINISH_INFO_BLOCK_FAILED = -3

MCU_REBOOT_OK = 1
MCU_REBOOT_FAILED = 0

# Kelvor_MCU_Update_Ext.h
MCU_EXT_OK = 1
MCU_EXT_NOT_CONNECTED = -1
MCU_EXT_WRITE_FAILED = -2
MCU_EXT_NO_ANSWER = -4
MCU_EXT_BAD_ANSWER = -5
MCU_EXT_NULL_ARGUMENT = -13
MCU_EXT_TOO_SMALL = -14
MCU_EXT_BAD_PORT_NAME = -15

MCU_SESSION_OK = 1
MCU_SESSION_NULL_ARGUMENT = -101
MCU_SESSION_BAD_SETTINGS = -102
MCU_SESSION_BAD_PORT_NAME = -103
MCU_SESSION_BAD_UNLOCK_WORD = -104
MCU_SESSION_BAD_FINISH_SEAL = -105
MCU_SESSION_NO_MEMORY = -106
MCU_SESSION_STOPPED = -107
MCU_SESSION_UPDATE_FAILED = -108

MCU_OP_SESSION = 0
MCU_OP_CONNECT = 1
MCU_OP_LOAD = 2
MCU_OP_ENTER = 3
MCU_OP_START = 4
MCU_OP_WRITE = 5
MCU_OP_CHECK = 6
MCU_OP_FINISH = 7
MCU_OP_REBOOT = 8

MCU_STAGE_ERASE = 1
MCU_STAGE_START_WRITE = 2
MCU_STAGE_WRITE = 3
MCU_STAGE_START_CHECK = 4
MCU_STAGE_CHECK = 5
MCU_STAGE_FINISH = 6

MCU_ENDING_NONE = 0
MCU_ENDING_ENTER_FAILED = 1
MCU_ENDING_START_WRITE_FAILED = 2
MCU_ENDING_WRITE_FAILED = 3
MCU_ENDING_START_CHECK_FAILED = 4
MCU_ENDING_CHECK_FAILED = 5
MCU_ENDING_FINISH_FAILED = 6
MCU_ENDING_INFO_BLOCK_DIFFERS = 7
MCU_ENDING_INFO_BLOCK_UNPROVEN = 8
MCU_ENDING_REBOOT_FAILED = 9
MCU_ENDING_SUCCEEDED = 10

# Which operation (MCU_OP_*) each family of result names belongs to; the
# results of the session-level calls (MCU_SESSION_*) and the extension's
# queries (MCU_EXT_*) share MCU_OP_SESSION, as MCU_Session_ResultText has it.
RESULT_FAMILIES: dict[str, int] = {
    "MCU_SESSION_": MCU_OP_SESSION,
    "MCU_EXT_": MCU_OP_SESSION,
    "MCU_CONNECT_": MCU_OP_CONNECT,
    "MCU_LOAD_": MCU_OP_LOAD,
    "MCU_ENTER_": MCU_OP_ENTER,
    "MCU_START_": MCU_OP_START,
    "MCU_WRITE_": MCU_OP_WRITE,
    "MCU_CHECK_": MCU_OP_CHECK,
    "MCU_FINISH_": MCU_OP_FINISH,
    "MCU_REBOOT_": MCU_OP_REBOOT,
}


def _result_names() -> dict[int, dict[int, str]]:
    names: dict[int, dict[int, str]] = {}
    constants = [(name, value) for name, value in globals().items() if isinstance(value, int)]
    # In the families' order: MCU_SESSION_OK and MCU_EXT_OK are both 1, and the session's name wins.
    for prefix, operation in RESULT_FAMILIES.items():
        for name, value in constants:
            if name.startswith(prefix):
                names.setdefault(operation, {}).setdefault(value, name)
    return names


RESULT_NAMES: dict[int, dict[int, str]] = _result_names()


class DeviceInfo(ctypes.Structure):
    """MCU_Update_DeviceInfo."""

    _fields_ = [
        ("text_a", ctypes.c_char * 9),
        ("text_b", ctypes.c_char * 9),
        ("text_c", ctypes.c_char * 17),
        ("text_d", ctypes.c_char * 17),
        ("text_e", ctypes.c_char * 17),
        ("byte_e", ctypes.c_uint8),
        ("value_1", ctypes.c_uint32),
        ("value_2", ctypes.c_uint32),
        ("value_3", ctypes.c_uint32),
        ("value_4", ctypes.c_uint32),
    ]


class LineCounters(ctypes.Structure):
    """MCU_Update_LineCounters."""

    _fields_ = [("stray_replies", ctypes.c_uint32), ("time_outs", ctypes.c_uint32)]


class Identity(ctypes.Structure):
    """MCU_Session_Identity."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("port", ctypes.c_char * 260),
        ("id_text", ctypes.c_char * 17),
        ("mode", ctypes.c_int32),
        ("info", DeviceInfo),
    ]


class Progress(ctypes.Structure):
    """MCU_Session_Progress."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("stage", ctypes.c_int32),
        ("result", ctypes.c_int32),
        ("percent", ctypes.c_int32),
        ("done", ctypes.c_uint32),
        ("total", ctypes.c_uint32),
        ("retry", ctypes.c_int32),
        ("rewrote", ctypes.c_int32),
        ("rewrite", ctypes.c_int32),
        ("proving", ctypes.c_int32),
        ("ending", ctypes.c_int32),
    ]


class Proof(ctypes.Structure):
    """MCU_Session_Proof."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("proving", ctypes.c_int32),
        ("verified", ctypes.c_int32),
        ("info_block_read_back", ctypes.c_int32),
        ("stray_replies", ctypes.c_uint32),
        ("time_outs", ctypes.c_uint32),
        ("retries", ctypes.c_int32),
    ]


# MCU_UPDATE_CALL is __cdecl on Windows and the default elsewhere: CFUNCTYPE on both.
ProgressCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Progress))


class Settings(ctypes.Structure):
    """MCU_Session_Settings."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("port", ctypes.c_char_p),
        ("unlock_word", ctypes.c_char_p),
        ("finish_seal", ctypes.c_char_p),
        ("trace", ctypes.c_char_p),
        ("trace_max", ctypes.c_uint64),
        ("retries", ctypes.c_int32),
        ("progress", ProgressCallback),
        ("progress_context", ctypes.c_void_p),
    ]


STRUCTURES: dict[str, type[ctypes.Structure]] = {
    "MCU_Update_DeviceInfo": DeviceInfo,
    "MCU_Update_LineCounters": LineCounters,
    "MCU_Session_Identity": Identity,
    "MCU_Session_Progress": Progress,
    "MCU_Session_Proof": Proof,
    "MCU_Session_Settings": Settings,
}

_p = ctypes.c_void_p  # MCU_Session*: opaque
_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_buf = ctypes.c_char_p

# name: (result type, argument types)
PROTOTYPES: dict[str, tuple[Any, list[Any]]] = {
    "MCU_Update_Get_DLL_Version": (None, [ctypes.POINTER(_i32), ctypes.POINTER(_i32)]),
    "MCU_Update_FindDevices": (_i32, [_buf, ctypes.c_void_p, _u32, ctypes.POINTER(_u32)]),
    "MCU_Session_Create": (_i32, [ctypes.POINTER(Settings), ctypes.POINTER(_p)]),
    "MCU_Session_Destroy": (None, [_p]),
    "MCU_Session_ResultText": (ctypes.c_char_p, [_i32, _i32]),
    "MCU_Session_Connect": (_i32, [_p]),
    "MCU_Session_Disconnect": (None, [_p]),
    "MCU_Session_Identify": (_i32, [_p, ctypes.POINTER(Identity)]),
    "MCU_Session_GetPortName": (_i32, [_p, ctypes.c_void_p, _u32]),
    "MCU_Session_GetForeignIdText": (_i32, [_p, ctypes.c_void_p, _u32]),
    "MCU_Session_GetIdText": (_i32, [_p, ctypes.c_void_p, _u32]),
    "MCU_Session_GetMode": (_i32, [_p, ctypes.POINTER(_i32)]),
    "MCU_Session_GetDeviceInfo": (_i32, [_p, ctypes.POINTER(DeviceInfo), _u32]),
    "MCU_Session_LoadImage": (_i32, [_p, ctypes.c_void_p, _u32, ctypes.c_void_p, _u32]),
    "MCU_Session_GetLineCounters": (_i32, [_p, ctypes.POINTER(LineCounters), _u32]),
    "MCU_Session_GetTraceProblem": (_i32, [_p, ctypes.c_void_p, _u32]),
    "MCU_Session_RequestStop": (None, [_p]),
    "MCU_Session_ClearStop": (None, [_p]),
    "MCU_Session_Update": (_i32, [_p, _i32, ctypes.POINTER(Proof)]),
}

LIBRARY_VARIABLE = "KELVOR_MCU_LIBRARY"
PACKAGE_DIR = Path(__file__).resolve().parent


def _library_names() -> tuple[list[str], str]:
    """The file names of the library next to the package, and its system name."""
    if sys.platform == "win32":
        return ["Kelvor_MCU_Update.dll"], "Kelvor_MCU_Update.dll"
    if sys.platform == "darwin":
        return ["libKelvor_MCU_Update.1.dylib", "libKelvor_MCU_Update.dylib"], "libKelvor_MCU_Update.1.dylib"
    return ["libKelvor_MCU_Update.so.1", "libKelvor_MCU_Update.so"], "libKelvor_MCU_Update.so.1"


def _system_candidates(system: str) -> list[str]:
    """The system's library. On Windows, Python (3.8 on) loads a bare DLL name
    from its own and the system's folders but not from the PATH, where an
    unpacked toolkit is put: the first PATH folder holding the DLL comes first."""
    if sys.platform != "win32":
        return [system]
    on_path = [str(Path(folder) / system) for folder in os.environ.get("PATH", "").split(os.pathsep) if folder]
    return [path for path in on_path if os.path.isfile(path)][:1] + [system]


def candidates() -> list[str]:
    """Where the library is looked for, in order: next to the package (a wheel
    bundles it in its lib/), then the system's loader path, then KELVOR_MCU_LIBRARY."""
    bundled, system = _library_names()
    found = [
        str(folder / name) for folder in (PACKAGE_DIR / "lib", PACKAGE_DIR) for name in bundled
        if (folder / name).is_file()
    ]
    found += _system_candidates(system)
    variable = os.environ.get(LIBRARY_VARIABLE, "")
    if variable:
        found.append(variable)
    return found


class LibraryNotFound(OSError):
    """No usable library: none was found, or none had the session exports."""


class Library:
    """The loaded library with its prototypes set, and the file it came from."""

    def __init__(self, handle: ctypes.CDLL, path: str) -> None:
        self.handle = handle
        self.path = path
        for name, (restype, argtypes) in PROTOTYPES.items():
            function = getattr(handle, name)
            function.restype = restype
            function.argtypes = argtypes

    def __getattr__(self, name: str) -> Callable[..., Any]:
        function: Callable[..., Any] = getattr(self.handle, name)
        return function


_loaded: Library | None = None
_load_lock = threading.Lock()


def library() -> Library:
    """The library, loaded on first use: importing the package needs none."""
    global _loaded
    with _load_lock:
        if _loaded is not None:
            return _loaded
        problems = []
        for candidate in candidates():
            try:
                # CDLL: the GIL is released during every call.
                handle = ctypes.CDLL(candidate)
            except OSError as error:
                problems.append(f"{candidate}: {error}")
                continue
            missing = [name for name in PROTOTYPES if not hasattr(handle, name)]
            if missing:
                # An older library (without sessions) is passed over for a newer one.
                problems.append(f"{candidate}: lacks {', '.join(missing[:3])}")
                continue
            path = candidate if os.path.isabs(candidate) else _resolved(handle, candidate)
            _loaded = Library(handle, path)
            return _loaded
        raise LibraryNotFound(
            "the Kelvor MCU Update library was not found (install the wheel, or the Debian package "
            f"libkelvor-mcu-update1, or name the file in {LIBRARY_VARIABLE}): " + "; ".join(problems)
        )


def _resolved(handle: ctypes.CDLL, name: str) -> str:
    """The file the loader chose for `name`: Windows says it of the module,
    Linux in the process's map."""
    if sys.platform == "win32":
        buffer = ctypes.create_unicode_buffer(32768)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.GetModuleFileNameW.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint32]
        kernel32.GetModuleFileNameW.restype = ctypes.c_uint32
        length = kernel32.GetModuleFileNameW(handle._handle, buffer, len(buffer))
        return buffer.value if length else name
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                fields = line.split()
                if len(fields) >= 6 and os.path.basename(fields[5]).startswith(name.split(".so")[0] + ".so"):
                    return fields[5]
    except OSError:
        pass
    return name
