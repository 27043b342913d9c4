#!/usr/bin/env python3
"""Holds the code to the "may use" table of ARCHITECTURE.md.

    check_layering.py ROOT        check the tree at ROOT
    check_layering.py --self-test check the checker on small trees of its own

For every C and C++ source of the tree (build folders, test data and hidden
folders left out) the quoted #include lines are edges from the source's
folder to the included file's folder. An edge must be listed in the
source's row: a folder entry (`frame/`) allows every header in it, a file
entry (`platform/cp932.h`) that header alone; a folder always uses itself,
and the public headers of include/ may be used by everyone. A row whose
cell says "anything" is not checked. Unit tests and fuzz targets beside the
code (*_test.cc, *_fuzz.cc) may use anything: the table is the code's.

The map must also stay true the other way: each entry of a row must be used
by at least one source of the row's folders, and a folder built with
vrl_folder_library(<name> USES ...) must link exactly the folders of its row.
Every folder with sources must have a row. Exit 0 when all holds, 1 with
one line per fault otherwise.
"""
import os
import pathlib
import re
import sys
import tempfile

SECTION = "## Folders and what may use what"
SOURCE_SUFFIXES = (".c", ".cc", ".h")
TEST_NAME = re.compile(r"_(test|fuzz)\.(cc|c)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
FOLDER_LIBRARY = re.compile(r"vrl_folder_library\(\s*(\w+)\s+USES([^)]*)\)")


class Row:
    def __init__(self, folders, cell):
        self.folders = folders
        self.anything = "anything" in cell
        entries = re.findall(r"`([^`]+)`", cell)
        self.folder_entries = {e for e in entries if e.endswith("/")}
        self.file_entries = {e for e in entries if not e.endswith("/")}
        self.used = set()


def read_table(root):
    text = (root / "ARCHITECTURE.md").read_text(encoding="utf-8")
    if SECTION not in text:
        raise SystemExit(f"ARCHITECTURE.md has no section '{SECTION}'")
    section = text.split(SECTION, 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        if not line.startswith("| `"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3:
            continue
        folders = re.findall(r"`([^`]+/)`", cells[0])
        row = Row(folders, cells[-1])
        for f in folders:
            rows[f] = row
    return rows


def folder_of(path, rows):
    """The longest row folder that `path` (relative, with /) lies in."""
    best = None
    for f in rows:
        if path.startswith(f) and (best is None or len(f) > len(best)):
            best = f
    return best


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = pathlib.Path(dirpath).relative_to(root).as_posix()
        dirnames[:] = [d for d in dirnames
                       if not d.startswith(".") and not d.startswith("build")
                       and d != "testdata"]
        for name in filenames:
            if name.endswith(SOURCE_SUFFIXES):
                yield (name if rel_dir == "." else f"{rel_dir}/{name}")


def check(root):
    rows = read_table(root)
    faults = []
    for src in sorted(sources(root)):
        home = folder_of(src, rows)
        if home is None:
            faults.append(f"{src}: its folder has no row in the table")
            continue
        row = rows[home]
        text = (root / src).read_text(encoding="utf-8", errors="replace")
        is_test = TEST_NAME.search(src) is not None
        for inc in INCLUDE.findall(text):
            if "/" not in inc:
                continue  # a public header (include/) or a neighbour in the same folder
            if not (root / inc).exists():
                if (root / src).parent.joinpath(inc).exists():
                    continue  # relative to the source itself
                faults.append(f"{src}: includes \"{inc}\", which is not in the tree")
                continue
            target = folder_of(inc, rows)
            if target is None:
                faults.append(f"{src}: includes \"{inc}\" from a folder that has no row")
                continue
            if target == home or target == "include/":
                continue
            allowed = (row.anything or target in row.folder_entries or inc in row.file_entries)
            if not is_test:
                if target in row.folder_entries:
                    row.used.add(target)
                if inc in row.file_entries:
                    row.used.add(inc)
            if not allowed and not is_test:
                faults.append(f"{src}: includes \"{inc}\", but {home} may not use {target}")
    seen = set()
    for row in rows.values():
        if id(row) in seen or row.anything:
            continue
        seen.add(id(row))
        for entry in sorted((row.folder_entries | row.file_entries) - row.used):
            names = " ".join(row.folders)
            faults.append(f"{names}: the table says it uses {entry}, but no source does")
    for f, row in rows.items():
        cmake = root / f / "CMakeLists.txt"
        if not cmake.exists():
            continue
        for name, uses in FOLDER_LIBRARY.findall(cmake.read_text(encoding="utf-8")):
            linked = {u[len("vrl_"):] + "/" for u in uses.split() if u.startswith("vrl_")}
            if linked != row.folder_entries:
                faults.append(f"{f}CMakeLists.txt: vrl_{name} links {sorted(linked)}, "
                              f"its row says {sorted(row.folder_entries)}")
    return faults


TABLE = """# Architecture

## Folders and what may use what

| folder | holds | may use |
|---|---|---|
| `low/` | x | libc |
| `mid/` | y | `low/` |
| `top/` | z | `mid/`, `low/one.h` header only |
| `tests/` | t | anything |

## Next
"""


def self_test():
    """The checker on trees with a known fault each; each must be found."""
    cases = [
        ({}, []),
        ({"low/bad.cc": '#include "mid/m.h"\n'}, ["low/ may not use mid/"]),
        ({"top/t.cc": '#include "mid/m.h"\n'}, ["uses low/one.h, but no source does"]),
        ({"top/t.cc": '#include "mid/m.h"\n#include "low/two.h"\n'},
         ["top/ may not use low/", "uses low/one.h, but no source does"]),
        ({"mid/m_test.cc": '#include "top/t.h"\n'}, []),  # tests may use anything
        ({"extra/e.cc": "\n"}, ["its folder has no row"]),
        ({"mid/CMakeLists.txt": "vrl_folder_library(mid USES vrl_low vrl_top)\n"},
         ["vrl_mid links"]),
    ]
    base = {
        "ARCHITECTURE.md": TABLE,
        "low/one.h": "", "low/two.h": "", "low/l.cc": "",
        "mid/m.h": '#include "low/one.h"\n',
        "top/t.h": "", "top/t.cc": '#include "mid/m.h"\n#include "low/one.h"\n',
        "tests/x_test.cc": '#include "top/t.h"\n',
        "mid/CMakeLists.txt": "vrl_folder_library(mid USES vrl_low)\n",
    }
    failed = 0
    for i, (change, wanted) in enumerate(cases):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for rel, text in {**base, **change}.items():
                (root / rel).parent.mkdir(parents=True, exist_ok=True)
                (root / rel).write_text(text)
            faults = check(root)
            missing = [w for w in wanted if not any(w in f for f in faults)]
            extra = [f for f in faults if not any(w in f for w in wanted)]
            if missing or extra:
                failed += 1
                print(f"case {i}: missing {missing}, unexpected {extra}")
    print("self-test:", "failed" if failed else f"{len(cases)} cases passed")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    faults = check(pathlib.Path(sys.argv[1]))
    for f in faults:
        print(f)
    if not faults:
        print("the includes keep to ARCHITECTURE.md's table")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
