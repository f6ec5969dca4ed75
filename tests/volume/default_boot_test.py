#!/usr/bin/env python3
"""boardsim boot without image names dispatches the build's firmware volume.

As `make boot` runs it: the log names the volume, the round each driver starts in
and each driver left unstarted with the protocols it waits for. Image names, or
--all-images, keep the list without a volume.
"""
import argparse
import os
import re
import subprocess
import sys

DRIVERS = ["CaseOpenDxe", "SbRevisionDxe", "SbPolicyDxe", "FtpTransferDxe", "SbPlatformDxe", "ApuTuneDxe",
           "MemRestoreDxe", "TcgSetupPolicyDxe", "HwmGuardDxe", "DrivePasswordDxe"]


def boot(boardsim: str, *args: str) -> tuple[int, list[str], str]:
    run = subprocess.run([boardsim, "boot", *args], capture_output=True, text=True, timeout=120)
    # Each log line starts with its board time; the test reads what follows.
    return run.returncode, [re.sub(r"^\[ *[0-9.]+\] ", "", line) for line in run.stdout.splitlines()], run.stderr


def started(log: list[str]) -> list[str]:
    return [line.split()[1] for line in log if line.startswith("start ")]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--volume", required=True, help="the build's BoardDrivers.fv, as boardsim knows it")
    args = parser.parse_args()
    if not os.path.isfile(args.volume):
        print(f"FAIL: no firmware volume at {args.volume}: build the firmware preset first")
        return 1
    failures = []

    def expect(what: str, ok: bool, detail: object = "") -> None:
        print(("ok   " if ok else "FAIL ") + what + ("" if ok else f": {detail}"))
        if not ok:
            failures.append(what)

    # The default board provides what every driver waits for: all ten start, in round 1.
    status, log, errors = boot(args.boardsim)
    expect("the default boot exits 0", status == 0, errors.strip())
    expect("the log names the volume", f"dispatch the volume {args.volume}: 10 driver file(s)" in log,
           [line for line in log if line.startswith("dispatch")])
    rounds = [line for line in log if line.startswith("dispatch round ")]
    expect("one round starts every driver", rounds == ["dispatch round 1: " + ", ".join(DRIVERS)], rounds)
    expect("all ten start, in the volume's order", started(log) == DRIVERS, started(log))
    expect("none is left unstarted", "== boot ended: all images ran ==" in log and
           not any(line.startswith("not started") for line in log), log[-3:])

    # Without the SMM control and the framework boot script, two drivers wait; the log says for what.
    status, log, errors = boot(args.boardsim, "--profile", "smm-control=0", "--profile", "framework-boot-script=0")
    expect("a board without two protocols still boots", status == 0, errors.strip())
    expect("the drivers that can start do", started(log) == [d for d in DRIVERS
                                                             if d not in ("SbPlatformDxe", "DrivePasswordDxe")],
           started(log))
    expect("the driver without SMM control waits for it",
           "not started DrivePasswordDxe: SmmControl2Protocol not installed (depends on SmmControl2Protocol)" in log,
           [line for line in log if line.startswith("not started")])
    expect("the southbridge driver waits for the boot script",
           any(line.startswith("not started SbPlatformDxe: BootScriptSaveProtocol not installed (depends on ")
               for line in log), [line for line in log if line.startswith("not started")])
    expect("the end counts them", "== boot ended: all images that could start ran; 2 not started ==" in log, log[-3:])

    # Names keep the list: one driver runs alone, with no dispatcher.
    status, log, errors = boot(args.boardsim, "CaseOpenDxe")
    expect("a named image runs alone", status == 0 and started(log) == ["CaseOpenDxe"], (status, started(log)))
    expect("a named image is not dispatched", not any(line.startswith("dispatch") for line in log))
    status, log, errors = boot(args.boardsim, "--all-images")
    expect("--all-images starts the build's list", status == 0 and sorted(started(log)) == sorted(DRIVERS),
           (status, started(log)))
    expect("--all-images is not dispatched", not any(line.startswith("dispatch") for line in log))
    status, log, errors = boot(args.boardsim, "--all-images", "CaseOpenDxe")
    expect("--all-images with names is refused", status == 2 and "only one of them" in errors, (status, errors))

    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
