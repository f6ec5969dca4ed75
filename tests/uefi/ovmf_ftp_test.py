#!/usr/bin/python3
"""Downloads files through FtpTransferDxe in OVMF under QEMU, over OVMF's own
network stack, from proftpd and from pyftpdlib on 127.0.0.1.

One boot serves both servers. The guest's network is QEMU's user network with
restrict=on, so it reaches nothing outside QEMU; each port it may use (each
server's control port and its few passive ports) is forwarded by a guestfwd
rule to a socat that connects to that port on the host's loopback, one socat
per connection. The guest sees every server at 10.0.2.100.

On the FAT drive, startup.nsh binds the network (connect -r, DHCP), loads the
test bench's socket transport (Tcp4TransportDxe.efi, over the firmware's TCP4)
and FtpTransferDxe.efi, and runs FtpDownload.efi once per server. That
application creates an instance per file, runs GetFile with a progress record
and callback, and prints the status, the size and SHA-256 of what came and what
the callback saw; this script compares them with the served files (CASES).
Then Tcp4Facts.efi asks OVMF's TCP4 driver, over one connection to proftpd's
control port, the questions whose answers the board's TCP model copies
(TCP4_FACTS; sim/modules/Tcp4Connection and its unit test give the board's).

    /usr/bin/python3 tests/uefi/ovmf_ftp_test.py --image-dir build/firmware \\
        --transport build/firmware/testbench/Tcp4TransportDxe.efi [--log serial.log]

"""

import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_boot import OVMF_CODE, OVMF_VARS, QEMU, BootFailed, qemu_command, run_serial  # noqa: E402
from ovmf_driver_test import (SUBSYSTEM_APPLICATION, SUBSYSTEM_BOOT_SERVICE_DRIVER, clean_lines,
                              image_format_problem)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVERS_SCRIPT = os.path.join(REPO, "tests", "ftp", "ftp_servers.py")
SOCAT = "/usr/bin/socat"
GUEST_SERVER = "10.0.2.100"
USER = "uefi"
PASSIVE_PORTS = 4  # per server; one download at a time needs one, a few spare
MIB = 1024 * 1024

APP = "FtpDownload.efi"
FACTS_APP = "Tcp4Facts.efi"
FTP_DRIVER = "FtpTransferDxe.efi"
TRANSPORT = "Tcp4TransportDxe.efi"


@dataclass(frozen=True)
class Case:
    name: str
    path: str                # as the driver asks for it, from the login folder
    content: Optional[bytes]  # None: the server has no such file


