#!/usr/bin/env python3
"""Holds the generated dissector to the headers it is made from.

    check_tables.py SOURCE_DIR KESH_MNG_LUA   check the generated dissector
    check_tables.py --self-test SOURCE_DIR KESH_MNG_LUA
                                              the checker finds the drift it is made for

The values in kesh_mng.lua come from the compiled tables of wire/mng_layout.h,
so they cannot be wrong; what can drift is the table itself: an offset a
header gains that no field shows, a command without a layout, a status, file
kind, station result or result code without its name. Every named constant
below is read from the headers as text and must be in the generated Lua
with the same value:

  - the offsets of the management frames (namespaces *_off of
    wire/mng_frame.h, wire/mng_params.h, wire/file_requests.h): each is the
    offset of a field whose `wire` names it;
  - the command identifiers (kCmd* of wire/mng_frame.h): a layout each;
  - VRLKESHMNG_*_STATUS and VRL_KESH_*_FILE of include/VRLKESHCtrl.h;
  - every code of include/VRLKESHCtrl_codes.def;
  - the station results the simulator answers (kStationResult* and kFs*
    of its management and file services).

Exit 0 when all holds, 1 with one line per fault.
"""
import pathlib
import re
import shutil
import sys
import tempfile

OFFSET_HEADERS = ("wire/mng_frame.h", "wire/mng_params.h", "wire/file_requests.h")
NAMESPACE = re.compile(r"namespace\s+(\w+_off)\s*\{(.*?)\}\s*//\s*namespace", re.S)
CONSTANT = re.compile(r"inline\s+constexpr\s+\w+\s+(\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)u?\s*;")


def header_offsets(root):
    out = {}
    for rel in OFFSET_HEADERS:
        text = (root / rel).read_text()
        for ns, body in NAMESPACE.findall(text):
            for name, value in CONSTANT.findall(body):
                out["%s::%s" % (ns, name)] = int(value, 0)
    return out


def find_one(root, name):
    """A header of the simulator by its file name (its folders may move)."""
    found = sorted(root.glob("sim/**/" + name))
    if not found:
        raise SystemExit("no sim/**/%s in %s" % (name, root))
    return found[0].read_text()


def lua_tables(lua_text):
    fields = []  # (wire, offset, layout or "header")
    section = None
    layout = None
    values = {}
    table = None
    for line in lua_text.splitlines():
        if line.startswith("K.header = {"):
            section, layout = "header", "header"
        elif line.startswith("K.layouts = {"):
            section = "layouts"
        elif line.startswith("K.values = {"):
            section = "values"
        elif line.startswith("K.codes = {"):
            section = None
        m = re.match(r"\s*\[(0x[0-9a-f]+)\] = \{$", line)
        if section == "layouts" and m:
            layout = int(m.group(1), 16)
        m = re.search(r'wire = "([^"]+)", offset = (\d+)', line)
        if m and section in ("header", "layouts"):
            fields.append((m.group(1), int(m.group(2)), layout))
        m = re.match(r'\s*\["(\w+)"\] = \{$', line)
        if section == "values" and m:
            table = m.group(1)
            values[table] = {}
        m = re.match(r'\s*\[(0x[0-9a-f]+)\] = \{ name = "([^"]*)"', line)
        if section == "values" and m and table:
            values[table][int(m.group(1), 16)] = m.group(2)
    layouts = {int(v, 16) for v in re.findall(r"^  \[(0x[0-9a-f]+)\] = \{$",
                                                lua_text.split("K.values = {")[0], re.M)}
    return fields, layouts, values


