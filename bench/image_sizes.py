#!/usr/bin/python3
"""Sizes of the firmware driver images against their budgets.

Reads every .efi image in the firmware build folder (whatever drivers exist),
prints each image's file size, its code/data/relocation sections and its budget,
then the total of the driver images against the budget for all ten drivers.
The shell applications built beside them (PE subsystem 10, test tools that never
ship in the volume) are listed but not counted. It prints figures; it never
passes or fails on size.

    /usr/bin/python3 bench/image_sizes.py [build/firmware]
"""
import glob
import os
import struct
import sys

KIB = 1024
# Budgets in bytes: the two smallest drivers, the FTP driver, and all ten.
IMAGE_BUDGETS = {
    "CaseOpenDxe": 1536,
    "SbRevisionDxe": 1536,
    "FtpTransferDxe": 8 * KIB,
}
TOTAL_BUDGET = 48 * KIB
DRIVER_COUNT = 10
SUBSYSTEM_APPLICATION = 10


def read_pe(path):
    """(PE subsystem, [(section name, raw size)]) of an image, or (None, []) if it is not one."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        return None, []
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None, []
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    # The subsystem sits at the same place in the PE32 and PE32+ optional headers.
    subsystem = struct.unpack_from("<H", data, pe + 24 + 68)[0]
    table = pe + 24 + optional
    result = []
    for i in range(count):
        entry = table + 40 * i
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        raw = struct.unpack_from("<I", data, entry + 16)[0]
        result.append((name, raw))
    return subsystem, result


def verdict(size, budget):
    return "met" if size <= budget else "NOT met"


def volume_sizes(folder):
    """The drivers' volume stored plain and with LZMA-compressed images: the
    volume (whole 4 KiB blocks) and the bytes of its files."""
    plain = None
    for label, volume, files in (("volume, plain", "BoardDrivers.fv", "ffs"),
                                 ("volume, LZMA", "BoardDriversLzma.fv", "ffs-lzma")):
        path = os.path.join(folder, volume)
        if not os.path.isfile(path):
            print(f"  {label:20s} {'-':>7s}  ({path} not built)")
            continue
        size = os.path.getsize(path)
        used = sum(os.path.getsize(f) for f in glob.glob(os.path.join(folder, files, "*.ffs")))
        ratio = f"{size / plain:.2f}x of plain" if plain else ""
        plain = plain or size
        print(f"  {label:20s} {size:7d}  {'files ' + str(used) + ' bytes':40s} {ratio}".rstrip())


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "firmware")
    images = sorted(glob.glob(os.path.join(folder, "*.efi")))
    if not images:
        sys.exit(f"image_sizes: no .efi images in {folder}")
    print(f"Firmware image sizes ({folder}):")
    print(f"  {'image':20s} {'bytes':>7s}  {'sections (raw bytes)':40s} budget")
    total = 0
    drivers = 0
    for path in images:
        name = os.path.splitext(os.path.basename(path))[0]
        size = os.path.getsize(path)
        subsystem, sections = read_pe(path)
        parts = " ".join(f"{n}={raw}" for n, raw in sections)
        budget = IMAGE_BUDGETS.get(name)
        if subsystem == SUBSYSTEM_APPLICATION:
            goal = "     -  application, not counted"
        else:
            total += size
            drivers += 1
            goal = f"{budget:6d}  {verdict(size, budget)}" if budget else "     -"
        print(f"  {name:20s} {size:7d}  {parts:40s} {goal}")
    print(f"  {'all ' + str(drivers) + ' of ' + str(DRIVER_COUNT):20s} {total:7d}  {'':40s} "
          f"{TOTAL_BUDGET:6d}  {verdict(total, TOTAL_BUDGET)}")
    volume_sizes(folder)


if __name__ == "__main__":
    main()
