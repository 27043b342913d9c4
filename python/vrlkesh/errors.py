"""Exceptions for failed calls.

Every failure of an export raises ``KeshError`` or one of its subclasses,
chosen by the kind of failure, so that a test can catch what it expects
(``pytest.raises(vrlkesh.NotDeliveredError)``) and still read the exact code.
"""

from __future__ import annotations

from typing import Any

from .codes import describe


class KeshError(Exception):
    """An export returned a result code other than 0.

    ``code`` is the result code, ``name`` and ``meaning`` its row of the
    result-code table (``None`` for a value the table does not hold, such as
    a station's own result), ``function`` the export that failed and
    ``error_text`` the text the library recorded for the failure on the
    calling thread (``None`` when it recorded none).
    """

    #: For a listing that failed part-way: the records read before the failure.
    partial: list[Any] | None = None

    def __init__(self, function: str, code: int, error_text: str | None = None) -> None:
        self.function = function
        self.code = code
        row = describe(code, function)
        self.name: str | None = row.name if row else None
        self.meaning: str | None = row.meaning if row else None
        self.error_text = error_text
        super().__init__(self._message())

    def _message(self) -> str:
        text = f"{self.function} failed: 0x{self.code:08x}"
        if self.name:
            text += f" {self.name}: {self.meaning}"
        if self.error_text:
            text += f" (library: {self.error_text})"
        return text

    def __reduce__(self) -> tuple[type, tuple[str, int, str | None]]:
        return (type(self), (self.function, self.code, self.error_text))


class NoConnectionError(KeshError):
    """The station could not be reached or the channel broke: the management
    socket did not connect or a send/receive failed, the bus handle was lost,
    or a bus driver operation failed."""


class KeshTimeoutError(KeshError):
    """No answer on the bus within the wait time."""


class NotDeliveredError(KeshError):
    """The bus returned the request as undelivered: nothing answers at that
    domain and station number."""


class InvalidArgumentError(KeshError):
    """The library refused an argument before contacting anything (empty
    name, number outside 1..64, name too long, unsupported kind)."""


class StationError(KeshError):
    """The station answered, and its answer is a failure: an invalid or
    failing answer, a refused online load, a status that did not take, or a
    station's own result code passed on as it came."""


class LocalFileError(KeshError):
    """A local file or folder could not be found, read, copied or made; an
    operating-system error passed on as ``SYSTEM_BASE + n`` too."""


# Each code of the table has one kind; a test checks that none is left out.
KIND_BY_NAME: dict[str, type[KeshError]] = {
    "VRLERR_KESHCTRL_CONNECT": NoConnectionError,
    "VRLERR_KESHCTRL_SOCKET": NoConnectionError,
    "VRLERR_KESHCTRL_REOPEN": NoConnectionError,
    "VRLERR_KESHCTRL_BUSIO": NoConnectionError,
    "VRLERR_KESHCTRL_NODEST": NotDeliveredError,
    "VRLERR_KESHCTRL_TIMEOUT": KeshTimeoutError,
    "VRLERR_KESHCTRL_INVALIDANSWER": StationError,
    "VRLERR_KESHCTRL_ISCOMMONFILE": StationError,
    "VRLERR_KESHCTRL_KESHONLD": StationError,
    "VRLERR_KESHCTRL_STATUSMISMATCH": StationError,
    "VRLERR_KESHCTRL_SENDDB": NoConnectionError,
    "VRLERR_KESHCTRL_FILE": LocalFileError,
    "VRLERR_KESHCTRL_NOMEMORY": LocalFileError,
    "VRLERR_KESHCTRL_FILEBUSY": LocalFileError,
    "VRLERR_KESHCTRL_ACCESSDENIED": LocalFileError,
    "VRLERR_KESHCTRL_COPYFAILED": LocalFileError,
    "VRLERR_KESHCTRL_NOTFOUND": LocalFileError,
    "VRLERR_KESHCTRL_NAMETOOLONG": InvalidArgumentError,
    "VRLERR_COMMON_NOTSUPPORTED": InvalidArgumentError,
    "VRLERR_COMMON_INVALIDPARAM": InvalidArgumentError,
    "VRLERR_COMMON_INVALIDPROJECT": InvalidArgumentError,
    "VRLERR_COMMON_INVALIDSTATION": InvalidArgumentError,
    "VRLERR_COMMON_INVALIDNUMBER": InvalidArgumentError,
    # Reading past the last record is how a listing ends; the package never
    # raises it from a listing, only from a lone call that meets it.
    "VRLERR_COMMON_NOMOREDATA": KeshError,
}


def error_class(code: int, export: str | None = None) -> type[KeshError]:
    """The exception class for ``export`` having returned ``code``."""
    row = describe(code, export)
    if row is not None:
        if row.name in KIND_BY_NAME:
            return KIND_BY_NAME[row.name]
        if row.name.startswith("VRLERR_KESHCTRL_SYSTEM+"):
            return LocalFileError
        return KeshError
    if code == 0xFFFFFFFF:
        return KeshError  # -1: failed before any answer, or a listing that could not start
    return StationError
