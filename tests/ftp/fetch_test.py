#!/usr/bin/python3
"""`boardsim fetch` against a real FTP server (pyftpdlib on 127.0.0.1).

The output file is written while the download runs; these cases check what a
user sees of that: the saved file is the served one byte for byte, with the
usual permissions; a failed download leaves an existing output file as it was
and nothing else behind; a device as output is written in place.

    /usr/bin/python3 tests/ftp/fetch_test.py --boardsim build/host/tools/boardsim

Prints "N passed, N failed" and exits non-zero when a case fails or the server
or boardsim is missing.
"""
import argparse
import os
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "ftp_servers.py")
USER = "fetcher"
PASSWORD = "fetch-Pa55"
# Several receives' worth, and not a whole number of pages.
FILE_SIZE = 3 * 1024 * 1024 + 517
# Bounds on waiting for an event: the server's ready line, a fetch's end, the
# server's exit. Generous, as a loaded machine (CI runs on two cores) may be slow
# to start a process; none of them is a time anything is expected to take.
READY_WAIT = 120
FETCH_WAIT = 300
EXIT_WAIT = 60


def start_server(root):
    env = dict(os.environ, FTP_SERVER_PASSWORD=PASSWORD)
    process = subprocess.Popen([sys.executable, SERVERS, "pyftpdlib", "--root", root, "--user", USER,
                                "--stdin-guard"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    # The ready line is the event; a server that never says it is killed.
    deadline = time.monotonic() + READY_WAIT
    line = ""
    while time.monotonic() < deadline and process.poll() is None:
        if select.select([process.stdout], [], [], 1.0)[0]:
            line = process.stdout.readline().strip()
            break
    if not line.startswith("ready "):
        process.kill()
        sys.exit(f"fetch_test: the FTP server did not start: {line or 'no answer'}")
    return process, int(line.split()[1])


def fetch(boardsim, port, name, output):
    url = f"ftp://{USER}@127.0.0.1:{port}/{name}"
    command = [boardsim, "fetch", "--quiet", "--password-stdin", url, "-o", output]
    try:
        return subprocess.run(command, input=PASSWORD + "\n", text=True, capture_output=True, timeout=FETCH_WAIT)
    except subprocess.TimeoutExpired:
        # Killed by run(); a failed case, not a crash of the whole script.
        return subprocess.CompletedProcess(command, -1, "", f"did not end within {FETCH_WAIT} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--boardsim", required=True)
    args = parser.parse_args()
    if not os.access(args.boardsim, os.X_OK):
        sys.exit(f"fetch_test: {args.boardsim} is missing")

    failures = []
    passed = 0

    def check(condition, what):
        nonlocal passed
        if condition:
            passed += 1
        else:
            failures.append(what)
            print(f"FAILED: {what}", flush=True)

    with tempfile.TemporaryDirectory(prefix="fetch-test-") as work:
        served = os.path.join(work, "served")
        os.mkdir(served)
        content = os.urandom(FILE_SIZE)
        with open(os.path.join(served, "image.bin"), "wb") as f:
            f.write(content)
        out = os.path.join(work, "out")
        os.mkdir(out)
        server, port = start_server(served)
        try:
            # A whole file, saved under its name with the usual mode.
            saved = os.path.join(out, "image.bin")
            old_mask = os.umask(0o022)
            try:
                result = fetch(args.boardsim, port, "image.bin", saved)
            finally:
                os.umask(old_mask)
            check(result.returncode == 0, f"fetch of image.bin exits 0 (got {result.returncode}: {result.stderr})")
            with open(saved, "rb") as f:
                check(f.read() == content, "the saved file is the served file byte for byte")
            check(os.stat(saved).st_mode & 0o777 == 0o644, "the saved file has mode 0644 under umask 022")
            check(os.listdir(out) == ["image.bin"], f"nothing but the file in the folder: {os.listdir(out)}")

            # A failed download keeps what the output file held.
            kept = os.path.join(out, "kept.bin")
            with open(kept, "wb") as f:
                f.write(b"earlier contents")
            result = fetch(args.boardsim, port, "missing.bin", kept)
            check(result.returncode == 1, f"fetch of a missing file fails (got {result.returncode})")
            check("the server has no such file: 550 " in result.stderr,
                  f"the failure names the step and the server's reply: {result.stderr.strip()}")
            with open(kept, "rb") as f:
                check(f.read() == b"earlier contents", "a failed fetch leaves the existing output file as it was")
            check(sorted(os.listdir(out)) == ["image.bin", "kept.bin"],
                  f"a failed fetch leaves nothing behind: {sorted(os.listdir(out))}")

            # A device is written in place, not replaced.
            result = fetch(args.boardsim, port, "image.bin", "/dev/null")
            check(result.returncode == 0, f"fetch to /dev/null exits 0 (got {result.returncode}: {result.stderr})")
            check(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"), "/dev/null is still a device")
        finally:
            server.stdin.close()
            server.terminate()
            # How long the server takes to go says nothing about boardsim.
            try:
                server.wait(timeout=EXIT_WAIT)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()

    print(f"{passed} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
