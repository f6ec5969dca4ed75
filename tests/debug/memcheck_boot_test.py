#!/usr/bin/python3
"""Boots the simulated board under valgrind's memcheck, along the paths a user of the board takes, and fails on any
error memcheck reports: a branch or an address taken from uninitialised memory, a read or write outside a block, a
free of something never allocated. The sanitizer build cannot see uninitialised stack or image data; memcheck can.
valgrind comes from Debian (scripts/install-deps.sh); its absence fails the test."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


class Failure(Exception):
    pass


def boots(state):
    """(what, boardsim arguments, stdin) for each boot."""
    return [
        ("every driver on the default board", ["boot"], ""),
        ("the SATA blob flow with the image fix-up",
         ["boot", "SbPlatformDxe", "--setup", "74=1", "--setup", "75=1",
          "--profile", "smbus-revision=0x15", "--profile", "pm-variant-marker=0x23"], ""),
        ("the warning prompt released by a key",
         ["boot", "HwmGuardDxe", "--profile", "warning-mark=1", "--profile", "keys=1s:x,1s:o"], ""),
        ("the warning prompt's time limit",
         ["boot", "HwmGuardDxe", "--profile", "warning-mark=1", "--profile", "rtc-time=23:59:30",
          "--setup", "415=1"], ""),
        ("drive passwords set", ["drive", "set:ahci0", "set:ide1.0:max", "status", "--state", state,
                                 "--password-stdin"], "Ahci-Secret-7\nIde-Secret-9\n"),
        ("drives unlocked after a power cycle, then S3",
         ["drive", "unlock:ahci0", "unlock:ide1.0", "s3", "status", "--state", state, "--password-stdin"],
         "Ahci-Secret-7\nIde-Secret-9\n"),
        ("OVMF's machine", ["boot", "--board", "ovmf-q35"], ""),
    ]


ERRORS = re.compile(r"ERROR SUMMARY: (\d+) errors")


def run(valgrind, boardsim, what, arguments, stdin, timeout):
    command = [valgrind, "--tool=memcheck", "--error-exitcode=99", "--track-origins=yes",
               "--leak-check=no", boardsim, *arguments]
    done = subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=timeout)
    summary = ERRORS.findall(done.stderr)
    if done.returncode == 99 or (summary and summary[-1] != "0"):
        raise Failure(f"{what}: memcheck reports errors\n$ {' '.join(command)}\n{done.stderr[-6000:]}")
    if not summary:
        raise Failure(f"{what}: no memcheck summary (did valgrind run?)\n{done.stderr[-3000:]}")
    # The boot itself must have done what it does without valgrind: exit 0, or the
    # power-off of the time-limit boot, which boardsim also reports as 0.
    if done.returncode != 0:
        raise Failure(f"{what}: boardsim exited with {done.returncode}\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    print(f"{what}: clean ({summary[-1]} errors)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--timeout", type=int, default=600)
    args = parser.parse_args()
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        print("valgrind is not installed (scripts/install-deps.sh installs it)", file=sys.stderr)
        return 1
    failures = []
    with tempfile.TemporaryDirectory(prefix="memcheck-drives-") as state:
        for what, arguments, stdin in boots(state):
            try:
                run(valgrind, args.boardsim, what, arguments, stdin, args.timeout)
            except (Failure, subprocess.TimeoutExpired) as e:
                failures.append(str(e))
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
