#!/usr/bin/env python3
"""Cross-checks the version texts of every fixture DLL against pefile.

usage: pefile_crosscheck.py PE_VERSION_DUMP DLL_FOLDER
Exit 0 when every DLL agrees, 1 on a difference, 77 (skipped) when the
python3-pefile module is not installed; 1 then too when VRL_REQUIRE_PEFILE=1
(./run installs the module, so there a missing one is a fault of the set-up).
"""
import glob
import os
import subprocess
import sys

try:
    import pefile
except ImportError:
    if os.environ.get("VRL_REQUIRE_PEFILE") == "1":
        print("python3-pefile is not installed, and VRL_REQUIRE_PEFILE=1 asks for it")
        sys.exit(1)
    print("python3-pefile is not installed: skipped")
    sys.exit(77)


def cut_cp932(text, limit):
    """Code page 932 bytes of text, cut before the first character that does
    not fit whole; characters without a code page 932 form become '?'."""
    out = b""
    for ch in text:
        if ch == "\0":
            break
        try:
            b = ch.encode("cp932")
        except UnicodeEncodeError:
            b = b"?"
        if len(out) + len(b) > limit:
            break
        out += b
    return out


def expected(path):
    pe = pefile.PE(path)
    has_version = bool(getattr(pe, "VS_VERSIONINFO", None))
    values = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for entry in info:
            if getattr(entry, "Key", b"") != b"StringFileInfo":
                continue
            for table in entry.StringTable:
                if table.LangID.upper() != b"000004B0" or values:
                    continue
                for key, value in table.entries.items():
                    k = key.decode("utf-8").lower()
                    if k not in values:
                        values[k] = value.decode("utf-8")
    version = cut_cp932(values.get("productversion", ""), 15)
    comments = cut_cp932(values.get("comments", ""), 79)
    return has_version, version, comments


def main():
    dump, folder = sys.argv[1], sys.argv[2]
    dlls = sorted(glob.glob(os.path.join(folder, "*.dll")))
    if not dlls:
        print("no fixture DLLs in", folder)
        return 1
    lines = subprocess.run([dump] + dlls, check=True, capture_output=True,
                           text=True).stdout.splitlines()
    failures = 0
    for dll, line in zip(dlls, lines):
        _, found, version, comments = line.rsplit(" ", 3)
        got = (found == "1",
               b"" if version == "-" else bytes.fromhex(version),
               b"" if comments == "-" else bytes.fromhex(comments))
        want = expected(dll)
        status = "ok" if got == want else "DIFFERS"
        if got != want:
            failures += 1
        print(f"{status:8} {os.path.basename(dll)}: ours {got} pefile {want}")
    if len(lines) != len(dlls):
        print("dump printed", len(lines), "lines for", len(dlls), "files")
        failures += 1
    print(f"{len(dlls) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
