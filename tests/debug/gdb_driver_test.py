#!/usr/bin/python3
"""Debugs drivers on the simulated board with gdb, as an engineer would.

Each case runs `gdb -batch` on `boardsim boot`, with a breakpoint set on a
driver's entry before its image is loaded (a pending breakpoint). The case
passes when gdb stops there, names the driver's own source file and a line
inside the entry, shows that very line of the source, and the boot then runs to
its end under the debugger. A missing gdb fails the test.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
from dataclasses import dataclass


@dataclass
class Case:
    name: str
    image: str  # the driver whose entry gets the breakpoint
    boot_args: list  # arguments after `boardsim boot`


CASES = [
    # The only image of the boot.
    Case("single image", "CaseOpenDxe", ["CaseOpenDxe"]),
    # The fifth image of a full boot, loaded while four private copies are open.
    Case("later image of a full boot", "SbPlatformDxe", []),
]


def kill_session(sid: int) -> None:
    """Kills what gdb left behind: gdb and its inferior share the session we made."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:
            try:
                os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


def run_gdb(gdb: str, boardsim: str, case: Case, timeout: float) -> str:
    cmd = [
        gdb, "-nx", "-batch",
        "-iex", "set debuginfod enabled off",
        "-ex", "set breakpoint pending on",
        "-ex", f"break {case.image}Entry",
        "-ex", "run",
        "-ex", "info source",
        "-ex", "continue",
        "--args", boardsim, "boot", *case.boot_args,
    ]
    # In the sanitizer build: LeakSanitizer cannot stop the world of a process
    # that a debugger traces, and fails the exit; the other checks stay on.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True, env=env)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_session(proc.pid)
        out, _ = proc.communicate()
        raise AssertionError(f"gdb did not finish within {timeout:.0f} s (hung before or in the boot)\n"
                             + tail(out))
    return out


def tail(text: str, lines: int = 40) -> str:
    return "\n".join(text.splitlines()[-lines:])


def check(case: Case, out: str, source_dir: str) -> list:
    problems = []
    stop = re.search(rf"^Breakpoint 1, {case.image}Entry \(.*\) at (\S+):(\d+)\n(\d+)\t(.*)$", out, re.M)
    if stop is None:
        return [f"gdb did not stop at {case.image}Entry with a file and line"]
    line = int(stop.group(2))
    if int(stop.group(3)) != line:
        problems.append(f"stop names line {line} but shows line {stop.group(3)}")

    located = re.search(r"^Located in (\S+)$", out, re.M)
    driver_dir = os.path.realpath(os.path.join(source_dir, case.image)) + os.sep
    if located is None:
        problems.append("gdb has no source file for the stop")
    elif not os.path.realpath(located.group(1)).startswith(driver_dir):
        problems.append(f"stop is in {located.group(1)}, not in the driver's folder {driver_dir}")
    else:
        with open(located.group(1)) as f:
            source = f.read().splitlines()
        entry = next((i + 1 for i, text in enumerate(source) if re.search(rf"\b{case.image}Entry\(", text)), None)
        if entry is None:
            problems.append(f"{located.group(1)} does not define {case.image}Entry")
        elif not entry <= line <= len(source):
            problems.append(f"line {line} is outside the entry (defined on line {entry})")
        elif source[line - 1].rstrip() != stop.group(4).rstrip():
            problems.append(f"gdb shows {stop.group(4)!r}, the file has {source[line - 1]!r} on line {line}")

    after = out[stop.end():]
    if f"exit {case.image}: EFI_SUCCESS" not in after:
        problems.append(f"{case.image} did not return EFI_SUCCESS after the stop")
    if "== boot ended: all images ran ==" not in after:
        problems.append("the boot did not run to its end under gdb")
    if not re.search(r"^\[Inferior 1 \(process \d+\) exited normally\]$", after, re.M):
        problems.append("boardsim did not exit normally under gdb")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--source-dir", required=True, help="the project's source tree")
    parser.add_argument("--gdb", default="gdb")
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    gdb = shutil.which(args.gdb)
    if gdb is None:
        print(f"FAIL: {args.gdb} not found; scripts/install-deps.sh installs it")
        return 1

    failed = 0
    for case in CASES:
        try:
            out = run_gdb(gdb, args.boardsim, case, args.timeout)
            problems = check(case, out, args.source_dir)
        except AssertionError as e:
            out, problems = "", [str(e)]
        if problems:
            failed += 1
            print(f"FAIL: {case.name} ({case.image})")
            for p in problems:
                print(f"  - {p}")
            if out:
                print(tail(out))
        else:
            print(f"ok: {case.name} ({case.image})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
