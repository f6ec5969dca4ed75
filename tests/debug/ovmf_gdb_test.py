#!/usr/bin/python3
"""Debugs a firmware driver image in OVMF under QEMU with gdb, as README shows.

Two boots of the same machine (OVMF places an image the same way on every boot
of the same machine):
  1. the UEFI shell loads the driver; its `load` prints where the image went
     ("Image 'FS0:\\CaseOpenDxe.efi' loaded at DEA0000 - Success");
  2. QEMU waits for gdb (-S, with its gdb stub on a socket of the test's own);
     gdb in batch mode connects, adds the driver's debug image
     (build/firmware/<Driver>.debug) with one offset, the load address minus
     the image's base, breaks on the entry and continues; the shell loads the
     driver again.
Passes when gdb stops in the entry: at the address the image's header gives
for its entry point, in the driver's own source file on a line of the entry,
showing that very line; when the driver's globals, read through the debug
image, hold what the entry was given (the system table in RDX) once the entry
has stored them; and when the boot then runs on, with the image at the same
address. A missing QEMU, OVMF or gdb fails the test.
"""

import argparse
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "uefi"))
from qemu_boot import OVMF_CODE, OVMF_VARS, QEMU, STARTUP_PROMPT, qemu_command  # noqa: E402

IMAGE_BASE = 0x140000000  # the shipped images' preferred base (lld-link's default)


class Failed(Exception):
    pass


def entry_rva(image: str) -> int:
    with open(image, "rb") as f:
        data = f.read()
    pe, = struct.unpack_from("<I", data, 0x3C)
    return struct.unpack_from("<I", data, pe + 24 + 16)[0]


def wait_listening(path: str, machine: "Machine", timeout: float) -> None:
    """Until QEMU's gdb stub listens on its socket (QEMU makes the file then)."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if machine.qemu.poll() is not None:
            raise Failed(f"QEMU ended before its gdb stub listened:\n{machine.text()[-2000:]}")
        if time.monotonic() > deadline:
            raise Failed(f"QEMU's gdb stub did not listen on {path} within {timeout:.0f} s")
        time.sleep(0.1)


class Machine:
    """One QEMU boot whose serial console is read (and answered) in a thread."""

    def __init__(self, fat: str, work: str, extra: list):
        vars_copy = os.path.join(work, f"vars-{len(os.listdir(work))}.fd")
        shutil.copyfile(OVMF_VARS, vars_copy)
        command = qemu_command(OVMF_CODE, vars_copy, extra=("-nic", "none"))
        command += ["-drive", f"format=raw,file=fat:rw:{fat}", *extra]
        self.log = bytearray()
        self.qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        key_sent = False
        while True:
            ready, _, _ = select.select([self.qemu.stdout], [], [], 0.5)
            if not ready:
                if self.qemu.poll() is not None:
                    return
                continue
            chunk = os.read(self.qemu.stdout.fileno(), 65536)
            if not chunk:
                return
            self.log += chunk
            if not key_sent and STARTUP_PROMPT in self.log:
                self.qemu.stdin.write(b"\r")
                self.qemu.stdin.flush()
                key_sent = True

    def wait(self, timeout: float) -> str:
        try:
            self.qemu.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.qemu.kill()
            self.qemu.wait()
            self.reader.join(5)
            raise Failed(f"QEMU still running after {timeout:.0f} s: killed\n{self.text()[-2000:]}")
        self.reader.join(5)
        return self.text()

    def kill(self) -> None:
        if self.qemu.poll() is None:
            self.qemu.kill()
            self.qemu.wait()

    def text(self) -> str:
        return re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", self.log.decode(errors="replace"))


def loaded_at(serial: str, image: str) -> int:
    m = re.search(rf"Image 'FS0:\\{re.escape(image)}' loaded at ([0-9A-Fa-f]+) - Success", serial)
    if not m:
        raise Failed(f"the shell did not say where it loaded {image}:\n{serial[-2000:]}")
    return int(m.group(1), 16)


def line_after_init(source_path: str, driver: str) -> int:
    """The first statement after the entry's DriverLibInit call."""
    with open(source_path) as f:
        source = f.read().splitlines()
    entry = next((i for i, text in enumerate(source) if re.search(rf"\b{driver}Entry\(", text)), None)
    init = next((i for i in range(entry or 0, len(source)) if "DriverLibInit(" in source[i]), None)
    if entry is None or init is None:
        raise Failed(f"{source_path}: no {driver}Entry calling DriverLibInit")
    for i in range(init + 1, len(source)):
        text = source[i].strip()
        if text and not text.startswith("//"):
            return i + 1
    raise Failed(f"{source_path}: nothing after DriverLibInit")


