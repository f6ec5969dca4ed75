"""QEMU with OVMF for the real-UEFI tests: the command's common part and the serial loop.

The shell waits for a key before startup.nsh; the loop answers its prompt with a
return, watches for the firmware's exception dump and gives up at a deadline.
"""

import os
import select
import subprocess
import time
from typing import Optional

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
QEMU = "qemu-system-x86_64"
EXCEPTION_TEXT = b"!!!! X64 Exception"
# Before it runs startup.nsh the shell counts down 5 s, waiting for a key; any
# key but ESC starts the script at once.
STARTUP_PROMPT = b"to skip"


class BootFailed(Exception):
    def __init__(self, message: str, log: bytes):
        super().__init__(message)
        self.log = log


def qemu_command(code: str, variables: str, machine: str = "q35", extra: tuple = ()) -> list[str]:
    """QEMU on the serial console alone, with the firmware and its variable store as flash."""
    return [
        QEMU, "-machine", machine, "-accel", "tcg", "-m", "256",
        "-nodefaults", "-display", "none", "-no-reboot", "-serial", "stdio", *extra,
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
    ]


def run_serial(command: list[str], work: str, timeout: float, log_path: Optional[str]) -> bytes:
    """Runs QEMU to its end and returns the serial log; BootFailed on a hang, an exception or a
    failing exit. The log goes to log_path as it comes; QEMU's stderr is printed at the end."""
    stderr_path = os.path.join(work, "qemu.stderr")
    with open(stderr_path, "wb") as stderr:
        qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
    log = bytearray()
    log_file = open(log_path, "wb") if log_path else None
    try:
        deadline = time.monotonic() + timeout
        fault_deadline = None
        key_sent = False
        while True:
            now = time.monotonic()
            if now > deadline:
                raise BootFailed(f"QEMU still running after {timeout:.0f} s: killed", bytes(log))
            if fault_deadline and now > fault_deadline:
                raise BootFailed("processor exception in the firmware", bytes(log))
            ready, _, _ = select.select([qemu.stdout], [], [], 0.5)
            if not ready:
                continue
            chunk = os.read(qemu.stdout.fileno(), 65536)
            if not chunk:
                break
            log += chunk
            if log_file:
                log_file.write(chunk)
                log_file.flush()
            if not key_sent and STARTUP_PROMPT in log:
                qemu.stdin.write(b"\r")  # starts startup.nsh without the countdown
                qemu.stdin.flush()
                key_sent = True
            if fault_deadline is None and EXCEPTION_TEXT in log:
                # Give the exception dump a moment to reach the log.
                fault_deadline = time.monotonic() + 2
        qemu.wait(timeout=10)
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
        if log_file:
            log_file.close()
        with open(stderr_path, "rb") as f:
            errors = f.read().decode(errors="replace").strip()
        if errors:
            print(f"QEMU stderr:\n{errors}")
    if qemu.returncode != 0:
        raise BootFailed(f"QEMU exited with status {qemu.returncode}", bytes(log))
    return bytes(log)
