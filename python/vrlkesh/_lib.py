"""The shared library and the declarations of its 35 exports.

Every export is declared here with its result and argument types, exactly as
``VRLKESHCtrl.h`` writes them (the tests compare the two). ctypes releases the
interpreter lock for the length of each call, so threads run exports in
parallel.
"""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import POINTER, c_char, c_char_p, c_int32, c_uint16, c_uint32
from typing import Any

from .errors import KeshError, make_error
from .text import KeshText, field_bytes

#: The name the library is loaded by when nothing else is given.
SONAME = "libVRLKESHCtrl.so.1"
#: Environment variable naming the library file (a build tree, say).
LIBRARY_ENV = "VRLKESH_LIBRARY"


class VRLFileTime(ctypes.Structure):
    """100-nanosecond intervals since 1601-01-01 UTC, low half first."""

    _fields_ = [("dwLowDateTime", c_uint32), ("dwHighDateTime", c_uint32)]


class VRLFindData(ctypes.Structure):
    """The directory-search record (the Windows layout)."""

    _fields_ = [
        ("dwFileAttributes", c_uint32),
        ("ftCreationTime", VRLFileTime),
        ("ftLastAccessTime", VRLFileTime),
        ("ftLastWriteTime", VRLFileTime),
        ("nFileSizeHigh", c_uint32),
        ("nFileSizeLow", c_uint32),
        ("dwReserved0", c_uint32),
        ("dwReserved1", c_uint32),
        ("cFileName", c_char * 260),
        ("cAlternateFileName", c_char * 14),
    ]


VRLRESULT = c_uint32
_S = c_char_p  # const char *: an input text
_OUT_TEXT = POINTER(c_char)  # char *: a buffer the export fills
_STATION = [_S, _S, _S, c_uint32, c_uint32]  # project, station, ip, domain, number

#: name -> (result type, argument types), in the header's order.
EXPORTS: dict[str, tuple[Any, list[Any]]] = {
    "VRLStartKESH": (VRLRESULT, _STATION),
    "VRLAsyncStartKESH": (VRLRESULT, _STATION),
    "VRLStopKESH": (VRLRESULT, _STATION),
    "VRLAsyncStopKESH": (VRLRESULT, _STATION),
    "VRLStartKESHbySocket": (VRLRESULT, _STATION),
    "VRLAsyncStartKESHbySocket": (VRLRESULT, _STATION),
    "VRLStopKESHbySocket": (VRLRESULT, _STATION),
    "VRLAsyncStopKESHbySocket": (VRLRESULT, _STATION),
    "VRLGetKESHMngStatus": (VRLRESULT, _STATION + [POINTER(c_uint16)]),
    "VRLGetKESHMngStatus1": (VRLRESULT, _STATION + [POINTER(c_uint32)]),
    "VRLGetKESHStatus": (VRLRESULT, _STATION + [POINTER(c_uint16)]),
    "VRLGetKESHStatusAndKeyCode": (VRLRESULT, _STATION + [POINTER(c_uint16), POINTER(c_uint16)]),
    "VRLCheckKESHMngStatus": (VRLRESULT, []),
    "VRLKESHSetKESHMngStatus": (VRLRESULT, [_S, c_uint32]),
    "VRLKESHSendUCA": (VRLRESULT, [_S, _S, _S, _S, _S, c_uint32, c_uint32]),
    "VRLKESHSendDB": (VRLRESULT, [_S, _S, _S, _S, c_uint32, c_uint32]),
    "VRLKESHSendSystem": (VRLRESULT, [_S, _S, _S, _S, c_uint32, c_uint32]),
    "VRLKESHDeleteSystemFile": (VRLRESULT, [_S, _S, _S, _S, c_uint32, c_uint32]),
    "VRLKESHCleanDB": (VRLRESULT, _STATION),
    "VRLKESHOnlineLoadUCA": (VRLRESULT, [_S, _S, _S, _S, _S, c_uint32, c_uint32]),
    "VRLKESHOnlineUnLoadUCA": (VRLRESULT, [_S, _S, _S, _S, c_uint32, c_uint32]),
    "VRLKESHSimOnlineLoadUCA": (VRLRESULT, [_S, _S, _S, _S, _S, c_uint32, c_uint32]),
    "VRLKESHSimOnlineUnLoadUCA": (VRLRESULT, [_S, _S, _S, _S, c_uint32, c_uint32]),
    "VRLGetKeshInfOption": (
        VRLRESULT,
        [POINTER(POINTER(c_int32)), POINTER(POINTER(c_char_p)), POINTER(c_int32)],
    ),
    "VRLGetKeshInfFieldTitle": (
        VRLRESULT,
        [c_int32, POINTER(POINTER(c_char_p)), POINTER(POINTER(c_int32)), POINTER(c_int32)],
    ),
    "VRLOpenKeshInf": (VRLRESULT, [c_int32, c_uint16, POINTER(c_int32)]),
    "VRLGetKeshInf": (VRLRESULT, [POINTER(POINTER(c_char_p))]),
    "VRLCloseKeshInf": (VRLRESULT, []),
    "VRLGetKeshErrorLog": (
        VRLRESULT,
        [c_uint16, _S, POINTER(c_int32), POINTER(POINTER(c_char_p))],
    ),
    "VRLGetKeshErrorDetails": (VRLRESULT, [c_uint16, _OUT_TEXT]),
    "CheckCustomProg": (VRLRESULT, [_S, _S, _OUT_TEXT, POINTER(VRLFindData)]),
    "VRLKESHGetCustomInfo": (
        VRLRESULT,
        [_S, _S, _S, _S, _OUT_TEXT, _OUT_TEXT, POINTER(c_uint32), POINTER(VRLFileTime)],
    ),
    "VRLKESHEntryCustom": (VRLRESULT, [_S, _S, _S, _S, _S]),
    "EntryCopy": (VRLRESULT, [_S, _S, _S]),
    "MakeDirectory": (VRLRESULT, [_S, c_int32]),
}


