"""The local checks before an export that changes a station, as keshctl makes
them: the files a call sends are looked for first, because a missing file
found by the library after it switched the station to offline or online load
leaves the station there. A missing file raises ``LocalFileError`` naming
it, and nothing is sent; an empty file is sent as it is, with a warning.
"""

from __future__ import annotations

import os
import stat
import warnings

from .codes import code_value
from .errors import LocalFileError

#: What keshctl adds to a missing simulator UCA folder.
SIM_UCA_NOTE = "the simulator's UCA folder: is keshsim running this station with simulator = true?"


class EmptyFileWarning(UserWarning):
    """A file a call sends is empty (0 bytes); it is sent as it is."""


def find_caseless(folder: bytes, name: bytes) -> bytes:
    """``folder/name`` as the library finds it: the exact name, else the
    entry that matches it without regard to letter case."""
    path = folder + b"/" + name
    try:
        os.stat(path)
        return path
    except OSError:
        pass
    found = b""
    try:
        with os.scandir(folder) as entries:
            for e in entries:
                if e.name.lower() == name.lower():
                    found = folder + b"/" + e.name
    except OSError:
        pass
    return found or path


def release_dll(dll_folder: bytes, program: bytes) -> bytes:
    """``DLLFOLDER/Release/PROGRAM.DLL``, each of the two names found without
    regard to case."""
    return find_caseless(find_caseless(dll_folder, b"Release"), program + b".DLL")


def _is(path: bytes, kind: int) -> bool:
    try:
        return stat.S_IFMT(os.stat(path).st_mode) == kind
    except OSError:
        return False


class Check:
    """The files and folders one call needs."""

    def __init__(self, export: str) -> None:
        self.export = export
        self.missing: list[str] = []
        self.notes: list[str] = []
        self.empty: list[str] = []

    def file(self, path: bytes) -> Check:
        if not _is(path, stat.S_IFREG):
            self.missing.append(os.fsdecode(path))
        elif os.stat(path).st_size == 0:
            self.empty.append(os.fsdecode(path))
        return self

    def folder(self, path: bytes, note: str | None = None) -> Check:
        if not _is(path, stat.S_IFDIR):
            self.missing.append(os.fsdecode(path) + "/")
            if note:
                self.notes.append(note)
        return self

    def done(self) -> None:
        """Raises LocalFileError when anything is missing; warns of empty files."""
        for e in self.empty:
            warnings.warn(f"{e} is empty (0 bytes); it is sent as it is", EmptyFileWarning, stacklevel=3)
        if self.missing:
            notes = "".join(f" ({n})" for n in self.notes)
            raise LocalFileError(
                self.export,
                code_value("VRLERR_KESHCTRL_FILE"),
                what=f"not found: {', '.join(self.missing)}{notes}; nothing was sent and the "
                "station was not touched",
                missing=self.missing,
            )


def check_uca(export: str, dll_folder: bytes, program: bytes, sim_uca: bytes | None = None) -> None:
    """The built UCA DLL (and for a simulator, its UCA folder ``sim_uca``)."""
    c = Check(export).file(release_dll(dll_folder, program))
    if sim_uca is not None:
        c.folder(sim_uca, SIM_UCA_NOTE)
    c.done()


def check_database(export: str, folder: bytes) -> None:
    """The database files SFDATA.L and SFDATA.A."""
    Check(export).file(find_caseless(folder, b"SFDATA.L")).file(find_caseless(folder, b"SFDATA.A")).done()


def check_system(export: str, folder: bytes) -> None:
    """The folder SIM of the system files."""
    Check(export).folder(find_caseless(folder, b"SIM")).done()

