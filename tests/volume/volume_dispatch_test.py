#!/usr/bin/python3
"""Dispatches small volumes on the simulated board with `boardsim boot --volume`.

Each case writes a volume with fvtool from the firmware build's images, with
dependency expressions chosen to make one dispatcher rule visible (a driver
waits for what another one in the volume installs; a chain of three; a
protocol nobody installs; a damaged volume; the images compressed, whole or with
a damaged LZMA section), boots it and reads the boot log as a user would.
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable, Optional

# The files' own GUIDs do not matter to the board; each case uses these.
FILE_GUIDS = ["7A0D1E01-0000-4000-8000-000000000001", "7A0D1E01-0000-4000-8000-000000000002",
              "7A0D1E01-0000-4000-8000-000000000003"]


class CheckFailed(Exception):
    pass


@dataclass
class Run:
    status: int
    log: list[str]
    errors: str


Check = Callable[[Run], None]


def starts_in_order(*drivers: str) -> Check:
    def check(run: Run) -> None:
        at = [next((i for i, line in enumerate(run.log) if line.startswith(f"start {d} ")), None) for d in drivers]
        if None in at:
            raise CheckFailed(f"not started: {[d for d, i in zip(drivers, at) if i is None]}")
        if at != sorted(at):
            raise CheckFailed(f"started in another order: {at}")
    check.__doc__ = f"starts {', then '.join(drivers)}"
    return check


def line(text: str) -> Check:
    def check(run: Run) -> None:
        if not any(text in line for line in run.log):
            raise CheckFailed(f"no line with '{text}'")
    check.__doc__ = f"log says '{text}'"
    return check


def no_line(text: str) -> Check:
    def check(run: Run) -> None:
        found = [line for line in run.log if text in line]
        if found:
            raise CheckFailed(f"found '{found[0]}'")
    check.__doc__ = f"log never says '{text}'"
    return check


def exits(status: int, error: str = "") -> Check:
    def check(run: Run) -> None:
        if run.status != status:
            raise CheckFailed(f"exit status {run.status}; stderr: {run.errors.strip()}")
        if error and error not in run.errors:
            raise CheckFailed(f"stderr '{run.errors.strip()}' lacks '{error}'")
    check.__doc__ = f"exit status {status}" + (f" with '{error}'" if error else "")
    return check


@dataclass
class Case:
    name: str
    # (driver, consumed GUID names), in volume order
    files: list[tuple[str, list[str]]]
    checks: list[Check]
    damage_at: int = -1  # flip one byte at this offset of the volume
    compress: str = "none"
    change: Optional[Callable[[bytearray], None]] = None  # edits the volume before the boot


# The layout literals the damage below needs, apart from the writer's own.
VOLUME_HEADER_LENGTH_AT = 48
FILE_HEADER = 24
SECTION_GUID_DEFINED = 0x02
SECTION_RAW = 0x19
GUID_DEFINED_HEADER = 24
LZMA_SIZE_AT = 5  # in the stream's header: properties, dictionary size, decompressed size


def lzma_damage(edit: Callable[[bytearray, int, int], None]) -> Callable[[bytearray], None]:
    """Edits the first file's LZMA section (given its offset in the volume and the
    file's end) and makes the file's data checksum right again, so that only the
    section is bad."""
    def change(volume: bytearray) -> None:
        start = struct.unpack_from("<H", volume, VOLUME_HEADER_LENGTH_AT)[0]
        size = int.from_bytes(volume[start + 20:start + 23], "little")
        at = start + FILE_HEADER
        while volume[at + 3] != SECTION_GUID_DEFINED:
            at = (at + int.from_bytes(volume[at:at + 3], "little") + 3) & ~3
            if at >= start + size:
                raise CheckFailed("the first file has no GUID-defined section")
        edit(volume, at, start + size)
        volume[start + 17] = 0
        volume[start + 17] = (-sum(volume[start + FILE_HEADER:start + size])) & 0xFF
    return change


def set_size(volume: bytearray, at: int, size: int) -> None:
    struct.pack_into("<Q", volume, at + GUID_DEFINED_HEADER + LZMA_SIZE_AT, size)


def stream_size(volume: bytearray, at: int) -> int:
    return struct.unpack_from("<Q", volume, at + GUID_DEFINED_HEADER + LZMA_SIZE_AT)[0]


def cut_stream(volume: bytearray, at: int, end: int) -> None:
    """Keeps the first half of the stream: the sections after it move up, and a
    raw section fills the file's end."""
    size = int.from_bytes(volume[at:at + 3], "little")
    cut = GUID_DEFINED_HEADER + (size - GUID_DEFINED_HEADER) // 2
    rest = bytes(volume[(at + size + 3) & ~3:end])
    data = bytearray(volume[at:at + cut])
    data[0:3] = cut.to_bytes(3, "little")
    data += bytes(-len(data) % 4) + rest
    data += bytes(-len(data) % 4)
    filler = end - at - len(data)
    data += filler.to_bytes(3, "little") + bytes([SECTION_RAW]) + bytes(filler - 4)
    volume[at:end] = data


