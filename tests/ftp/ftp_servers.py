#!/usr/bin/python3
"""Runs a real FTP server on 127.0.0.1 for the tests and the benchmark.

    FTP_SERVER_PASSWORD=P /usr/bin/python3 tests/ftp/ftp_servers.py pyftpdlib --root DIR --user U
    FTP_SERVER_PASSWORD=P /usr/bin/python3 tests/ftp/ftp_servers.py proftpd   --root DIR --user U

--passive-ports LOW-HIGH keeps the data connections within those ports (a
guest behind port forwarding reaches only the ports it has rules for).

The password comes from the environment, so it shows in no process list.
Prints "ready PORT" on its own line once the server accepts connections, then
serves until SIGTERM or SIGINT (or until its standard input closes, with
--stdin-guard), and cleans up after itself. A server program that is missing
or does not start makes it print "error: ..." and exit 1: the caller fails.

proftpd gets a configuration of its own in a temporary folder: a free port on
127.0.0.1, its own user file (no system accounts, no PAM), no DNS or ident
lookups, scoreboard and pid file in that folder, run in the foreground with -n.
The session runs as nobody and is locked into the root folder, which must be
readable by everyone.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings

PROFTPD = "/usr/sbin/proftpd"
NOBODY_UID = 65534
NOGROUP_GID = 65534


def fail(message):
    print(f"error: {message}", flush=True)
    sys.exit(1)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_listening(port, process, seconds=60.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
                # A whole greeting line: the server is up, not just its socket.
                s.settimeout(2.0)
                if s.recv(64).startswith(b"220"):
                    return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_on_signal(stop):
    def handler(signum, frame):
        stop()
    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGINT, handler)


def guard_stdin(stop):
    # The caller died without a word: its pipe closes and the server goes too.
    def watch():
        while os.read(0, 4096):
            pass
        stop()
    threading.Thread(target=watch, daemon=True).start()


def serve_pyftpdlib(args):
    try:
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler
        from pyftpdlib.servers import FTPServer
    except ImportError as e:
        fail(f"pyftpdlib is not installed ({e}); install python3-pyftpdlib")

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    Handler.banner = "pyftpdlib ready."
    Handler.auth_failed_timeout = 0  # a refused login is answered at once
    if args.passive_ports:
        Handler.passive_ports = list(range(args.passive_ports[0], args.passive_ports[1] + 1))
    import logging
    # Warnings only: the tests' output is not the place for a session log.
    logger = logging.getLogger("pyftpdlib")
    logger.addHandler(logging.StreamHandler(sys.stderr))
    logger.setLevel(logging.WARNING)
    server = FTPServer(("127.0.0.1", 0), Handler)
    server.max_cons = 64
    if args.max_connections_per_host:
        server.max_cons_per_ip = args.max_connections_per_host
    port = server.socket.getsockname()[1]
    stopping = threading.Event()
    stop_on_signal(stopping.set)
    if args.stdin_guard:
        guard_stdin(stopping.set)
    thread = threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2, "handle_exit": False},
                              daemon=True)
    thread.start()
    print(f"ready {port}", flush=True)
    while not stopping.is_set():
        stopping.wait(0.2)
    server.close_all()


def password_hash(password):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))


PROFTPD_CONF = """\
ServerName "board test server"
ServerType standalone
DefaultServer on
Port {port}
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
User nobody
Group nogroup
UseReverseDNS off
AuthOrder mod_auth_file.c
AuthUserFile {dir}/passwd
AuthGroupFile {dir}/group
RequireValidShell off
<IfModule mod_auth_pam.c>
  AuthPAM off
</IfModule>
<IfModule mod_ident.c>
  IdentLookups off
</IfModule>
<IfModule mod_delay.c>
  DelayEngine off
</IfModule>
ScoreboardFile {dir}/proftpd.scoreboard
PidFile {dir}/proftpd.pid
WtmpLog off
SystemLog {dir}/proftpd.log
TransferLog NONE
DefaultRoot ~
MaxInstances 64
TimeoutIdle 120
Umask 022
{limits}"""


def serve_proftpd(args):
    if not os.access(PROFTPD, os.X_OK):
        fail(f"{PROFTPD} is missing; install proftpd-core")
    workdir = tempfile.mkdtemp(prefix="proftpd-test-")
    process = None

    def cleanup():
        if process is not None and process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(workdir, ignore_errors=True)

    try:
        passwd = os.path.join(workdir, "passwd")
        group = os.path.join(workdir, "group")
        # proftpd refuses user files that others can read.
        with open(os.open(passwd, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(f"{args.user}:{password_hash(args.password)}:{NOBODY_UID}:{NOGROUP_GID}::"
                    f"{os.path.abspath(args.root)}:/bin/false\n")
        with open(os.open(group, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(f"nogroup:x:{NOGROUP_GID}:\n")

        for attempt in range(5):
            port = free_port()
            conf = os.path.join(workdir, "proftpd.conf")
            with open(conf, "w") as f:
                limits = ""
                if args.max_connections_per_host:
                    limits = f'MaxConnectionsPerHost {args.max_connections_per_host} "Too many connections from your host."\n'
                f.write(PROFTPD_CONF.format(port=port, dir=workdir, limits=limits))
                if args.passive_ports:
                    f.write("PassivePorts {} {}\n".format(*args.passive_ports))
            process = subprocess.Popen([PROFTPD, "-n", "-q", "-c", conf],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(workdir, "stderr.txt"), "w"))
            if wait_until_listening(port, process):
                break
            cleanup_process = process
            process = None
            if cleanup_process.poll() is None:
                cleanup_process.kill()
                cleanup_process.wait()
        else:
            with open(os.path.join(workdir, "stderr.txt")) as f:
                fail("proftpd did not start: " + f.read().strip().replace("\n", " | "))

        stopping = threading.Event()
        stop_on_signal(stopping.set)
        if args.stdin_guard:
            guard_stdin(stopping.set)
        print(f"ready {port}", flush=True)
        while not stopping.is_set() and process.poll() is None:
            stopping.wait(0.2)
    finally:
        cleanup()


def port_range(text):
    low, _, high = text.partition("-")
    try:
        low, high = int(low), int(high or low)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port range: {text}")
    if not 1024 <= low <= high <= 65535:
        raise argparse.ArgumentTypeError(f"not a port range: {text}")
    return low, high


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server", choices=["pyftpdlib", "proftpd"])
    parser.add_argument("--root", required=True, help="folder served as the login folder")
    parser.add_argument("--user", required=True)
    parser.add_argument("--stdin-guard", action="store_true", help="stop when standard input closes")
    parser.add_argument("--passive-ports", type=port_range, metavar="LOW-HIGH",
                        help="the ports the server offers for data connections")
    parser.add_argument("--max-connections-per-host", type=int, default=0,
                        help="refuse a client host's connections beyond this many (0: no limit)")
    args = parser.parse_args()
    args.password = os.environ.get("FTP_SERVER_PASSWORD")
    if not args.password:
        fail("set FTP_SERVER_PASSWORD")
    if not os.path.isdir(args.root):
        fail(f"no folder {args.root}")
    if args.server == "pyftpdlib":
        serve_pyftpdlib(args)
    else:
        serve_proftpd(args)
    sys.stdout.flush()
    # Daemon threads may still sit in a read: leave without waiting for them.
    os._exit(0)


if __name__ == "__main__":
    main()
