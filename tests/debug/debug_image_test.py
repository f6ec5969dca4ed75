#!/usr/bin/python3
"""Each driver's debug image (<Driver>.debug) describes its shipped image.

For every driver of the firmware build: the shipped <Driver>.efi carries no
debug information (no DWARF section, no debug directory, no symbol table), so
what the size budget counts is code and data only; its <Driver>.debug has the
DWARF, its .text at the shipped image's virtual address with the shipped size
and its .data at the shipped address; and gdb, reading the debug image alone,
puts the entry function at the shipped image's entry point and the library's
globals inside the shipped image's .data, with the entry's source line. A
missing gdb or image fails the test.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

DEBUG_DIRECTORY = 6  # index in the optional header's data directories


def pe(path: str) -> dict:
    with open(path, "rb") as f:
        data = f.read()
    at, = struct.unpack_from("<I", data, 0x3C)
    count, = struct.unpack_from("<H", data, at + 6)
    symbols, = struct.unpack_from("<I", data, at + 12)
    optional_size, = struct.unpack_from("<H", data, at + 20)
    opt = at + 24
    entry, = struct.unpack_from("<I", data, opt + 16)
    base, = struct.unpack_from("<Q", data, opt + 24)
    directories, = struct.unpack_from("<I", data, opt + 108)
    debug_size = struct.unpack_from("<II", data, opt + 112 + 8 * DEBUG_DIRECTORY)[1] \
        if directories > DEBUG_DIRECTORY else 0
    strings = symbols + 18 * struct.unpack_from("<I", data, at + 16)[0]
    sections = {}
    for i in range(count):
        s = opt + optional_size + 40 * i
        name = data[s:s + 8].rstrip(b"\0").decode()
        if name.startswith("/") and symbols:
            start = strings + int(name[1:])
            name = data[start:data.index(b"\0", start)].decode()
        vsize, rva = struct.unpack_from("<II", data, s + 8)
        sections[name] = (rva, vsize)
    return {"base": base, "entry": entry, "symbols": symbols, "debug_directory": debug_size, "sections": sections}


def check(driver: str, image_dir: str, gdb: str) -> list:
    problems = []
    shipped = pe(os.path.join(image_dir, driver + ".efi"))
    debug_path = os.path.join(image_dir, driver + ".debug")
    debug = pe(debug_path)
    extra = [n for n in shipped["sections"] if n not in (".text", ".data", ".reloc")]
    if extra or shipped["debug_directory"] or shipped["symbols"]:
        problems.append(f"{driver}.efi carries more than code and data: sections {extra}, debug directory"
                        f" {shipped['debug_directory']} bytes, symbol table at 0x{shipped['symbols']:X}")
    for name in (".debug_info", ".debug_line"):
        if name not in debug["sections"]:
            problems.append(f"{driver}.debug has no {name}")
    for name in (".text", ".data"):
        if name not in shipped["sections"]:
            continue
        want = (shipped["base"] + shipped["sections"][name][0], shipped["sections"][name][1])
        have = debug["sections"].get(name)
        have = have and (debug["base"] + have[0], have[1])
        if have != want:
            problems.append(f"{name} of {driver}.debug is at/size {have}, the shipped one's {want}")

    out = subprocess.run([gdb, "-nx", "-batch", "-iex", "set debuginfod enabled off",
                          "-ex", f"info line {driver}Entry",
                          "-ex", "info address LibSystemTable", "-ex", "info address LibBootServices", debug_path],
                         capture_output=True, text=True, timeout=60).stdout
    entry = shipped["base"] + shipped["entry"]
    m = re.search(rf'^Line (\d+) of "(\S+)" starts at address (0x[0-9a-f]+) <{driver}Entry', out, re.M)
    if not m:
        problems.append(f"gdb finds no source line for {driver}Entry in {driver}.debug:\n{out}")
    else:
        if int(m.group(3), 16) != entry:
            problems.append(f"gdb puts {driver}Entry at {m.group(3)}, the shipped entry point is 0x{entry:x}")
        if not m.group(2).endswith(f"/{driver}/{driver}.cpp"):
            problems.append(f"{driver}Entry is in {m.group(2)}, not the driver's own source")
    data_rva, data_size = shipped["sections"].get(".data", (0, 0))
    low, high = shipped["base"] + data_rva, shipped["base"] + data_rva + data_size
    for name in ("LibSystemTable", "LibBootServices"):
        a = re.search(rf'^Symbol "{name}" is static storage at address (0x[0-9a-f]+)\.$', out, re.M)
        if not a:
            problems.append(f"gdb does not know {name} by its name in {driver}.debug")
        elif not low <= int(a.group(1), 16) < high:
            problems.append(f"gdb puts {name} at {a.group(1)}, outside the shipped .data"
                            f" [0x{low:x}, 0x{high:x})")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image-dir", required=True)
    parser.add_argument("--drivers", required=True, help="comma-separated")
    parser.add_argument("--gdb", default="gdb")
    args = parser.parse_args()
    gdb = shutil.which(args.gdb)
    if gdb is None:
        print(f"FAIL: {args.gdb} not found; scripts/install-deps.sh installs it")
        return 1
    failed = 0
    for driver in filter(None, args.drivers.split(",")):
        try:
            problems = check(driver, args.image_dir, gdb)
        except (OSError, struct.error, ValueError) as e:
            problems = [f"{e}: build the firmware first (make firmware)"]
        if problems:
            failed += 1
            print(f"FAIL  {driver}")
            for p in problems:
                print(f"  - {p}")
        else:
            print(f"ok    {driver}: {driver}.debug places the entry and the globals where {driver}.efi has them")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