class MissingExportError(NotImplementedError):
    """The loaded library does not define this export (an older build)."""


class Library:
    """``libVRLKESHCtrl.so.1`` loaded into this process.

    ``path`` names the file; without it the environment variable
    ``VRLKESH_LIBRARY`` does, else the library is found by its SONAME as the
    dynamic linker finds it. An export the file lacks raises
    ``MissingExportError`` when called, not when loading.
    """

    def __init__(self, path: str | os.PathLike[str] | None = None) -> None:
        name = os.fspath(path) if path is not None else os.environ.get(LIBRARY_ENV) or SONAME
        self.path = name
        try:
            self._dll = ctypes.CDLL(name)
        except OSError as e:
            raise OSError(
                f"vrlkesh: cannot load {name} ({e}); install the library, or name its file "
                f"with {LIBRARY_ENV} or vrlkesh.load_library(path)"
            ) from e
        self._functions: dict[str, Any] = {}
        self.missing: list[str] = []
        for export, (restype, argtypes) in EXPORTS.items():
            try:
                fn = getattr(self._dll, export)
            except AttributeError:
                self.missing.append(export)
                continue
            fn.restype = restype
            fn.argtypes = argtypes
            self._functions[export] = fn
        # The log service records the last error per thread; it is a
        # dependency of the library, so the lookup finds the very copy the
        # library calls. Older services lack it: texts are then None.
        try:
            last_error = self._dll.VRLGetLastError
            last_error.restype = c_int32
            last_error.argtypes = [POINTER(c_uint32), POINTER(c_uint32), _OUT_TEXT, c_int32]
            self._last_error: Any = last_error
        except AttributeError:
            self._last_error = None
        # Also of the siblings: the log service's folder (for the lines of a
        # failed online load) and the simulator's folder (for its checks).
        self._log_directory: Any = self._sibling("VRLGetLogDirectory", [_OUT_TEXT, c_int32])
        self._sim_top_path: Any = self._sibling(
            "VRLTestGetMQTestTopPathA", [_S, _S, _OUT_TEXT, c_int32]
        )

    def _sibling(self, name: str, argtypes: list[Any]) -> Any:
        try:
            fn = getattr(self._dll, name)
        except AttributeError:
            return None
        fn.restype = c_int32
        fn.argtypes = argtypes
        return fn

    def __repr__(self) -> str:
        return f"vrlkesh.Library({self.path!r})"

    def function(self, export: str) -> Any:
        """The declared ctypes function of ``export``."""
        fn = self._functions.get(export)
        if fn is None:
            if export in EXPORTS:
                raise MissingExportError(f"{self.path} has no export {export}")
            raise KeyError(export)
        return fn

    def call(self, export: str, *args: Any) -> None:
        """Calls ``export``; raises the KeshError subclass of its code when it fails."""
        rc: int = self.function(export)(*args)
        if rc != 0:
            raise self.error(export, rc)

    def call_rc(self, export: str, *args: Any) -> int:
        """Calls ``export`` and returns its result code as it is."""
        rc: int = self.function(export)(*args)
        return rc

    def call_logged(self, export: str, *args: Any) -> None:
        """``call``, and when it fails the lines the library logged for it on
        this thread go into the error's judgement (the online-load exports
        log the station's answer there, and nowhere else)."""
        before = _log_sizes(self.log_directory())
        rc: int = self.function(export)(*args)
        if rc != 0:
            text = self.last_error_text(rc)
            raise make_error(export, rc, text, _new_log_lines(self.log_directory(), before))

    def error(self, export: str, rc: int, **extra: Any) -> KeshError:
        """The exception for ``export`` having returned ``rc`` on this thread
        just now, with the error text the library recorded for it."""
        return make_error(export, rc, self.last_error_text(rc), **extra)

    def log_directory(self) -> str | None:
        """The folder the log service writes to now, or None."""
        if self._log_directory is None:
            return None
        buf = ctypes.create_string_buffer(4096)
        if self._log_directory(buf, len(buf)) != 0:
            return None
        return os.fsdecode(field_bytes(buf.raw)) or None

    def simulator_folder(self, project: bytes, station: bytes) -> bytes | None:
        """The station simulator's top folder of a station, as the library
        finds it (VRLTestGetMQTestTopPathA), or None."""
        if self._sim_top_path is None:
            return None
        buf = ctypes.create_string_buffer(4096)
        if self._sim_top_path(project, station, buf, len(buf)) != 0:
            return None
        return field_bytes(buf.raw)

    def last_error_text(self, rc: int) -> KeshText | None:
        """The text of the last error recorded on this thread, when it is the
        error of code ``rc`` (an older one of another call is not shown)."""
        if self._last_error is None:
            return None
        code = c_uint32()
        module = c_uint32()
        buf = ctypes.create_string_buffer(1024)
        if self._last_error(ctypes.byref(module), ctypes.byref(code), buf, len(buf)) != 0:
            return None
        if code.value != rc:
            return None
        return KeshText(field_bytes(buf.raw))