def check(root, lua_path):
    root = pathlib.Path(root)
    lua = pathlib.Path(lua_path).read_text()
    fields, layouts, values = lua_tables(lua)
    faults = []
    offsets = header_offsets(root)
    if not offsets:
        faults.append("no offsets found in " + ", ".join(OFFSET_HEADERS))
    by_wire = {}
    for wire, offset, _ in fields:
        by_wire.setdefault(wire, set()).add(offset)
    for name, value in sorted(offsets.items()):
        if name == "finish_off::status":
            # The file status record: its fields are named through status_off.
            if not any(w.startswith("finish_off::status+") for w in by_wire):
                faults.append("no field of the file status record in the finish layout")
            continue
        if name.startswith("status_off::"):
            want = offsets["finish_off::status"] + value
            wire = "finish_off::status+" + name
        else:
            want, wire = value, name
        if wire not in by_wire:
            faults.append("%s (%d) is shown by no field of the dissector" % (name, value))
        elif by_wire[wire] != {want}:
            faults.append("%s is %d in the header, %s in the dissector"
                          % (name, want, sorted(by_wire[wire])))
    for wire in sorted(by_wire):
        base = wire.split("+")[-1] if "+" in wire else wire
        if base not in offsets:
            faults.append("the dissector reads %s, which no header names" % wire)

    frame = (root / "wire/mng_frame.h").read_text()
    commands = {n: int(v, 0) for n, v in
                re.findall(r"inline constexpr uint32_t (kCmd\w+) = (0x[0-9A-Fa-f]+);", frame)}
    if not commands:
        faults.append("no command identifiers in wire/mng_frame.h")
    for name, value in sorted(commands.items()):
        if value not in layouts:
            faults.append("%s (0x%x) has no layout in the dissector" % (name, value))
        if value not in values.get("command", {}):
            faults.append("%s (0x%x) has no name in the dissector" % (name, value))

    public = (root / "include/VRLKESHCtrl.h").read_text()
    for table, pattern in (("mng_status", r"#define (VRLKESHMNG_\w+_STATUS) (\w+)"),
                           ("file_kind", r"#define (VRL_KESH_\w+_FILE) (\w+)")):
        found = re.findall(pattern, public)
        if not found:
            faults.append("no %s constants in include/VRLKESHCtrl.h" % table)
        for name, value in found:
            got = values.get(table, {}).get(int(value, 0))
            if got != name:
                faults.append("%s (%s) is %r in the dissector" % (name, value, got))

    codes = re.findall(r"VRL_RESULT_CODE\((\w+),\s*(0x[0-9A-Fa-f]+)u?,",
                       (root / "include/VRLKESHCtrl_codes.def").read_text())
    for name, value in codes:
        got = values.get("library_result", {}).get(int(value, 16))
        if got != name:
            faults.append("result code %s (%s) is %r in the dissector" % (name, value, got))
    if len(values.get("library_result", {})) != len(codes):
        faults.append("the dissector has %d result codes, the table %d"
                      % (len(values.get("library_result", {})), len(codes)))

    for table, header, prefix in (("station_result", "mng_service.h", "kStationResult"),
                                  ("file_verdict", "file_store.h", "kFs")):
        found = re.findall(r"inline constexpr uint32_t (%s\w+) = (0x[0-9A-Fa-f]+|\d+);" % prefix,
                           find_one(root, header))
        if not found:
            faults.append("no %s* constants in sim/**/%s" % (prefix, header))
        for name, value in found:
            if int(value, 0) not in values.get(table, {}):
                faults.append("%s (%s) of the simulator has no name in the dissector"
                              % (name, value))
    return faults


def self_test(root):
    """Copies the inputs, plants one drift at a time, and expects a fault for each."""
    root = pathlib.Path(root)
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp) / "tree"
        for rel in OFFSET_HEADERS + ("include/VRLKESHCtrl.h", "include/VRLKESHCtrl_codes.def"):
            (tree / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(root / rel, tree / rel)
        for name in ("mng_service.h", "file_store.h"):
            src = sorted(root.glob("sim/**/" + name))[0]
            (tree / "sim").mkdir(exist_ok=True)
            shutil.copy(src, tree / "sim" / name)
        lua = pathlib.Path(tmp) / "kesh_mng.lua"
        gen = sys.argv[3] if len(sys.argv) > 3 else None
        if gen is None:
            raise SystemExit("--self-test needs the generated kesh_mng.lua as third argument")
        shutil.copy(gen, lua)
        clean = check(tree, lua)
        if clean:
            print("the unchanged inputs fail:\n" + "\n".join(clean))
            return 1
        drifts = [
            ("wire/file_requests.h", "inline constexpr size_t u32Result = 112;",
             "inline constexpr size_t u32Result = 112;\ninline constexpr size_t u32Extra = 116;",
             "start_off::u32Extra"),
            ("wire/mng_frame.h", "inline constexpr uint32_t kCmdSetStationStatus = 0x300;",
             "inline constexpr uint32_t kCmdSetStationStatus = 0x300;\n"
             "inline constexpr uint32_t kCmdListFiles = 0x230;", "kCmdListFiles"),
            ("sim/file_store.h", "inline constexpr uint32_t kFsUnknownCommand = 0x5308;",
             "inline constexpr uint32_t kFsUnknownCommand = 0x5308;\n"
             "inline constexpr uint32_t kFsStoreFull = 0x5309;", "kFsStoreFull"),
            ("include/VRLKESHCtrl_codes.def", "VRL_RESULT_CODE(VRL_SUCCESS,",
             "VRL_RESULT_CODE(VRLERR_KESHCTRL_NEW, 0x20507020u, \"new\")\n"
             "VRL_RESULT_CODE(VRL_SUCCESS,", "VRLERR_KESHCTRL_NEW"),
            ("kesh_mng.lua", 'wire = "start_off::u32FileSize", offset = 104',
             'wire = "start_off::u32FileSize", offset = 108', "start_off::u32FileSize"),
        ]
        failed = 0
        for rel, old, new, named in drifts:
            path = lua if rel == "kesh_mng.lua" else tree / rel
            before = path.read_text()
            if old not in before:
                print("self-test: %s no longer holds %r" % (rel, old))
                failed += 1
                continue
            path.write_text(before.replace(old, new, 1))
            faults = check(tree, lua)
            path.write_text(before)
            if not any(named in f for f in faults):
                print("self-test: a drift in %s (%s) went unnoticed: %s" % (rel, named, faults))
                failed += 1
        print("self-test: %d drifts planted, %d unnoticed" % (len(drifts), failed))
        return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "--self-test":
        sys.exit(self_test(sys.argv[2]))
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    problems = check(sys.argv[1], sys.argv[2])
    if problems:
        print("\n".join(problems))
        sys.exit(1)
    print("the dissector's tables hold every named constant of the headers")
