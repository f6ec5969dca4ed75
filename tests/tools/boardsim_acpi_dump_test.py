#!/usr/bin/python3
"""Runs `boardsim boot SbPlatformDxe --acpi-dir DIR` as the README shows, then Debian's ACPI disassembler on the HPET
table the board received, and checks what a person would look at: the GCD maps printed after the boot, the table's
fields as `iasl -d` decodes them, and its checksum. A missing iasl fails the test (scripts/install-deps.sh installs
acpica-tools)."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The board's HPET block ID, set through the profile so that the table is seen to carry the board's own value.
BLOCK_ID = 0x1022B00C
EXPECTED_FIELDS = {
    "Signature": '"HPET"',
    "Table Length": "00000038",
    "Revision": "01",
    "Hardware Block ID": f"{BLOCK_ID:08X}",
    "Space ID": "00",
    "Address": "00000000FED00000",
    "Sequence Number": "00",
    "Minimum Clock Ticks": "37EE",
}
# What the reservation leaves in the GCD maps: the HPET block, the I/O APIC and the flash window up to 4 GB.
EXPECTED_MAP_LINES = [
    r"0x0000FED00000-0x0000FED00FFF MemoryMappedIo .* owner handle #\d+",
    r"0x0000FEC00000-0x0000FEC00FFF \w+ .* owner handle #\d+",
    r"0x0000FF800000-0x0000FFFFFFFF MemoryMappedIo .* owner handle #\d+",
    r"0x0800-0x089F Io +owner handle #\d+",
]


class Failure(Exception):
    pass


def fields_of(dsl):
    fields = {}
    for line in dsl.splitlines():
        m = re.match(r"\[[0-9A-F]+h [0-9]+ +[0-9]+\] +(.+?) : (\S+)", line)
        if m and m.group(1) not in fields:
            fields[m.group(1)] = m.group(2)
    return fields


def check(boardsim, iasl, workdir):
    acpi = os.path.join(workdir, "acpi")
    boot = subprocess.run([boardsim, "boot", "SbPlatformDxe", "--acpi-dir", acpi, "--profile", f"hpet-id={BLOCK_ID:#x}"],
                          capture_output=True, text=True, timeout=120)
    if boot.returncode != 0:
        raise Failure(f"boardsim boot exited with {boot.returncode}\n{boot.stdout[-3000:]}{boot.stderr[-3000:]}")
    if "-- GCD memory space map" not in boot.stdout or "-- GCD I/O space map" not in boot.stdout:
        raise Failure("the boot does not print the GCD maps\n" + boot.stdout[-3000:])
    for pattern in EXPECTED_MAP_LINES:
        if not re.search(pattern, boot.stdout):
            raise Failure(f"no GCD map line like {pattern!r}\n" + boot.stdout[-3000:])

    table = os.path.join(acpi, "HPET.dat")
    if not os.path.exists(table):
        raise Failure(f"--acpi-dir wrote no HPET.dat: {sorted(os.listdir(acpi)) if os.path.isdir(acpi) else 'no folder'}")
    data = open(table, "rb").read()
    if sum(data) % 256 != 0:
        raise Failure(f"the table's bytes do not sum to 0: {sum(data) % 256:#04x}")

    disassembly = subprocess.run([iasl, "-d", table], capture_output=True, text=True, timeout=60, cwd=acpi)
    said = disassembly.stdout + disassembly.stderr
    if disassembly.returncode != 0 or "checksum" in said.lower():
        raise Failure(f"iasl -d complains (exit {disassembly.returncode})\n{said[-3000:]}")
    fields = fields_of(open(os.path.join(acpi, "HPET.dsl")).read())
    for name, value in EXPECTED_FIELDS.items():
        if fields.get(name) != value:
            raise Failure(f"HPET field {name!r}: {fields.get(name)!r}, expected {value!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boardsim", required=True)
    args = parser.parse_args()
    iasl = shutil.which("iasl")
    if iasl is None:
        print("iasl is not installed (scripts/install-deps.sh installs acpica-tools)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="boardsim-acpi-") as workdir:
        try:
            check(args.boardsim, iasl, workdir)
        except (Failure, subprocess.TimeoutExpired) as e:
            print(e, file=sys.stderr)
            return 1
    print("boardsim --acpi-dir: the HPET table disassembles with the board's fields and a valid checksum")
    return 0


if __name__ == "__main__":
    sys.exit(main())
