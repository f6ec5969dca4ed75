#!/usr/bin/python3
"""FTP download throughput: FtpTransferDxe on the simulated board against curl.

Starts proftpd on 127.0.0.1 (tests/ftp/ftp_servers.py: its own configuration in
a temporary folder), serves one file of --size MiB (256 by default), and
downloads it --runs times each through `boardsim fetch` and through curl, in
pairs: both clients write their copy into the same folder, one after the other,
the one that goes first changing from pair to pair. Every copy is checked byte
for byte. It prints the best throughput of each client and their ratio, and the
median of the pairs' ratios with their spread: a pair's two runs meet the same
state of the machine, so the median of pairs is the figure the goal is judged
on. It prints figures; it never passes or fails on speed.

Each run starts after a pause: proftpd's master holds back the greeting of a
session that begins within about 0.4 s of the last one's end (its own wait
after a fork), which would add up to 0.35 s to either client at random.

    /usr/bin/python3 bench/ftp_bench.py [--boardsim build/host/tools/boardsim] [--size 256] [--runs 9]
"""
import argparse
import hashlib
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVERS = os.path.join(REPO, "tests", "ftp", "ftp_servers.py")
USER = "bench"
PASSWORD = "bench-Pa55"
MIB = 1024 * 1024
# Longer than proftpd's hold on a session that follows another closely.
SETTLE_SECONDS = 1.0


def make_file(path, size):
    # Incompressible, and cheap to make: one random MiB repeated with a counter.
    block = bytearray(os.urandom(MIB))
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for i in range(size // MIB):
            block[:8] = i.to_bytes(8, "little")
            f.write(block)
            digest.update(block)
    os.chmod(path, 0o644)
    return digest.hexdigest()


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def start_proftpd(root):
    env = dict(os.environ, FTP_SERVER_PASSWORD=PASSWORD)
    process = subprocess.Popen(["/usr/bin/python3", SERVERS, "proftpd", "--root", root, "--user", USER,
                                "--stdin-guard"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                               text=True)
    line = process.stdout.readline().strip()
    if not line.startswith("ready "):
        process.kill()
        sys.exit(f"ftp_bench: proftpd did not start: {line or 'no answer'}")
    return process, int(line.split()[1])


def timed(command, stdin_text):
    """Wall-clock seconds and the processor seconds (user and system) the client used."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    result = subprocess.run(command, input=stdin_text, text=True, capture_output=True)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        sys.exit(f"ftp_bench: {command[0]} failed ({result.returncode}): {result.stderr.strip()}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--boardsim", default=os.path.join(REPO, "build", "host", "tools", "boardsim"))
    parser.add_argument("--size", type=int, default=256, help="file size in MiB")
    parser.add_argument("--runs", type=int, default=9, help="downloads per client (pairs)")
    args = parser.parse_args()
    for tool in (args.boardsim, "/usr/bin/curl"):
        if not os.access(tool, os.X_OK):
            sys.exit(f"ftp_bench: {tool} is missing")

    work = tempfile.mkdtemp(prefix="ftp-bench-")
    server = None
    try:
        root = os.path.join(work, "served")
        os.mkdir(root)
        os.chmod(work, 0o755)
        os.chmod(root, 0o755)
        source = os.path.join(root, "big.bin")
        expected = make_file(source, args.size * MIB)
        server, port = start_proftpd(root)

        url = f"ftp://{USER}@127.0.0.1:{port}/big.bin"
        driver_copy = os.path.join(work, "driver.bin")
        curl_copy = os.path.join(work, "curl.bin")
        # Passwords go through standard input, never the command line.
        driver = [args.boardsim, "fetch", "--quiet", "--password-stdin", url, "-o", driver_copy]
        curl = ["/usr/bin/curl", "--silent", "--show-error", "--config", "-", "--output", curl_copy,
                f"ftp://127.0.0.1:{port}/big.bin"]
        times = {"driver": [], "curl": []}
        cpu = {"driver": [], "curl": []}
        clients = [("driver", driver, PASSWORD + "\n", driver_copy),
                   ("curl", curl, f'user = "{USER}:{PASSWORD}"\n', curl_copy)]
        for pair in range(args.runs):
            for name, command, stdin_text, copy in (clients if pair % 2 == 0 else clients[::-1]):
                time.sleep(SETTLE_SECONDS)
                elapsed, used = timed(command, stdin_text)
                times[name].append(elapsed)
                cpu[name].append(used)
                if sha256(copy) != expected:
                    sys.exit(f"ftp_bench: the {name} copy differs from the served file")
                os.remove(copy)

        size = args.size * MIB
        best = {name: size / min(t) / MIB for name, t in times.items()}
        print(f"FTP download of {args.size} MiB from proftpd on 127.0.0.1, {args.runs} pairs of runs:")
        for name, label in (("driver", "FtpTransferDxe (boardsim fetch)"), ("curl", "curl")):
            runs = ", ".join(f"{t:.2f}" for t in times[name])
            print(f"  {label:32s} {best[name]:8.1f} MiB/s best   (runs: {runs} s; "
                  f"least processor time {min(cpu[name]):.2f} s)")
        # Throughput ratio of each pair: curl's time over the driver's.
        pairs = sorted(c / d for d, c in zip(times["driver"], times["curl"]))
        median = statistics.median(pairs)
        ratio = best["driver"] / best["curl"]
        print(f"  throughput ratio driver/curl     {median:8.2f}   median of pairs (spread {pairs[0]:.2f} to "
              f"{pairs[-1]:.2f}; best against best {ratio:.2f})   goal 1.00 "
              f"{'met' if round(median, 2) >= 1 else 'NOT met'}")
    finally:
        if server is not None:
            server.stdin.close()
            server.terminate()
            server.wait(timeout=20)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
