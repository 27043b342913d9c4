"""The ctypes declarations against include/VRLKESHCtrl.h: the same exports,
in name, argument count and every type."""

from __future__ import annotations

import ctypes
import re

import vrlkesh
from vrlkesh import _lib

from conftest import SOURCE

HEADER = SOURCE / "include" / "VRLKESHCtrl.h"
_SCALARS = {
    ctypes.c_uint32: "uint32_t",
    ctypes.c_int32: "int32_t",
    ctypes.c_uint16: "uint16_t",
    ctypes.c_char: "char",
    _lib.VRLFindData: "VRLFindData",
    _lib.VRLFileTime: "VRLFileTime",
}


def header_declarations(text: str) -> dict[str, tuple[str, list[str]]]:
    """name -> (result type, parameter types) of every VRL_API function."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    out = {}
    for m in re.finditer(r"VRL_API\s+(\w+)\s+(?:VRL_CALL\s+)?(\w+)\s*\(([^)]*)\)\s*;", text):
        result, name, params = m.groups()
        types = []
        for p in params.split(","):
            p = " ".join(p.split())
            if p in ("", "void"):
                continue
            p = re.sub(r"\s*\*\s*", "*", p)
            p = re.sub(r"[ *](\w+)$", lambda g: "*" if g.group(0).startswith("*") else "", p)
            types.append(p.replace("*", " *").replace("  ", " ").strip().replace(" *", "*"))
        out[name] = (result, types)
    return out


def c_spelling(t: object, top: bool = True) -> str:
    """How the header spells a ctypes type (a top-level c_char_p is an input text)."""
    if t is ctypes.c_char_p:
        return "const char*" if top else "char*"
    if t in _SCALARS:
        return _SCALARS[t]  # type: ignore[index]
    if isinstance(t, type) and issubclass(t, ctypes._Pointer):
        return c_spelling(t._type_, top=False) + "*"
    raise AssertionError(f"no C spelling for {t!r}")


def test_parser_reads_the_header_as_written():
    decls = header_declarations(HEADER.read_text())
    assert decls["VRLGetKESHStatusAndKeyCode"] == (
        "VRLRESULT",
        ["const char*", "const char*", "const char*", "uint32_t", "uint32_t", "uint16_t*", "uint16_t*"],
    )
    assert decls["VRLGetKeshInf"] == ("VRLRESULT", ["char***"])
    assert decls["VRLCheckKESHMngStatus"] == ("VRLRESULT", [])


def test_every_export_is_declared_as_the_header_declares_it():
    decls = header_declarations(HEADER.read_text())
    assert len(decls) == 35
    assert list(_lib.EXPORTS) == list(decls), "names or order differ"
    for name, (restype, argtypes) in _lib.EXPORTS.items():
        result, params = decls[name]
        assert result == "VRLRESULT" and restype is ctypes.c_uint32, name
        assert len(argtypes) == len(params), f"{name}: {len(argtypes)} arguments, header {len(params)}"
        ours = [c_spelling(t) for t in argtypes]
        # An output text buffer is "char *" in the header and POINTER(c_char) here.
        assert ours == params, f"{name}: {ours} != {params}"


def test_record_layouts_match_the_header():
    text = re.sub(r"/\*.*?\*/", " ", HEADER.read_text(), flags=re.S)
    body = re.search(r"typedef struct VRLFindData \{(.*?)\} VRLFindData;", text, re.S).group(1)
    fields = re.findall(r"(\w+)(?:\[(\d+)\])?\s*[,;]", body)
    assert [f for f, _ in fields] == [f for f, _ in _lib.VRLFindData._fields_]
    assert ctypes.sizeof(_lib.VRLFindData) == 4 + 3 * 8 + 4 * 4 + 260 + 14 + 2  # padded to 4
    assert _lib.VRLFindData.cFileName.offset == 44
    assert ctypes.sizeof(_lib.VRLFileTime) == 8


def test_the_loaded_library_has_every_export():
    lib = vrlkesh.default_library()
    assert lib.missing == []
    assert vrlkesh.SONAME == "libVRLKESHCtrl.so.1"
