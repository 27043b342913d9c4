"""Exceptions for failed calls.

Every failure of an export raises ``KeshError`` or one of its subclasses,
chosen by the kind of failure, so that a script can catch what it expects
(``pytest.raises(vrlkesh.NotDeliveredError)``; retry on ``NoConnectionError``
only) and still read the exact code. The message says what happened in plain
words first, then (for a call that changes the station) the management
status the station was left in, read back after the failure as keshctl does,
then the code's name; the library's own text is on ``error_text``.
"""

from __future__ import annotations

import re
from typing import Any, Sequence

from .codes import STATION_RESULTS, EXPORT_FAMILY, StationResult, describe, station_result
from .status import describe_status


class KeshError(Exception):
    """An export returned a result code other than 0.

    ``code`` is the result code and ``function`` the export that failed.
    ``name`` and ``meaning`` are its row of the result-code table, or of the
    table of the station's own results (``station_result``) when the station
    answered with one ("station result 2"), ``None`` for a value neither
    holds. ``what`` says what happened in plain words, ``likely_cause`` what
    most likely made the station refuse (or None). ``status_after`` is the
    management status the station was left in, read back after a failed call
    that changes the station (None when it was not or could not be read;
    ``status_read_back`` tells which). ``error_text`` is the text the library
    recorded for the failure on the calling thread (None when it recorded
    none). ``missing`` lists the local files a check before the call did not
    find (the station was not touched then).
    """

    #: For a listing that failed part-way: the records read before the failure.
    partial: list[Any] | None = None

    def __init__(
        self,
        function: str,
        code: int,
        error_text: str | None = None,
        *,
        what: str | None = None,
        likely_cause: str | None = None,
        station_result: StationResult | None = None,
        status_after: int | None = None,
        status_read_back: bool = False,
        missing: Sequence[str] = (),
    ) -> None:
        self.function = function
        self.code = code
        self.error_text = error_text
        self.station_result = station_result
        self.likely_cause = likely_cause
        self.status_after = status_after
        self.status_read_back = status_read_back or status_after is not None
        self.missing = list(missing)
        row = describe(code, function)
        self.name: str | None
        self.meaning: str | None
        if station_result is not None and (row is None or station_result.value == code):
            self.name, self.meaning = station_result.name, station_result.meaning
        else:
            self.name, self.meaning = (row.name, row.meaning) if row else (None, None)
        self.what = what or self.meaning or (
            f"the station answered 0x{code:08x}, a result of its own that the library passes on "
            "as it came" if code != 0xFFFFFFFF else "the call failed before any answer (-1)"
        )
        super().__init__(self._message())

    def _message(self) -> str:
        text = f"{self.function}: {self.what}"
        if self.likely_cause:
            text += f"; likely cause: {self.likely_cause}"
        if self.status_after is not None:
            text += f"; the station was left in {describe_status(self.status_after)}"
        elif self.status_read_back:
            text += "; the station's management status could not be read back"
        if self.name is None:
            text += f"; result 0x{self.code:08x}"
        elif self.name.startswith("station result"):
            text += f"; {self.name}"
        else:
            text += f"; {self.name} (0x{self.code:08x})"
        return text

    def _state(self) -> dict[str, Any]:
        return {
            "what": self.what, "likely_cause": self.likely_cause,
            "station_result": tuple(self.station_result) if self.station_result else None,
            "status_after": self.status_after, "status_read_back": self.status_read_back,
            "missing": tuple(self.missing),
        }

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild, (type(self), self.function, self.code, self.error_text, self._state()))


def _rebuild(
    cls: type[KeshError], function: str, code: int, error_text: str | None, state: dict[str, Any]
) -> KeshError:
    result = state.pop("station_result")
    return cls(function, code, error_text, station_result=StationResult(*result) if result else None,
               **state)


class NoConnectionError(KeshError):
    """The station could not be reached or the channel broke: the management
    socket did not connect or a send/receive failed, the bus handle was lost,
    or a bus driver operation failed. Worth a retry."""


class KeshTimeoutError(KeshError):
    """No answer on the bus within the wait time."""


class NotDeliveredError(KeshError):
    """The bus returned the request as undelivered: nothing answers at that
    domain and station number."""


