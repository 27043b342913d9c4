#!/usr/bin/env python3
"""The version resources of the Windows DLLs, read by an independent PE
reader (Debian's python3-pefile) and compared with the project's version and
with what the library's own reader found (version_check.exe's lines).

usage: version_resources.py VERSION READER_OUTPUT DLL...
Exit 0 when all agree, 1 when not, 77 (skipped) when pefile is missing,
unless VRL_REQUIRE_PEFILE=1 asks for it.
"""
import os
import sys

try:
    import pefile
except ImportError:
    if os.environ.get("VRL_REQUIRE_PEFILE") == "1":
        print("python3-pefile is not installed, and VRL_REQUIRE_PEFILE=1 asks for it")
        sys.exit(1)
    print("skipped: python3-pefile is not installed")
    sys.exit(77)


def strings(pe):
    """The 000004B0 string table, as text."""
    for info in getattr(pe, "FileInfo", []) or []:
        for block in info:
            if getattr(block, "Key", b"") != b"StringFileInfo":
                continue
            for table in block.StringTable:
                if table.LangID.upper() == b"000004B0":
                    return {k.decode(): v.decode() for k, v in table.entries.items()}
    return {}


def main():
    version, reader_output, dlls = sys.argv[1], sys.argv[2], sys.argv[3:]
    numbers = [int(n) for n in version.split(".")] + [0]
    reader = {}
    with open(reader_output, encoding="ascii") as f:
        for line in f:
            name, product, size, comment = line.rstrip("\r\n").split(" ", 3)
            reader[name] = (product, int(size), comment)
    failures = []
    for path in dlls:
        base = os.path.basename(path)
        name = base[: -len(".dll")]
        pe = pefile.PE(path)
        table = strings(pe)
        fixed = pe.VS_FIXEDFILEINFO[0]
        got = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
               fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
        want = {"FileVersion": version, "ProductVersion": version, "OriginalFilename": base,
                "InternalName": name}
        for key, value in want.items():
            if table.get(key) != value:
                failures.append(f"{base}: {key} is {table.get(key)!r}, not {value!r}")
        if not table.get("FileDescription"):
            failures.append(f"{base}: no FileDescription")
        if list(got) != numbers[:4]:
            failures.append(f"{base}: fixed file version {got}, not {tuple(numbers[:4])}")
        if (fixed.ProductVersionMS, fixed.ProductVersionLS) != (fixed.FileVersionMS,
                                                                fixed.FileVersionLS):
            failures.append(f"{base}: fixed product version differs from the file version")
        if name not in reader:
            failures.append(f"{base}: the library's reader gave no line")
            continue
        product, size, comment = reader[name]
        if product != table.get("ProductVersion") or comment != table.get("Comments"):
            failures.append(f"{base}: the library read {product!r} / {comment!r}, pefile "
                            f"{table.get('ProductVersion')!r} / {table.get('Comments')!r}")
        if size != os.path.getsize(path):
            failures.append(f"{base}: the library gave size {size}, the file has "
                            f"{os.path.getsize(path)}")
        print(f"{base}: {table.get('FileDescription')}; version {table.get('FileVersion')} "
              f"(both readers)")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
