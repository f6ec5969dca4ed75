#!/usr/bin/python3
"""Dispatches small volumes on the simulated board with `boardsim boot --volume`.

Each case writes a volume with fvtool from the firmware build's images, with
dependency expressions chosen to make one dispatcher rule visible (a driver
waits for what another one in the volume installs; a chain of three; a
protocol nobody installs; a damaged volume), boots it and reads the boot log as
a user would.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable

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
    build = subprocess.run([sys.executable, args.tool, "build", path], capture_output=True, text=True)
    if build.returncode != 0:
        raise CheckFailed(f"fvtool: {build.stderr.strip()}")
    if case.damage_at >= 0:
        with open(description["output"], "r+b") as f:
            f.seek(case.damage_at)
            byte = f.read(1)[0]
            f.seek(case.damage_at)
            f.write(bytes([byte ^ 0x01]))
    boot = subprocess.run([args.boardsim, "boot", "--volume", description["output"]], capture_output=True, text=True,
                          timeout=60)
    return Run(boot.returncode, boot.stdout.splitlines(), boot.stderr)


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
