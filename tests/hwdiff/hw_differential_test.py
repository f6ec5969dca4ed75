#!/usr/bin/python3
"""The board's chip models held to QEMU's chips: the same accesses, the same reads.

Scripts of port and memory accesses (ReplayScript.h) to the 8259 pair, the 8254,
the clock and CMOS, PCI configuration, the I/O APIC and the HPET are replayed
twice:
  - in OVMF under QEMU's q35 machine, by PortReplay.efi from a startup.nsh, one
    run per script (the application restores the chips after each);
  - on the simulated board with the ovmf-q35 profile, by `boardsim replay`.
The scripts are the probes in scripts/ (one per chip, of what its model claims)
and the accesses the drivers make to these chips, recorded from their boots on
the default board by `boardsim record` when the test runs.

Every read is compared byte for byte, unless the script gives it a rule for a
value that moves with time:
  ~mask:M        only the bits of M are compared
  ~bcd           both are valid BCD bytes
  ~range:LO:HI   both lie in LO..HI
  ~up:MAX        both moved forward from the side's previous read of that
                 address, by at most MAX
  ~same          both equal the side's previous read of that address
Every difference is mended in the model or declared below (DECLARED), with the
reason; a declared difference that does not occur fails. The declared
differences are printed every run.

In OVMF, state.replay reads the chips' registers before the first script and
after the last: the two must agree (by the same rules), or a replay left
something changed that the firmware keeps running on.

QEMU and OVMF come from Debian (scripts/install-deps.sh); without them the test
fails.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "uefi"))
from qemu_boot import OVMF_CODE, OVMF_VARS, QEMU, BootFailed, qemu_command, run_serial  # noqa: E402
from ovmf_driver_test import clean_lines  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STATE_SCRIPT = os.path.join(HERE, "state.replay")
PROBES = ["pic.replay", "pit.replay", "rtc.replay", "ioapic.replay", "hpet.replay", "pci.replay"]

# The drivers' accesses, recorded from their boots: the script name, the images
# and the profile values of the boot.
RECORDINGS = [
    ("sb-platform.replay", ["SbPlatformDxe"], []),
    ("mem-restore.replay", ["MemRestoreDxe"], []),
    # A marked boot: the guard reads the mark and the clock while it holds the
    # prompt; the O key releases it at once.
    ("hwm-guard.replay", ["HwmGuardDxe"], ["warning-mark=1", "keys=0s:o"]),
]

# Differences that stay, each with its reason: (script, line, access) -> reason.
# The access is the script line's text, so that a shifted script fails here
# rather than excusing another read.
UPPER_BANK = ("QEMU's q35 decodes the lower CMOS bank only, 0x72/0x73 read 0xFF; the board's southbridge has "
              "the upper bank as well, and the ovmf-q35 board keeps its chips")
PORT_61 = ("QEMU's port 0x61 keeps only the gate and speaker bits, bits 2-3 (the parity and channel check NMI "
           "disables) read 0; the southbridge keeps all four, as the model does")
DECLARED = {
    ("pit.replay", 5, "in8 0x61"): PORT_61,
    ("pit.replay", 28, "in8 0x42"): "QEMU's 8254 counts in binary whatever the BCD bit says; the part counts in "
                                    "decimal digits, as the model does",
    ("pit.replay", 42, "in8 0x61"): PORT_61,
    ("pit.replay", 53, "in8 0x42"): "counter 2's status in mode 1 just after the gate's trigger: the part's output is "
                                    "low from the trigger until the count runs out, as the model has it; QEMU's is "
                                    "high then (its count starts afresh at the trigger, as the next reads show)",
    ("rtc.replay", 134, "in8 0x71"): "status C's periodic flag: the part sets it at status A's rate whatever status "
                                     "B's PIE says, as the model does; QEMU only while PIE is set, which a replay in "
                                     "a running firmware may not set",
    ("rtc.replay", 154, "in8 0x71"): "status C after a second with SET holding the clock: the part makes no update "
                                     "then, so neither update-ended nor alarm comes (the model reads 0); QEMU sets "
                                     "both as if the clock had updated",
    ("rtc.replay", 167, "in8 0x73"): UPPER_BANK,
    ("mem-restore.replay", 7, "in8 0x73"): UPPER_BANK,
    ("ioapic.replay", 8, "rd32 0xFEC00010"): "the board's southbridge I/O APIC is version 0x21, QEMU's 0x20; both "
                                             "have 24 redirection entries",
}

READ = re.compile(r"^port-replay: (\d+) (\S+) 0x([0-9A-F]+) -> 0x([0-9A-F]+)$")
BEGIN = re.compile(r"^port-replay: script (\S+): (\d+) accesses, (\d+) reads$")
END_BOARD = re.compile(r"^port-replay: end (\S+)$")
END_OVMF = re.compile(r"^port-replay: restored (\S+):")
MARKER_END = "HWDIFF-END"


class Failed(Exception):
    pass


def script_lines(path: str) -> dict[int, tuple[str, str]]:
    """The reads of a script: line number -> (access text, rule or "")."""
    reads = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            words = text.split()
            if not words or not (words[0].startswith("in") or words[0].startswith("rd")):
                continue
            rule = words[2] if len(words) > 2 else ""
            reads[number] = (" ".join(words[:2]), rule)
    return reads


def parse_runs(lines: list[str], end: re.Pattern) -> dict[str, dict[int, int]]:
    """Per script that ran to its end: line number -> value read."""
    runs: dict[str, dict[int, int]] = {}
    current = None
    values: dict[int, int] = {}
    for line in lines:
        text = line.strip()
        begin = BEGIN.match(text)
        if begin:
            current, values = begin.group(1), {}
            continue
        read = READ.match(text)
        if read and current:
            values[int(read.group(1))] = int(read.group(4), 16)
            continue
        done = end.match(text)
        if done and done.group(1) == current:
            runs[current] = values
            current = None
    return runs


def record(boardsim: str, images_dir: str, work: str) -> list[str]:
    paths = []
    for name, images, profile in RECORDINGS:
        path = os.path.join(work, name)
        command = [boardsim, "record", *images, "--images-dir", images_dir, "-o", path]
        for value in profile:
            command += ["--profile", value]
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise Failed(f"boardsim record {' '.join(images)} failed:\n{done.stdout}{done.stderr}")
        paths.append(path)
    return paths


def replay_on_board(boardsim: str, scripts: list[str]) -> dict[str, dict[int, int]]:
    done = subprocess.run([boardsim, "replay", *scripts], capture_output=True, text=True)
    if done.returncode != 0:
        raise Failed(f"boardsim replay failed:\n{done.stdout}{done.stderr}")
    return parse_runs(done.stdout.splitlines(), END_BOARD)


def replay_in_ovmf(port_replay: str, scripts: list[str], timeout: float, log_path: str) -> dict[str, dict[int, int]]:
    for tool in (QEMU, OVMF_CODE, OVMF_VARS):
        if shutil.which(tool) is None and not os.path.exists(tool):
            raise Failed(f"{tool} is missing: scripts/install-deps.sh installs QEMU and OVMF")
    with tempfile.TemporaryDirectory(prefix="hwdiff-") as work:
        fat = os.path.join(work, "fat")
        os.mkdir(fat)
        shutil.copyfile(port_replay, os.path.join(fat, "PortReplay.efi"))
        lines = ["fs0:"]
        for script in scripts:
            shutil.copyfile(script, os.path.join(fat, os.path.basename(script)))
            lines.append(f"PortReplay.efi {os.path.basename(script)}")
        lines += [f'echo "{MARKER_END}"', "reset -s"]
        with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        variables = os.path.join(work, "OVMF_VARS.fd")
        shutil.copyfile(OVMF_VARS, variables)
        command = qemu_command(OVMF_CODE, variables) + ["-drive", f"format=raw,file=fat:rw:{fat}"]
        try:
            log = run_serial(command, work, timeout, log_path)
        except BootFailed as e:
            raise Failed(f"{e} (serial log: {log_path})")
    lines = clean_lines(log)
    if not any(line.strip() == MARKER_END for line in lines):
        raise Failed(f"OVMF did not reach the end of the scripts (serial log: {log_path})")
    for line in lines:
        if line.startswith("port-replay:") and (": refused:" in line or "not replayed" in line or "cannot" in line):
            raise Failed(f"in OVMF: {line.strip()}")
    return parse_runs(lines, END_OVMF)


def valid_bcd(value: int) -> bool:
    return all((value >> shift) & 0xF <= 9 for shift in range(0, max(8, value.bit_length() + 3), 4))


def judge(rule: str, ovmf: int, board: int, before: tuple) -> str:
    """Why the two reads differ under the rule, or "" when they agree."""
    kind, _, argument = rule.partition(":")
    if kind == "":
        return "" if ovmf == board else "differ"
    if kind == "~mask":
        mask = int(argument, 0)
        return "" if ovmf & mask == board & mask else f"differ in the bits of 0x{mask:X}"
    if kind == "~bcd":
        bad = [side for side, value in (("OVMF", ovmf), ("board", board)) if not valid_bcd(value)]
        return f"not BCD on {', '.join(bad)}" if bad else ""
    if kind == "~range":
        low, high = (int(x, 0) for x in argument.split(":"))
        bad = [side for side, value in (("OVMF", ovmf), ("board", board)) if not low <= value <= high]
        return f"outside 0x{low:X}..0x{high:X} on {', '.join(bad)}" if bad else ""
    if kind in ("~up", "~same"):
        problems = []
        for side, value, previous in (("OVMF", ovmf, before[0]), ("board", board, before[1])):
            if previous is None:
                problems.append(f"no earlier read on {side}")
            elif kind == "~same" and value != previous:
                problems.append(f"moved on {side} (0x{previous:X} before)")
            elif kind == "~up" and not 0 < value - previous <= int(argument, 0):
                problems.append(f"did not move forward within {argument} on {side} (0x{previous:X} before)")
        return "; ".join(problems)
    raise Failed(f"unknown rule {rule}")


def compare(scripts: list[str], ovmf_runs: dict, board_runs: dict) -> int:
    failures = 0
    declared_seen = set()
    declared_lines = []
    for path in scripts:
        name = os.path.basename(path)
        reads = script_lines(path)
        print(f"script {name}: {len(reads)} reads")
        if name not in ovmf_runs or name not in board_runs:
            where = " and ".join(s for s, runs in (("OVMF", ovmf_runs), ("the board", board_runs)) if name not in runs)
            print(f"  FAIL: it did not run to its end in {where}")
            failures += 1
            continue
        ovmf, board = ovmf_runs[name], board_runs[name]
        # Per address, each side's previous read (for ~up and ~same).
        previous: dict[int, tuple] = {}
        compared = 0
        for number, (access, rule) in sorted(reads.items()):
            if number not in ovmf or number not in board:
                print(f"  FAIL line {number} {access}: no read reported")
                failures += 1
                continue
            address = int(access.split()[1], 0)
            before = previous.get(address, (None, None))
            previous[address] = (ovmf[number], board[number])
            why = judge(rule, ovmf[number], board[number], before)
            compared += 1
            if not why:
                continue
            shown = f"line {number} {access}{' ' + rule if rule else ''}: OVMF 0x{ovmf[number]:X}, board 0x{board[number]:X}"
            key = (name, number, access)
            if key in DECLARED:
                declared_seen.add(key)
                declared_lines.append(f"  {name} {shown} ({why}): {DECLARED[key]}")
            else:
                print(f"  FAIL {shown} ({why})")
                failures += 1
        print(f"  {compared} reads compared")
    for key in sorted(set(DECLARED) - declared_seen):
        print(f"FAIL declared difference {key[0]} line {key[1]} {key[2]} does not occur: remove the declaration")
        failures += 1
    print(f"declared differences ({len(declared_lines)}):")
    for line in declared_lines:
        print(line)
    return failures


def compare_state(before: dict, after: dict) -> int:
    """The chips as the replays found them against what they left."""
    failures = 0
    previous: dict[int, tuple] = {}
    for number, (access, rule) in sorted(script_lines(STATE_SCRIPT).items()):
        if number not in before or number not in after:
            print(f"FAIL state line {number} {access}: not read before and after the replays")
            failures += 1
            continue
        if judge(rule, before[number], after[number], (None, None)):
            print(f"FAIL state line {number} {access}{' ' + rule if rule else ''}: 0x{before[number]:X} before the "
                  f"replays, 0x{after[number]:X} after")
            failures += 1
    print(f"state of the chips in OVMF: {len(before)} reads, {failures} changed by the replays")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--images-dir", required=True, help="the host-built driver images")
    parser.add_argument("--port-replay", required=True, help="PortReplay.efi of the firmware build")
    parser.add_argument("--timeout", type=float, default=240)
    parser.add_argument("--log", default="hwdiff-serial.log")
    args = parser.parse_args()
    try:
        if not os.path.exists(args.port_replay):
            raise Failed(f"{args.port_replay} is missing: build the firmware preset first")
        with tempfile.TemporaryDirectory(prefix="hwdiff-scripts-") as work:
            scripts = [os.path.join(HERE, "scripts", p) for p in PROBES] + record(args.boardsim, args.images_dir, work)
            board_runs = replay_on_board(args.boardsim, scripts)
            state = [os.path.join(work, "state-before.replay"), os.path.join(work, "state-after.replay")]
            for path in state:
                shutil.copyfile(STATE_SCRIPT, path)
            ovmf_runs = replay_in_ovmf(args.port_replay, state[:1] + scripts + state[1:], args.timeout, args.log)
            failures = compare(scripts, ovmf_runs, board_runs)
            if "state-before.replay" not in ovmf_runs or "state-after.replay" not in ovmf_runs:
                print("FAIL: the chips' state was not read before and after the replays")
                failures += 1
            else:
                failures += compare_state(ovmf_runs["state-before.replay"], ovmf_runs["state-after.replay"])
    except Failed as failure:
        print(f"FAIL: {failure}")
        return 1
    print("PASS" if failures == 0 else f"FAIL: {failures} difference(s) neither mended nor declared")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
