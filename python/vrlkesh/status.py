"""Management statuses of the station program and the simplified states, with
their words, from the one table of them (``include/VRLKESHCtrl_status.def``,
read by keshctl too; the build generates ``_status.py`` from it).
"""

from __future__ import annotations

import enum

from . import _tables
from ._codedef import StatusTable

_TABLE = StatusTable(*_tables.load("_status"))
_BY_CONSTANT = {constant: value for value, constant, _, _ in _TABLE.statuses if constant}
_WORDS = {value: words for value, _, words, _ in _TABLE.statuses}
_STATE_OF = {value: state for value, _, _, state in _TABLE.statuses}
_STATE_WORDS = dict(_TABLE.states)

#: The header's constant behind each member of ``MngStatus``.
CONSTANTS = {
    "SLEEP": "VRLKESHMNG_SLEEP_STATUS",
    "MONITORING": "VRLKESHMNG_MON_STATUS",
    "OFFLINE_LOAD": "VRLKESHMNG_OFFLD_STATUS",
    "ONLINE_LOAD": "VRLKESHMNG_ONLD_STATUS",
}


def _value(member: str) -> int:
    try:
        return _BY_CONSTANT[CONSTANTS[member]]
    except KeyError:
        raise ImportError(f"vrlkesh: the status table has no {CONSTANTS[member]}") from None


class MngStatus(enum.IntEnum):
    """The management statuses that have a constant in ``VRLKESHCtrl.h``;
    their values and words come from the table."""

    SLEEP = _value("SLEEP")
    MONITORING = _value("MONITORING")
    OFFLINE_LOAD = _value("OFFLINE_LOAD")
    ONLINE_LOAD = _value("ONLINE_LOAD")

    @property
    def words(self) -> str:
        """How keshctl names it ("offline load")."""
        return status_words(self)


def status_words(status: int) -> str:
    """How keshctl names a management status: "sleep", "offline load",
    "status 1"; "unnamed" for a value the table does not list."""
    return _WORDS.get(int(status), "unnamed")


def state_of(status: int) -> int | None:
    """The simplified state VRLGetKESHStatus answers for a management status;
    None for a status that has none."""
    return _STATE_OF.get(int(status))


def state_words(state: int) -> str:
    """What a simplified state stands for, as keshctl says it ("in service:
    monitoring or online load"); "unnamed" for another value."""
    return _STATE_WORDS.get(int(state), "unnamed")


def describe_status(status: int) -> str:
    """"management status 7 (offline load)"."""
    return f"management status {int(status)} ({status_words(status)})"
