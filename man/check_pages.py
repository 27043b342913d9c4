#!/usr/bin/env python3
"""check_pages.py SOURCE_DIR BUILD_MAN_DIR

Every exported function (lib/exports.map, vrlcommon/vrlcommon.map and the
API declarations of the sibling headers) has a section-3 page, every name a
page documents is a real function, and man and lexgrog read every built page
without a warning. Exits 1 with the list of faults."""
import gzip
import os
import re
import subprocess
import sys
from pathlib import Path

src, out = Path(sys.argv[1]), Path(sys.argv[2])
faults: list[str] = []

def map_names(path: Path) -> set[str]:
    text = path.read_text()
    glob = re.search(r"global:(.*?)local:", text, re.S)
    return set(re.findall(r"\b([A-Za-z_]\w*)\s*;", glob.group(1))) if glob else set()

exports = map_names(src / "lib/exports.map")
siblings = map_names(src / "vrlcommon/vrlcommon.map")
for header, macro in (("PyxNthmi.h", "PYX_API"), ("QENCommon.h", "QEN_API"),
                      ("vrlsimmisc.h", "VRLSIMMISC_API"), ("vrlcommon.h", "VRLCOMMON_API")):
    text = (src / "include" / header).read_text()
    siblings |= set(re.findall(macro + r"\s+[\w\s\*]+?\b(\w+)\s*\(", text))
functions = exports | siblings
if len(exports) != 35:
    faults.append(f"lib/exports.map lists {len(exports)} exports, not 35")

overviews = {"libVRLKESHCtrl", "PyxNthmi", "vrlcommon"}
documented: dict[str, str] = {}
for page in sorted((src / "man/man3").glob("*.3.md")):
    text = page.read_text()
    m = re.search(r"^# NAME\n\n(.*?) - ", text, re.M)
    if not m:
        faults.append(f"{page.name}: no NAME line")
        continue
    names = [n.strip() for n in m.group(1).split(",")]
    stem = page.name[:-len(".3.md")]
    if names[0] != stem:
        faults.append(f"{page.name}: the first name of its NAME line is {names[0]}")
    if stem in overviews:
        continue
    for name in names:
        if name not in functions:
            faults.append(f"{page.name}: {name} is no exported function")
        elif name in documented:
            faults.append(f"{name} is documented twice ({documented[name]}, {page.name})")
        documented[name] = page.name
        if not re.search(r"\b" + re.escape(name) + r"\s*\(", text.split("# DESCRIPTION")[0]):
            faults.append(f"{page.name}: the SYNOPSIS lacks {name}")
    for heading in ("SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "EXAMPLE", "SEE ALSO"):
        if f"\n# {heading}\n" not in text:
            faults.append(f"{page.name}: no {heading} section")
for name in sorted(functions - documented.keys()):
    faults.append(f"{name} has no page")

# The built pages, as man and lexgrog read them (links resolve to their page).
env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
built = sorted(out.glob("man[37]/*.gz"))
if len(built) < len(list((src / "man/man3").glob("*.3.md"))) + 1:
    faults.append(f"only {len(built)} pages built in {out}")
for page in built:
    r = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                       text=True, env=env)
    if r.returncode != 0 or r.stderr.strip():
        faults.append(f"man --warnings {page.name}: {r.stderr.strip() or r.returncode}")
    r = subprocess.run(["lexgrog", str(page)], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        faults.append(f"lexgrog {page.name}: {r.stdout.strip()} {r.stderr.strip()}")
    with gzip.open(page, "rt") as f:
        if re.search(r"\bspec(ification)?\b|\bPart \d", f.read(), re.I):
            faults.append(f"{page.name}: refers to a design document")

if faults:
    print("\n".join(faults))
    sys.exit(1)
print(f"{len(built)} pages, {len(documented)} functions documented")
