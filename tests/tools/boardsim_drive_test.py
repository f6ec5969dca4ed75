#!/usr/bin/python3
"""Runs `boardsim drive` as a person would, across runs that share a state directory, and checks what it prints:
the steps' results, the drives' states, the exit status, and that no password ever shows."""

import argparse
import subprocess
import sys
import tempfile

PASSWORDS = ["Ahci-Secret-7", "Ide-Secret-9", "not-the-password"]


class Failure(Exception):
    pass


def run(boardsim, state, steps, stdin="", extra=()):
    command = [boardsim, "drive", *steps, "--state", state, "--password-stdin", *extra]
    done = subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=60)
    for password in PASSWORDS:
        if password in done.stdout or password in done.stderr:
            raise Failure(f"{' '.join(steps)}: a password was printed")
    return done


def expect(condition, what, done):
    if not condition:
        raise Failure(f"{what}\n--- stdout ---\n{done.stdout}--- stderr ---\n{done.stderr}")


def line_of(done, drive):
    for line in done.stdout.splitlines():
        if line.startswith(drive + " "):
            return line
    raise Failure(f"no status line for {drive}\n{done.stdout}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boardsim", required=True)
    args = parser.parse_args()
    b = args.boardsim
    with tempfile.TemporaryDirectory(prefix="boardsim-drive-") as state:
        # First run: both drives get a user password; they read.
        done = run(b, state, ["set:ahci0", "set:ide1.0:max", "status"], "Ahci-Secret-7\nIde-Secret-9\n")
        expect(done.returncode == 0, "setting two passwords succeeds", done)
        expect("set:ahci0: EFI_SUCCESS" in done.stdout, "set:ahci0 reported", done)
        expect("password set, unlocked, level high" in line_of(done, "ahci0"), "ahci0 unlocked at level high", done)
        expect("level maximum" in line_of(done, "ide1.0"), "ide1.0 at level maximum", done)
        expect("stored drive passwords (NVRAM variables): 10555392, 8912897" in done.stdout,
               "both variables stored, by the drives' locations", done)

        # Second run, a new program: the drives come up locked and do not read.
        done = run(b, state, ["status"])
        for drive in ("ahci0", "ide1.0"):
            expect("locked" in line_of(done, drive) and "reads: no" in line_of(done, drive),
                   f"{drive} locked after the power cycle", done)

        # Third run: a wrong guess fails (exit 1), the right passwords unlock, S3 keeps them unlocked.
        done = run(b, state, ["unlock:ahci0", "unlock:ahci0", "unlock:ide1.0", "s3", "status"],
                   "not-the-password\nAhci-Secret-7\nIde-Secret-9\n")
        expect(done.returncode == 1, "a failed step makes the exit status 1", done)
        expect("unlock:ahci0: EFI_DEVICE_ERROR" in done.stdout, "the wrong password is refused", done)
        expect("unlock:ide1.0: EFI_SUCCESS" in done.stdout, "the right one unlocks", done)
        expect("SMM unlocked 2 drive(s)" in done.stdout, "SMM unlocks both at resume", done)
        for drive in ("ahci0", "ide1.0"):
            expect("unlocked" in line_of(done, drive) and "reads: yes" in line_of(done, drive),
                   f"{drive} reads after the resume", done)

        # A warm reboot keeps the AHCI drive (software settings preservation) open and frozen; the IDE drive locks.
        done = run(b, state, ["unlock:ahci0", "unlock:ide1.0", "warm-reboot", "status"],
                   "Ahci-Secret-7\nIde-Secret-9\n")
        expect(done.returncode == 0, "unlock then warm-reboot succeed", done)
        expect("unlocked" in line_of(done, "ahci0") and "frozen" in line_of(done, "ahci0")
               and "reads: yes" in line_of(done, "ahci0"), "ahci0 open and frozen after the warm reboot", done)
        expect("locked" in line_of(done, "ide1.0") and "reads: no" in line_of(done, "ide1.0"),
               "ide1.0 locked after the warm reboot", done)

        # The log shows the commands and SMIs, never a password.
        done = run(b, state, ["unlock:ahci0", "disable:ahci0", "status"], "Ahci-Secret-7\nAhci-Secret-7\n",
                   ["--log"])
        expect(done.returncode == 0, "unlock then disable succeed", done)
        expect("SECURITY DISABLE PASSWORD (user password): completed" in done.stdout, "the log shows the command", done)
        expect("SMI 0xD2" in done.stdout, "the log shows the disable SMI", done)
        expect("no password" in line_of(done, "ahci0"), "ahci0 has no password any more", done)

        # Bad steps are usage errors.
        for steps in (["unlock"], ["frobnicate:ahci0"], ["set:ahci0:enhanced"], ["freeze:ahci9"]):
            done = run(b, state, steps)
            expect(done.returncode == 2, f"{steps} is refused with exit status 2", done)
    print("boardsim drive: all checks passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"FAIL: {failure}")
        sys.exit(1)