def payload(size: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(size)


CASES = [
    # Sizes that leave 56 and 55 bytes after the last whole 64-byte block: the
    # two edges of the application's SHA-256 padding.
    Case("small file", "small.txt", payload(16 * 64 + 56, 1)),
    # In a folder, so the session changes directory first; not a whole number
    # of segments or pages.
    Case("file of a few MiB", "pub/fw/image.bin", payload(3 * MIB + 55, 2)),
    Case("zero-byte file", "empty.bin", b""),
    Case("missing file", "pub/none.bin", None),
]

SERVERS = ["proftpd", "pyftpdlib"]

# What OVMF's TCP4 driver answers, and the board's TCP model with it: a change
# on either side is a difference to mend or to declare.
TCP4_FACTS = {
    "receive-before-configure": "EFI_NOT_STARTED",
    "connect": "EFI_SUCCESS",
    "receive-data-length-not-fragment-sum": "EFI_INVALID_PARAMETER",
    "receive-without-room": "EFI_INVALID_PARAMETER",
    "transmit-data-length-not-fragment-sum": "EFI_INVALID_PARAMETER",
    "greeting": "EFI_SUCCESS",
    "receive-same-token-twice": "EFI_ACCESS_DENIED",
    "cancel-queued-receive": "EFI_SUCCESS",
    "cancelled-receive-completes": "EFI_ABORTED",
    "cancel-again": "EFI_NOT_FOUND",
    "transmit": "EFI_SUCCESS",
    "quit-reply": "EFI_SUCCESS",
    "receive-after-peer-closed": "EFI_CONNECTION_FIN",
    "close": "EFI_SUCCESS",
    "receive-after-close": "EFI_ACCESS_DENIED",
    "transmit-after-close": "EFI_ACCESS_DENIED",
    "close-after-close": "EFI_SUCCESS",
}


# ---------------------------------------------------------------------------
# The servers
# ---------------------------------------------------------------------------

def free_port_block(count: int, taken: set) -> int:
    """The first of count consecutive ports that are free on 127.0.0.1 now."""
    rng = random.Random()
    for _ in range(200):
        base = rng.randrange(20000, 60000 - count)
        ports = range(base, base + count)
        if taken.intersection(ports):
            continue
        sockets = []
        try:
            for port in ports:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sockets.append(s)
                s.bind(("127.0.0.1", port))
            taken.update(ports)
            return base
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    raise RuntimeError("no block of free ports on 127.0.0.1")


class Server:
    def __init__(self, kind: str, port: int, passive: range):
        self.kind = kind
        self.port = port
        self.passive = passive
        self.process = None

    @staticmethod
    def start(kind: str, root: str, password: str, passive: range) -> "Server":
        server = Server(kind, 0, passive)
        server.launch(root, password)
        return server

    def launch(self, root: str, password: str) -> None:
        kind, passive = self.kind, self.passive
        env = dict(os.environ, FTP_SERVER_PASSWORD=password)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", SERVERS_SCRIPT, kind, "--root", root, "--user", USER, "--stdin-guard",
             "--passive-ports", f"{passive.start}-{passive.stop - 1}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError(f"{kind} did not start: {line or 'no answer'}")
        self.port = int(line.split()[1])

    def ports(self) -> list[int]:
        return [self.port, *self.passive]

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.stdin.close()
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def serve_files(root: str) -> None:
    for case in CASES:
        if case.content is None:
            continue
        path = os.path.join(root, case.path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(case.content)
    # proftpd's session runs as nobody: everything readable by everyone.
    for folder, _, files in os.walk(root):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)


# ---------------------------------------------------------------------------
# The boot
# ---------------------------------------------------------------------------

def cases_file(server: Server, password: str) -> str:
    lines = [f"{GUEST_SERVER} {server.port} {USER} {password}"] + [case.path for case in CASES]
    return "\r\n".join(lines) + "\r\n"


def startup_script(servers: list[Server]) -> str:
    lines = [
        "fs0:",
        # OVMF binds the network drivers only when asked, with a boot order
        # from the disk; DHCP gives 10.0.2.15 a moment later.
        "connect -r",
        "ifconfig -s eth0 dhcp",
        "stall 3000000",
        "ifconfig -l eth0",
        f"load {TRANSPORT}",
        f"load {FTP_DRIVER}",
    ]
    lines += [f"{APP} {server.kind}.txt" for server in servers]
    lines.append(f"{FACTS_APP} {GUEST_SERVER} {servers[0].port}")
    lines += ["echo \"ftp-test: end\"", "reset -s"]
    return "\r\n".join(lines) + "\r\n"


def forwarding_rules(servers: list[Server]) -> str:
    # One rule per port: each guest connection to it runs its own socat.
    return ",".join(f"guestfwd=tcp:{GUEST_SERVER}:{port}-cmd:{SOCAT} - TCP:127.0.0.1:{port}"
                    for server in servers for port in server.ports())


def boot(work: str, image_dir: str, transport: str, servers: list[Server], password: str, timeout: float,
         log_path: Optional[str]) -> bytes:
    fat = os.path.join(work, "fat")
    os.mkdir(fat)
    for image in (APP, FACTS_APP, FTP_DRIVER):
        shutil.copyfile(os.path.join(image_dir, image), os.path.join(fat, image))
    shutil.copyfile(transport, os.path.join(fat, TRANSPORT))
    for server in servers:
        with open(os.path.join(fat, f"{server.kind}.txt"), "w", newline="") as f:
            f.write(cases_file(server, password))
    with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
        f.write(startup_script(servers))
    vars_copy = os.path.join(work, "OVMF_VARS.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    command = qemu_command(OVMF_CODE, vars_copy) + [
        # restrict=on: the guest reaches nothing but the forwarded ports.
        "-netdev", f"user,id=net0,restrict=on,{forwarding_rules(servers)}",
        # No option ROM: OVMF's own virtio-net driver.
        "-device", "virtio-net-pci,netdev=net0,romfile=",
        # The FAT drive first, so OVMF does not try a network boot.
        "-drive", f"if=none,id=disk0,format=raw,file=fat:rw:{fat}",
        "-device", "ide-hd,drive=disk0,bootindex=1",
    ]
    return run_serial(command, work, timeout, log_path)


# ---------------------------------------------------------------------------
# Reading the log
# ---------------------------------------------------------------------------

APP_LINE = re.compile(r"^(ftp-download|socket-transport): (.*)$")
SERVER_LINE = re.compile(r"^server (\S+) port (\d+) user (\S+)$")
GET_LINE = re.compile(r"^get (\S+)$")
RESULT_LINE = re.compile(r"^result (\S+): (\S+)(?: size (\d+) sha256 ([0-9a-f]{64}))?$")
PROGRESS_LINE = re.compile(
    r"^progress (\S+): calls (\d+) first (\d+) last (\d+) total (\d+) record (-?\d+)/(-?\d+) growing (yes|no)"
    r" overran (yes|no) null (yes|no) other (yes|no)$")
FACT_LINE = re.compile(r"^tcp4-facts: (\S+) (\S+)$")
CONNECT_LINE = re.compile(r"^socket \d+ connect (\S+):(\d+): (\S+)$")
WAITED_LINE = re.compile(r"^socket \d+ receive waited out its (\d+) s$")


def runs_by_server(lines: list[str]) -> dict[int, dict[str, list[tuple[str, str]]]]:
    """Per control port, per path: the (source, text) lines the application and
    the transport printed while that file was fetched."""
    runs: dict[int, dict[str, list[tuple[str, str]]]] = {}
    current_server = None
    current_path = None
    for line in lines:
        match = APP_LINE.match(line.strip())
        if not match:
            continue
        source, text = match.groups()
        server = SERVER_LINE.match(text)
        if source == "ftp-download" and server:
            current_server = runs.setdefault(int(server.group(2)), {})
            current_path = None
            continue
        get = GET_LINE.match(text)
        if source == "ftp-download" and get and current_server is not None:
            current_path = get.group(1)
            current_server[current_path] = []
            continue
        if current_server is not None and current_path is not None:
            current_server[current_path].append((source, text))
    return runs


class CheckFailed(Exception):
    pass


def check_case(case: Case, run: list[tuple[str, str]], server: Server) -> None:
    results = [RESULT_LINE.match(t) for s, t in run if s == "ftp-download" and t.startswith("result ")]
    progress = [PROGRESS_LINE.match(t) for s, t in run if s == "ftp-download" and t.startswith("progress ")]
    if len(results) != 1 or not results[0] or len(progress) != 1 or not progress[0]:
        raise CheckFailed("no result and progress line for it")
    result, seen = results[0], progress[0]
    for source, text in run:
        connect = CONNECT_LINE.match(text) if source == "socket-transport" else None
        if connect and (connect.group(1) != GUEST_SERVER or int(connect.group(2)) not in server.ports()):
            raise CheckFailed(f"a connection went to {connect.group(1)}:{connect.group(2)}")
    calls, first, last, total, received, record_total = (int(seen.group(i)) for i in range(2, 8))
    flags = dict(zip(("growing", "overran", "null", "other"), (seen.group(i) == "yes" for i in range(8, 12))))
    if case.content is None:
        if result.group(2) == "EFI_SUCCESS":
            raise CheckFailed("GetFile succeeded for a file the server does not have")
        if calls != 0:
            raise CheckFailed(f"the progress callback ran {calls} time(s)")
        waits = [int(WAITED_LINE.match(t).group(1)) for s, t in run if s == "socket-transport" and WAITED_LINE.match(t)]
        if waits:
            raise CheckFailed(f"GetFile failed ({result.group(2)}) only after a receive waited out its "
                              f"{waits[0]} s: the failure reply was not taken as the end of the exchange")
        return
    size = len(case.content)
    if result.group(2) != "EFI_SUCCESS":
        raise CheckFailed(f"GetFile returned {result.group(2)}")
    if int(result.group(3)) != size or result.group(4) != hashlib.sha256(case.content).hexdigest():
        raise CheckFailed(f"{result.group(3)} bytes with SHA-256 {result.group(4)} came, "
                          f"not the served {size} bytes")
    if (received, record_total) != (size, size):
        raise CheckFailed(f"the progress record ends at {received}/{record_total}, not {size}/{size}")
    if size == 0:
        if calls != 0:
            raise CheckFailed(f"the callback ran {calls} time(s) for an empty file")
        return
    if calls == 0 or last != size or total != size or first == 0 or first > size:
        raise CheckFailed(f"the callback saw calls {calls}, first {first}, last {last}, total {total}")
    if not flags["growing"] or flags["overran"] or flags["null"] or flags["other"]:
        raise CheckFailed(f"the callback saw {flags}")


def run_boot(args) -> tuple[list[Server], dict, bool]:
    """Starts the servers, boots, and returns the servers, what each download
    printed and whether the script ran to its end; exits on a failed start."""
    password = "uefi-" + os.urandom(6).hex()
    servers: list[Server] = []
    with tempfile.TemporaryDirectory(prefix="ovmf-ftp-test-") as work:
        os.chmod(work, 0o755)
        root = os.path.join(work, "served")
        os.mkdir(root)
        serve_files(root)
        started = time.monotonic()
        try:
            taken: set = set()
            for kind in SERVERS:
                base = free_port_block(PASSIVE_PORTS, taken)
                servers.append(Server.start(kind, root, password, range(base, base + PASSIVE_PORTS)))
                taken.add(servers[-1].port)
            log = boot(work, args.image_dir, args.transport, servers, password, args.timeout, args.log)
        except RuntimeError as e:
            sys.exit(f"FAIL: {e}")
        except BootFailed as e:
            print(f"FAIL: {e}; log tail:")
            for line in clean_lines(e.log)[-40:]:
                print(f"| {line}")
            sys.exit(1)
        finally:
            for server in servers:
                server.stop()
            print(f"servers and boot took {time.monotonic() - started:.1f} s")
    lines = clean_lines(log)
    ended = "ftp-test: end" in (line.strip() for line in lines)
    if not ended:
        print("FAIL: the shell script did not run to its end; log tail:")
        for line in lines[-40:]:
            print(f"| {line}")
    facts = dict(m.groups() for m in (FACT_LINE.match(line.strip()) for line in lines) if m)
    return servers, runs_by_server(lines), facts, ended


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image-dir", help="the firmware build folder (FtpTransferDxe.efi, FtpDownload.efi)")
    parser.add_argument("--transport", help="the test bench's Tcp4TransportDxe.efi")
    parser.add_argument("--timeout", type=float, default=240, help="seconds before QEMU is killed and the test fails")
    parser.add_argument("--log", help="also write the raw serial log here")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    problems = []
    for tool, package in ((shutil.which(QEMU), "qemu-system-x86"), (OVMF_CODE, "ovmf"), (OVMF_VARS, "ovmf"),
                          (SOCAT, "socat")):
        if tool is None or not os.path.exists(tool):
            problems.append(f"{tool or QEMU} not found (Debian package {package})")
    if not args.image_dir or not args.transport:
        problems.append("a boot needs --image-dir and --transport")
    else:
        for path, subsystem in ((os.path.join(args.image_dir, APP), SUBSYSTEM_APPLICATION),
                                (os.path.join(args.image_dir, FACTS_APP), SUBSYSTEM_APPLICATION),
                                (os.path.join(args.image_dir, FTP_DRIVER), SUBSYSTEM_BOOT_SERVICE_DRIVER),
                                (args.transport, SUBSYSTEM_BOOT_SERVICE_DRIVER)):
            if not os.path.isfile(path):
                problems.append(f"{path} is missing: build the firmware first (make firmware)")
            elif problem := image_format_problem(path, subsystem):
                problems.append(f"{path}: {problem}")
    if problems:
        for problem in problems:
            print(f"FAIL: {problem}")
        return 1
    servers, runs, facts, ended = run_boot(args)

    failed = passed = 0
    for server in servers:
        print(f"{server.kind} (control port {server.port}, passive {server.passive.start}-{server.passive.stop - 1})")
        for case in CASES:
            run = runs.get(server.port, {}).get(case.path)
            try:
                if run is None:
                    raise CheckFailed("FtpDownload.efi never asked for it")
                check_case(case, run, server)
                print(f"  ok    {case.name} ({case.path})")
                passed += 1
            except CheckFailed as e:
                failed += 1
                print(f"  FAIL  {case.name} ({case.path}): {e}")
                for source, text in run or []:
                    print(f"        | {source}: {text}")
    wrong = {name: (facts.get(name, "nothing"), expected) for name, expected in TCP4_FACTS.items()
             if facts.get(name) != expected}
    if wrong:
        failed += 1
        print("  FAIL  OVMF's TCP4 driver answers otherwise than the board's TCP model:")
        for name, (seen, expected) in wrong.items():
            print(f"        {name}: {seen}, the model {expected}")
    else:
        print(f"  ok    OVMF's TCP4 driver answers as the board's TCP model ({len(TCP4_FACTS)} questions)")
        passed += 1
    if not ended:
        failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
