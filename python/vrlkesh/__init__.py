"""vrlkesh: the KESH control library from Python.

``Station`` runs the exports of ``libVRLKESHCtrl.so.1`` against a station::

    import vrlkesh
    fcs = vrlkesh.Station.from_plant("FCS0101")
    if fcs.status() == vrlkesh.MngStatus.MONITORING:
        fcs.online_load("MYUCA", "./MYUCA")

Failures raise ``KeshError`` (subclasses by kind) that say what happened,
the management status a changing call left the station in, the result code
with its name and meaning and the library's error text. ``Plant`` runs the
read calls of every station of a plant at once. The pytest plugin of the
package (``vrlkesh.pytest_plugin``) runs keshsim behind a test.
"""

from __future__ import annotations

from . import codes
from ._lib import EXPORTS, SONAME, Library, MissingExportError, default_library, load_library
from .checks import EmptyFileWarning
from .codes import ResultCode, StationResult
from .errors import (
    InvalidArgumentError,
    KeshError,
    KeshTimeoutError,
    LocalFileError,
    NoConnectionError,
    NotDeliveredError,
    StationError,
    error_class,
)
from .plant import (
    PlantError,
    PlantStation,
    UnknownStationError,
    find_station,
    load_plant,
    nearest_names,
    parse_plant,
)
from .station import (
    ACCESS_COUNT,
    ERROR_LOG,
    AccessCount,
    Column,
    CustomInfo,
    CustomProgramFile,
    ErrorLogEntry,
    InfoKind,
    StateAndKeyCode,
    Station,
    StatusWord,
    check_status,
    copy_tree,
    custom_program_info,
    error_details,
    find_custom_program,
    info_columns,
    info_kinds,
    install_custom_program,
    make_directory,
)
from .status import MngStatus, state_of, state_words, status_words
from .text import KeshText
from .whole_plant import Plant, PlantReading

__version__ = "1.0.0"

__all__ = [
    "ACCESS_COUNT", "ERROR_LOG", "EXPORTS", "SONAME",
    "AccessCount", "Column", "CustomInfo", "CustomProgramFile", "EmptyFileWarning",
    "ErrorLogEntry", "InfoKind", "InvalidArgumentError", "KeshError", "KeshText",
    "KeshTimeoutError", "Library", "LocalFileError", "MissingExportError", "MngStatus",
    "NoConnectionError", "NotDeliveredError", "Plant", "PlantError", "PlantReading",
    "PlantStation", "ResultCode", "StateAndKeyCode", "Station", "StationError", "StationResult",
    "StatusWord", "UnknownStationError", "check_status", "codes", "copy_tree",
    "custom_program_info", "default_library", "error_class", "error_details",
    "find_custom_program", "find_station", "info_columns", "info_kinds", "install_custom_program",
    "load_library", "load_plant", "make_directory", "nearest_names", "parse_plant", "state_of",
    "state_words", "status_words",
]
