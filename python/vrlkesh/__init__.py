"""vrlkesh: the KESH control library from Python.

``Station`` runs the exports of ``libVRLKESHCtrl.so.1`` against a station::

    import vrlkesh
    fcs = vrlkesh.Station.from_plant("FCS0101")
    if fcs.status() == vrlkesh.MngStatus.MONITORING:
        fcs.online_load("MYUCA", "./MYUCA")

Failures raise ``KeshError`` (subclasses by kind) with the result code, its
name and meaning and the library's error text. The pytest plugin of the
package (``vrlkesh.pytest_plugin``) runs keshsim behind a test.
"""

from __future__ import annotations

from . import codes
from ._lib import EXPORTS, SONAME, Library, MissingExportError, default_library, load_library
from .codes import ResultCode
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
from .plant import PlantError, PlantStation, find_station, load_plant, parse_plant
from .station import (
    ACCESS_COUNT,
    ERROR_LOG,
    AccessCount,
    Column,
    CustomInfo,
    CustomProgramFile,
    ErrorLogEntry,
    InfoKind,
    MngStatus,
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
from .text import KeshText

__version__ = "1.0.0"

__all__ = [
    "ACCESS_COUNT", "ERROR_LOG", "EXPORTS", "SONAME",
    "AccessCount", "Column", "CustomInfo", "CustomProgramFile", "ErrorLogEntry", "InfoKind",
    "InvalidArgumentError", "KeshError", "KeshText", "KeshTimeoutError", "Library",
    "LocalFileError", "MissingExportError", "MngStatus", "NoConnectionError", "NotDeliveredError",
    "PlantError", "PlantStation", "ResultCode", "StateAndKeyCode", "Station", "StationError",
    "StatusWord", "check_status", "codes", "copy_tree", "custom_program_info", "default_library",
    "error_class", "error_details", "find_custom_program", "find_station", "info_columns",
    "info_kinds", "install_custom_program", "load_library", "load_plant", "make_directory",
    "parse_plant",
]