def _log_sizes(folder: str | None) -> dict[str, int]:
    sizes: dict[str, int] = {}
    if folder is None:
        return sizes
    try:
        with os.scandir(folder) as entries:
            for e in entries:
                if e.name.endswith(".log") and e.is_file():
                    sizes[e.name] = e.stat().st_size
    except OSError:
        pass
    return sizes


def _new_log_lines(folder: str | None, before: dict[str, int]) -> list[str] | None:
    """The lines this thread of this process appended to the log files since
    ``before`` (a line is "date time pid tid text"); None when there is no log."""
    if folder is None:
        return None
    mine = f"{os.getpid()} {threading.get_native_id()} "
    lines: list[str] = []
    for name, size in _log_sizes(folder).items():
        start = before.get(name, 0)
        if size < start:
            start = 0  # rotated meanwhile: the new file holds the lines
        try:
            with open(os.path.join(folder, name), "rb") as f:
                f.seek(start)
                data = f.read(min(size - start, 1 << 20))
        except OSError:
            continue
        for raw in data.split(b"\n"):
            line = raw.decode("cp932", errors="replace")
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[2].startswith(mine):
                lines.append(parts[2][len(mine):])
    return lines


_default: Library | None = None
_default_lock = threading.Lock()


def default_library() -> Library:
    """The library the package uses when a call is given none: loaded on
    first use (``VRLKESH_LIBRARY``, else by SONAME), then kept."""
    global _default
    lib = _default
    if lib is not None:
        return lib
    with _default_lock:
        if _default is None:
            _default = Library()
        return _default


def load_library(path: str | os.PathLike[str] | None = None) -> Library:
    """Loads the library from ``path`` (or as ``Library()`` would) and makes
    it the package's default."""
    global _default
    lib = Library(path)
    with _default_lock:
        _default = lib
    return lib


def current_default() -> Library | None:
    """The default library if one is loaded already, without loading one."""
    with _default_lock:
        return _default
