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

# The southbridge's HPET block ID, as the default board's timer has it: vendor 0x1022, legacy routing (bit 15), a
# 32-bit counter (bit 13 clear), three comparators (bits 12-8 hold two), revision 1. A second boot sets another
# through the profile, so that the table is seen to carry whatever the timer says.
SOUTHBRIDGE_BLOCK_ID = 0x10228201
OTHER_BLOCK_ID = 0x1022B00C
EXPECTED_FIELDS = {
    "Signature": '"HPET"',
    "Table Length": "00000038",
    "Revision": "01",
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


def block_id_facts(block_id):
    """What the OS reads from the block ID: the counter's width and the number of comparators."""
    return f"{block_id >> 16:04X}: {((block_id >> 8) & 0x1F) + 1} comparators, {64 if block_id & 0x2000 else 32}-bit counter"


def check(boardsim, iasl, workdir, block_id, profile, expected_facts=None):
    acpi = os.path.join(workdir, f"acpi-{block_id:08X}")
    command = [boardsim, "boot", "SbPlatformDxe", "--acpi-dir", acpi]
    if profile:
        command += ["--profile", f"hpet-id={block_id:#x}"]
    boot = subprocess.run(command, capture_output=True, text=True, timeout=120)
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
    for name, value in {**EXPECTED_FIELDS, "Hardware Block ID": f"{block_id:08X}"}.items():
        if fields.get(name) != value:
            raise Failure(f"HPET field {name!r}: {fields.get(name)!r}, expected {value!r}")
    said = block_id_facts(int(fields["Hardware Block ID"], 16))
    if expected_facts is not None and said != expected_facts:
        raise Failure(f"the table says {said!r}, the southbridge's timer is {expected_facts!r}")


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
            check(args.boardsim, iasl, workdir, SOUTHBRIDGE_BLOCK_ID, profile=False,
                  expected_facts="1022: 3 comparators, 32-bit counter")
            check(args.boardsim, iasl, workdir, OTHER_BLOCK_ID, profile=True)
        except (Failure, subprocess.TimeoutExpired) as e:
            print(e, file=sys.stderr)
            return 1
    print("boardsim --acpi-dir: the HPET table disassembles with the board's fields and a valid checksum")
    return 0


if __name__ == "__main__":
    sys.exit(main())