# A damaged LZMA section: (what, the change, the reason the board gives). The
# section sits at 0x8 of the file's data, after the 6-byte TRUE expression.
LZMA_DAMAGE = [
    ("the stream's size unknown", lzma_damage(lambda v, at, end: set_size(v, at, 0xFFFFFFFFFFFFFFFF)),
     "LZMA section at 0x8: the stream's header does not give the decompressed size"),
    ("the stream's size 4 KiB too large",
     lzma_damage(lambda v, at, end: set_size(v, at, stream_size(v, at) + 4096)),
     "LZMA section at 0x8: the compressed data is corrupt"),
    ("the stream's properties byte out of range",
     lzma_damage(lambda v, at, end: v.__setitem__(at + GUID_DEFINED_HEADER, 0xE1)),
     "LZMA section at 0x8: the stream's header is not an LZMA header"),
    ("the stream cut in half", lzma_damage(cut_stream),
     "LZMA section at 0x8: the compressed data ends before the decompressed size is reached"),
    ("the section's GUID changed",
     lzma_damage(lambda v, at, end: v.__setitem__(at + 4, v[at + 4] ^ 0xFF)),
     "GUID-defined section at 0x8 of format EE4E5867-3914-4259-9D6E-DC7BD79403CF needs processing"),
    ("the section's data offset past its end",
     lzma_damage(lambda v, at, end: struct.pack_into("<H", v, at + 20, 0xFFF0)),
     "GUID-defined section at 0x8: data offset 65520 is outside the section"),
]


CASES = [
    Case("a driver waits for what a later file of the volume installs",
         [("CaseOpenDxe", ["FTP_TRANSFER_PROTOCOL_GUID"]), ("FtpTransferDxe", [])],
         [exits(0), starts_in_order("FtpTransferDxe", "CaseOpenDxe"), line("dispatch round 2"),
          no_line("not started")]),
    Case("a chain of three starts in three rounds",
         [("CaseOpenDxe", ["SB_POLICY_PROTOCOL_GUID"]), ("SbPolicyDxe", ["FTP_TRANSFER_PROTOCOL_GUID"]),
          ("FtpTransferDxe", [])],
         [exits(0), starts_in_order("FtpTransferDxe", "SbPolicyDxe", "CaseOpenDxe"), line("dispatch round 3")]),
    Case("a protocol nobody installs leaves its driver alone",
         [("FtpTransferDxe", []), ("CaseOpenDxe", ["EFI_VARIABLE_ARCH_PROTOCOL_GUID",
                                                   "SB_VARIANT_GATING_PROTOCOL_GUID"])],
         [exits(0), starts_in_order("FtpTransferDxe"), no_line("start CaseOpenDxe"),
          line("not started CaseOpenDxe: SbVariantGatingProtocol not installed"
               " (depends on VariableArchProtocol AND SbVariantGatingProtocol)"),
          line("1 not started")]),
    Case("a damaged file stops the volume before any driver runs",
         [("FtpTransferDxe", [])],
         [exits(1, "data checksum"), no_line("start FtpTransferDxe")], damage_at=0x48 + 24 + 0x80),
    Case("compressed images: the chain of three starts as from the plain volume",
         [("CaseOpenDxe", ["SB_POLICY_PROTOCOL_GUID"]), ("SbPolicyDxe", ["FTP_TRANSFER_PROTOCOL_GUID"]),
          ("FtpTransferDxe", [])],
         [exits(0), starts_in_order("FtpTransferDxe", "SbPolicyDxe", "CaseOpenDxe"), line("dispatch round 3"),
          no_line("not started")], compress="lzma"),
] + [
    Case(f"a damaged LZMA section ({what}): its driver is refused with the reason, the others start",
         [("FtpTransferDxe", []), ("CaseOpenDxe", [])],
         [exits(0), starts_in_order("CaseOpenDxe"), no_line("start FtpTransferDxe"),
          line(f"not started FtpTransferDxe: {reason}"), line("1 not started")],
         compress="lzma", change=change)
    for what, change, reason in LZMA_DAMAGE
]