def check_stop(out: str, driver: str, source_dir: str, entry_address: int) -> list:
    problems = []
    stop = re.search(rf"^Breakpoint 1, (0x[0-9a-f]+ in )?{driver}Entry \(.*\) at (\S+):(\d+)\n(\d+)\t(.*)$",
                     out, re.M)
    if stop is None:
        return [f"gdb did not stop at {driver}Entry with a file and line"]
    path, line = stop.group(2), int(stop.group(3))
    if int(stop.group(4)) != line:
        problems.append(f"stop names line {line} but shows line {stop.group(4)}")
    pc = re.search(r"^stop pc: (0x[0-9a-f]+)$", out, re.M)
    if pc is None or int(pc.group(1), 16) != entry_address:
        problems.append(f"stopped at {pc.group(1) if pc else '?'}, the image's entry point is at"
                        f" 0x{entry_address:x}")
    located = re.search(r"^Located in (\S+)$", out, re.M)
    driver_dir = os.path.realpath(os.path.join(source_dir, driver)) + os.sep
    if located is None or not os.path.realpath(located.group(1)).startswith(driver_dir):
        problems.append(f"the stop is in {located.group(1) if located else path}, not in {driver_dir}")
    else:
        with open(located.group(1)) as f:
            source = f.read().splitlines()
        entry = next((i + 1 for i, text in enumerate(source) if re.search(rf"\b{driver}Entry\(", text)), None)
        if entry is None or not entry <= line <= len(source):
            problems.append(f"line {line} is not in the entry (defined on line {entry})")
        elif source[line - 1].rstrip() != stop.group(5).rstrip():
            problems.append(f"gdb shows {stop.group(5)!r}, the file has {source[line - 1]!r} on line {line}")
    for name in ("LibSystemTable", "LibBootServices"):
        if not re.search(rf"^{name} as given: 1$", out, re.M):
            problems.append(f"{name}, read through the debug image, is not what the entry was given")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image-dir", required=True, help="the firmware build tree")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--driver", default="CaseOpenDxe")
    parser.add_argument("--gdb", default="gdb")
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    for tool in (QEMU, args.gdb):
        if shutil.which(tool) is None:
            print(f"FAIL: {tool} not found; scripts/install-deps.sh installs it")
            return 1
    for path in (OVMF_CODE, OVMF_VARS):
        if not os.path.exists(path):
            print(f"FAIL: {path} is missing; scripts/install-deps.sh installs ovmf")
            return 1
    image = os.path.join(args.image_dir, args.driver + ".efi")
    debug_image = os.path.join(args.image_dir, args.driver + ".debug")
    for path in (image, debug_image):
        if not os.path.exists(path):
            print(f"FAIL: {path} is missing: build the firmware first (make firmware)")
            return 1

    try:
        after_init = line_after_init(os.path.join(args.source_dir, args.driver, args.driver + ".cpp"), args.driver)
    except (OSError, Failed) as e:
        print(f"FAIL: {e}")
        return 1

    with tempfile.TemporaryDirectory(prefix="ovmf-gdb-") as work:
        fat = os.path.join(work, "fat")
        os.mkdir(fat)
        shutil.copyfile(image, os.path.join(fat, args.driver + ".efi"))
        with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
            f.write(f"fs0:\r\nload {args.driver}.efi\r\nreset -s\r\n")
        machines = []
        try:
            first = Machine(fat, work, [])
            machines.append(first)
            base = loaded_at(first.wait(args.timeout), args.driver + ".efi")
            entry_address = base + entry_rva(image)
            print(f"boot 1: {args.driver}.efi loaded at 0x{base:X}, entry point 0x{entry_address:X}")

            # The stub on a socket of this test's own (README's -s is TCP port 1234).
            stub = os.path.join(work, "gdb.sock")
            second = Machine(fat, work, ["-gdb", f"unix:{stub},server=on,wait=off", "-S"])
            machines.append(second)
            command = [
                args.gdb, "-nx", "-batch", "-iex", "set debuginfod enabled off",
                "-ex", "set pagination off", "-ex", "set confirm off",
                "-ex", f"target remote {stub}",
                "-ex", f"add-symbol-file {debug_image} -o 0x{base:X}-0x{IMAGE_BASE:X}",
                "-ex", f"break {args.driver}Entry",
                "-ex", "continue",
                "-ex", 'printf "stop pc: 0x%lx\\n", $pc',
                "-ex", "info source",
                "-ex", "set $st = $rdx",
                # The entry stores what it was given first thing; past that line,
                # the globals read through the debug image hold it.
                "-ex", f"advance {args.driver}.cpp:{after_init}",
                "-ex", 'printf "LibSystemTable as given: %d\\n", LibSystemTable == $st',
                "-ex", 'printf "LibBootServices as given: %d\\n", '
                       'LibBootServices == ((EFI_SYSTEM_TABLE *) $st)->BootServices',
                "-ex", "detach",
            ]
            wait_listening(stub, second, args.timeout)
            try:
                gdb = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout)
            except subprocess.TimeoutExpired as e:
                raise Failed(f"gdb did not finish within {args.timeout:.0f} s\n{e.stdout or ''}")
            out = gdb.stdout + gdb.stderr
            serial = second.wait(args.timeout)
            problems = check_stop(out, args.driver, args.source_dir, entry_address)
            again = loaded_at(serial, args.driver + ".efi")
            if again != base:
                problems.append(f"boot 2 loaded the image at 0x{again:X}, boot 1 at 0x{base:X}")
        except Failed as e:
            print(f"FAIL: {e}")
            return 1
        finally:
            for machine in machines:
                machine.kill()
    if problems:
        print(f"FAIL: gdb in OVMF ({args.driver})")
        for p in problems:
            print(f"  - {p}")
        print("\n".join(out.splitlines()[-40:]))
        return 1
    print("\n".join(line for line in out.splitlines() if line.startswith(("Breakpoint 1", "stop pc", "Lib"))))
    print(f"ok: gdb stopped in {args.driver}Entry in OVMF, in its source, with its globals")
    return 0


if __name__ == "__main__":
    sys.exit(main())