class InvalidArgumentError(KeshError):
    """The library refused an argument before contacting anything (empty
    name, number outside 1..64, name too long, unsupported kind)."""


class StationError(KeshError):
    """The station answered, and its answer is a failure: a refusal (a
    station result such as "the station program is not running", a refused
    online load or unload, "the UCA is not loaded"), an invalid or failing
    answer, a status that did not take. A retry gets the same answer."""


class LocalFileError(KeshError):
    """A local file or folder could not be found, read, copied or made (also
    found missing by the package before the call, which then touched
    nothing: ``missing``); an operating-system error passed on as
    ``SYSTEM_BASE + n`` too."""


# Each code of the table has one kind; a test checks that none is left out.
KIND_BY_NAME: dict[str, type[KeshError]] = {
    "VRLERR_KESHCTRL_CONNECT": NoConnectionError,
    "VRLERR_KESHCTRL_SOCKET": NoConnectionError,
    "VRLERR_KESHCTRL_REOPEN": NoConnectionError,
    "VRLERR_KESHCTRL_BUSIO": NoConnectionError,  # a refusal of an online load: StationError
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

_BUSIO = 0x20507004
# What the online-load exports log (or record) when the bus, not the station,
# failed them: the driver could not be opened or registered, a request could
# not be written, no answer came.
_BUS_FAILED = (
    "OpenAndIOCtrl() = FALSE",
    "'SendMessage' could not be succeed",
    "'WaitForReceiveMessage' could not be succeed",
)
# The station's answer to a loading entry, as the library logs it (hexadecimal).
_TRETURN = re.compile(r"hdr\.tReturn = ([0-9A-Fa-f]+)\b")


def error_class(code: int, export: str | None = None) -> type[KeshError]:
    """The exception class for ``export`` having returned ``code``, when
    nothing else is known about the failure."""
    row = describe(code, export)
    if row is not None:
        if row.value == _BUSIO and export is not None and EXPORT_FAMILY.get(export) == "ONLINE_LOAD":
            # The online-load exports return it for a refusal by the station
            # too; without the log to tell, a refusal is the likelier (and a
            # retry of a refusal would loop).
            return StationError
        if row.name in KIND_BY_NAME:
            return KIND_BY_NAME[row.name]
        if row.name.startswith("VRLERR_KESHCTRL_SYSTEM+"):
            return LocalFileError
        return KeshError
    if code == 0xFFFFFFFF:
        return KeshError  # -1: failed before any answer, or a listing that could not start
    return StationError


def _online_answer(lines: Sequence[str]) -> int | None:
    for line in lines:
        m = _TRETURN.search(line)
        if m:
            v = int(m.group(1), 16) & 0xFFFF
            return v - 0x10000 if v & 0x8000 else v
    return None


def make_error(
    export: str, code: int, error_text: str | None, log_lines: Sequence[str] | None = None, **extra: Any
) -> KeshError:
    """The exception for ``export`` having returned ``code``: its kind and its
    words, from the code, the export's family, the library's error text and
    the lines the library logged for the call on this thread (``log_lines``,
    None when they are not known)."""
    cls = error_class(code, export)
    result = station_result(export, code)
    if code == _BUSIO and EXPORT_FAMILY.get(export) == "ONLINE_LOAD":
        unload = "UnLoad" in export
        action = "unload" if unload else "online load"
        evidence = list(log_lines or ()) + ([error_text] if error_text else [])
        answer = _online_answer(evidence)
        if answer is not None:
            result = next(
                (r for r in STATION_RESULTS if r.family == "ONLINE_LOAD" and r.value == answer), None
            )
            extra.setdefault("what", f"the station refused the {action} with its answer {answer}")
            extra.setdefault("likely_cause", result.meaning if result else None)
            cls = StationError
        elif any(sign in line for line in evidence for sign in _BUS_FAILED):
            cls = NoConnectionError
            extra.setdefault("what", f"the bus failed during the {action}: the bus driver could not "
                             "be opened or written, or no answer came")
        else:
            extra.setdefault("what", f"the station refused the {action}, or the bus failed")
            if unload:
                extra.setdefault("likely_cause", "the UCA is not loaded")
    return cls(export, code, error_text, station_result=result, **extra)