def run_case(case: Case, args: argparse.Namespace, work: str) -> Run:
    description = {
        "output": os.path.join(work, "case.fv"), "files_dir": os.path.join(work, "ffs"),
        "header_dirs": [args.header_dir],
        "drivers": [{"name": name, "file_guid": FILE_GUIDS[i], "image": os.path.join(args.image_dir, name + ".efi"),
                     "consumes": consumes, "produces": []} for i, (name, consumes) in enumerate(case.files)],
    }
    path = os.path.join(work, "case.json")
    with open(path, "w") as f:
        json.dump(description, f)
    build = subprocess.run([sys.executable, args.tool, "build", path, "--compress", case.compress],
                           capture_output=True, text=True)
    if build.returncode != 0:
        raise CheckFailed(f"fvtool: {build.stderr.strip()}")
    if case.damage_at >= 0:
        with open(description["output"], "r+b") as f:
            f.seek(case.damage_at)
            byte = f.read(1)[0]
            f.seek(case.damage_at)
            f.write(bytes([byte ^ 0x01]))
    if case.change:
        with open(description["output"], "r+b") as f:
            volume = bytearray(f.read())
            case.change(volume)
            f.seek(0)
            f.write(volume)
    boot = subprocess.run([args.boardsim, "boot", "--volume", description["output"]], capture_output=True, text=True,
                          timeout=60)
    # Each log line starts with its board time; the test reads what follows.
    return Run(boot.returncode, [re.sub(r"^\[ *[0-9.]+\] ", "", line) for line in boot.stdout.splitlines()],
               boot.stderr)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--tool", required=True, help="the volume writer")
    parser.add_argument("--image-dir", required=True, help="the firmware build tree's <Driver>.efi images")
    parser.add_argument("--header-dir", required=True, help="headers that declare the protocol GUIDs")
    args = parser.parse_args()
    for path in (args.boardsim, args.tool):
        if not os.path.isfile(path):
            print(f"FAIL: {path} is missing")
            return 1
    failed = passed = 0
    for case in CASES:
        print(f"case: {case.name}")
        with tempfile.TemporaryDirectory(prefix="volume-dispatch-") as work:
            try:
                run = run_case(case, args, work)
            except (CheckFailed, OSError, subprocess.TimeoutExpired) as e:
                print(f"  FAIL  {e}")
                failed += len(case.checks)
                continue
        failed_before = failed
        for check in case.checks:
            try:
                check(run)
                print(f"  ok    {check.__doc__}")
                passed += 1
            except CheckFailed as e:
                print(f"  FAIL  {check.__doc__}: {e}")
                failed += 1
        if failed > failed_before:
            for text in run.log:
                print(f"  | {text}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
