#!/usr/bin/python3
"""Instructions of a whole simulated boot, per driver, counted by callgrind.

Runs `boardsim boot` (every driver on the default board, as `make boot` does, on
a fresh NVRAM file) under valgrind's callgrind, with a profile dump before and
after every driver entry point and before ready-to-boot, then prints how many
instructions each driver's entry point took (its own code and every service of
the simulated firmware it called, notifications that run meanwhile included),
what the board spent around them (start-up, loading the images, the timer run
before ready-to-boot), and ready-to-boot with the end of the run.
Beside each entry's figure it prints the part spent inside the driver images
and the part spent in the board (the simulated firmware and the C library). The
board loads every image from a private in-memory copy, which callgrind cannot
name: their code is the object it calls "???". During an entry that is the
driver's own image, and any other image's notification that runs meanwhile.
Callgrind counts are deterministic, so a change of a few percent is a change in
the code, not noise. It prints figures; it never passes or fails.

    /usr/bin/python3 bench/boot_instructions.py [--boardsim build/host/tools/boardsim]
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VALGRIND = "/usr/bin/valgrind"
# The board enters every driver through EnterImage, which calls CallImageEntry,
# which calls the entry point: a dump before the outer one closes the board's
# part, a dump after the inner one closes the driver's (callgrind takes one
# trigger per function). Ready-to-boot opens the boot manager's part.
ENTER_IMAGE = "*EnterImage*"
ENTRY_CALL = "*CallImageEntry*"
READY_TO_BOOT = "sim::Board::SignalReadyToBoot*"


def totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    return 0


def image_costs(path):
    """Instructions per object (executable, library, image) in one callgrind dump: the
    self cost of every function, summed by the object it lies in."""
    names = {}
    costs = {}
    current = None
    skip_next = False
    with open(path) as f:
        for line in f:
            if skip_next:
                # The inclusive cost of a call, already counted in the callee's own lines.
                skip_next = False
                continue
            if line.startswith("ob=") or line.startswith("cob="):
                # Object names are numbered on first use, in ob= and cob= lines alike.
                match = re.match(r"c?ob=(?:\((\d+)\))?\s*(.*)", line.rstrip("\n"))
                ident, name = match.group(1), match.group(2)
                if ident is not None and name:
                    names[ident] = name
                if line.startswith("ob="):
                    current = names.get(ident, name) if ident is not None else name
            elif line.startswith("calls="):
                skip_next = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                fields = line.split()
                if len(fields) >= 2 and current is not None:
                    costs[current] = costs.get(current, 0) + int(fields[1])
    return costs


# The object callgrind books the images' code under: code mapped from a file it
# cannot open again (the images' private copies) has no object name.
IMAGE_OBJECT = "???"


def trigger(path):
    with open(path) as f:
        for line in f:
            if line.startswith("desc: Trigger:"):
                return line.split(":", 2)[2].strip()
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--boardsim", default=os.path.join(REPO, "build", "host", "tools", "boardsim"))
    args = parser.parse_args()
    for tool in (args.boardsim, VALGRIND):
        if not os.access(tool, os.X_OK):
            sys.exit(f"boot_instructions: {tool} is missing")

    work = tempfile.mkdtemp(prefix="boot-instructions-")
    try:
        out = os.path.join(work, "callgrind.out")
        nvram = os.path.join(work, "nvram.bin")
        command = [VALGRIND, "--tool=callgrind", f"--callgrind-out-file={out}",
                   f"--dump-before={ENTER_IMAGE}", f"--dump-after={ENTRY_CALL}",
                   f"--dump-before={READY_TO_BOOT}",
                   args.boardsim, "boot", "--nvram", nvram]
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"boot_instructions: the boot failed under callgrind ({result.returncode}):\n{result.stderr}")
        started = re.findall(r"^start (\S+)", result.stdout, re.MULTILINE)

        def part_number(path):
            suffix = path.rsplit(".", 1)[1]
            return int(suffix) if suffix.isdigit() else 1 << 30  # the final dump comes last

        parts = sorted(glob.glob(out + "*"), key=part_number)
        drivers = []
        board = 0
        index = 0
        per_part = [image_costs(path) for path in parts]
        for path, costs in zip(parts[:-1], per_part):
            cost = totals(path)
            if trigger(path).startswith("--dump-after"):
                name = started[index] if index < len(started) else f"image {index + 1}"
                drivers.append((name, cost, costs.get(IMAGE_OBJECT, 0)))
                index += 1
            else:
                board += cost  # start-up, image loading, the timer run before ready-to-boot
        if drivers and all(own == 0 for _, _, own in drivers):
            sys.exit(f"boot_instructions: no instructions in callgrind's object {IMAGE_OBJECT!r}; "
                     "has the board's way of loading the images (private in-memory copies) changed?")
        boot_manager = totals(parts[-1])  # ready-to-boot, the end of the boot, exit
        if len(drivers) != len(started):
            sys.exit(f"boot_instructions: {len(started)} images started but {len(drivers)} entry profiles; "
                     f"has the board's entry call ({ENTRY_CALL}) been renamed?")
        in_drivers = sum(c for _, c, _ in drivers)
        total = in_drivers + board + boot_manager
        print("Instructions of a whole boot (boardsim boot, every driver, default board, fresh NVRAM), "
              "counted by callgrind:")
        print(f"  {'driver entry':32s} {'instructions':>12s} {'in images':>12s} {'in the board':>12s}")
        for name, cost, own in drivers:
            print(f"  {name:32s} {cost:12,d} {own:12,d} {cost - own:12,d}")
        print(f"  {'all driver entries':32s} {in_drivers:12,d}")
        print(f"  {'board: start-up, loading, timer':32s} {board:12,d}")
        print(f"  {'ready-to-boot, end, exit':32s} {boot_manager:12,d}")
        print(f"  {'whole run':32s} {total:12,d}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
