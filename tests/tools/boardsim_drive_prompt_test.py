#!/usr/bin/python3
"""`boardsim drive` and `boardsim fetch` at a terminal, as a person types at them: each run gets a pseudo-terminal of
its own as its controlling terminal, so echo, Enter, Ctrl-D and Ctrl-C are the terminal's own. What a step did to the
drives is then read back with a second run, `boardsim drive status`, as the user would look."""

import fcntl
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import boardsim_unittest

BOARDSIM = ""
# Only a guard against a program that never asks or never ends; nothing here measures speed.
GUARD_SECONDS = 120

PASSWORD = "Ahci-Secret-7"
OTHER = "Ahci-Secret-8"


class Terminal:
    """One boardsim run on a pseudo-terminal. The test keeps the terminal's slave side open, so its settings (echo)
    stay readable after the program ends, as a shell's terminal would."""

    def __init__(self, args):
        self.master, self.slave = pty.openpty()
        self.output = b""
        self.seen = 0
        self.status = None
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.master)
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(self.slave, fd)
                os.execv(BOARDSIM, [BOARDSIM, *args])
            finally:
                os._exit(127)

    def _pump(self, wait):
        ready, _, _ = select.select([self.master], [], [], wait)
        if ready:
            self.output += os.read(self.master, 65536)
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status

    def text(self):
        return self.output.decode(errors="replace")

    def expect(self, text):
        """Waits for text on the screen after what was matched before."""
        deadline = time.monotonic() + GUARD_SECONDS
        while True:
            at = self.output.find(text.encode(), self.seen)
            if at >= 0:
                self.seen = at + len(text)
                return
            if self.status is not None:
                self._pump(0)
                if self.output.find(text.encode(), self.seen) < 0:
                    raise AssertionError(f"the program ended without showing {text!r}; the screen:\n{self.text()}")
                continue
            if time.monotonic() > deadline:
                self.kill()
                raise AssertionError(f"no {text!r} on the screen; it shows:\n{self.text()}")
            self._pump(0.2)

    def type(self, keys):
        os.write(self.master, keys)

    def finish(self):
        """Waits for the program to end and returns its wait status."""
        deadline = time.monotonic() + GUARD_SECONDS
        while self.status is None:
            if time.monotonic() > deadline:
                self.kill()
                raise AssertionError(f"the program did not end; the screen:\n{self.text()}")
            self._pump(0.2)
        self._pump(0)
        return self.status

    def echoes(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def kill(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            _, self.status = os.waitpid(self.pid, 0)

    def close(self):
        self.kill()
        os.close(self.master)
        os.close(self.slave)


class PromptTest(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="boardsim-prompt-")
        self.terminals = []

    def tearDown(self):
        for terminal in self.terminals:
            terminal.close()
        subprocess.run(["rm", "-rf", self.state], check=True)

    def drive(self, *args):
        terminal = Terminal(["drive", *args, "--state", self.state])
        self.terminals.append(terminal)
        return terminal

    def status_line(self, drive):
        """The drive's line of `boardsim drive status` in a later run (a power cycle)."""
        done = subprocess.run([BOARDSIM, "drive", "status", "--state", self.state], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=GUARD_SECONDS)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = [line for line in done.stdout.splitlines() if line.startswith(drive + " ")]
        self.assertEqual(len(lines), 1, done.stdout)
        stored = [line for line in done.stdout.splitlines() if line.startswith("stored drive passwords")]
        return lines[0], stored[0]

    def assert_exit(self, status, code):
        self.assertTrue(os.WIFEXITED(status), f"ended by signal {os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0}")
        self.assertEqual(os.WEXITSTATUS(status), code)

    def assert_never_shown(self, terminal, *passwords):
        for password in passwords:
            self.assertNotIn(password, terminal.text())

    def test_set_asks_twice_and_sets_when_both_agree(self):
        t = self.drive("set:ahci0")
        t.expect("password for set:ahci0: ")
        self.assertFalse(t.echoes(), "echo is off while the password is typed")
        t.type(PASSWORD.encode() + b"\n")
        t.expect("password for set:ahci0: ")
        self.assertFalse(t.echoes(), "echo is off while the password is typed again")
        t.type(PASSWORD.encode() + b"\n")
        self.assert_exit(t.finish(), 0)
        self.assertIn("set:ahci0: EFI_SUCCESS", t.text())
        self.assertTrue(t.echoes())
        self.assert_never_shown(t, PASSWORD)
        line, stored = self.status_line("ahci0")
        self.assertIn("password set", line)
        self.assertIn("8912897", stored)

    def test_set_with_two_different_passwords_is_refused(self):
        t = self.drive("set:ahci0", "--log")
        t.expect("password for set:ahci0: ")
        t.type(PASSWORD.encode() + b"\n")
        t.expect("password for set:ahci0: ")
        t.type(OTHER.encode() + b"\n")
        self.assert_exit(t.finish(), 1)
        self.assertIn("differ", t.text())
        self.assertNotIn("SECURITY SET PASSWORD", t.text(), "nothing reached the drive")
        self.assert_never_shown(t, PASSWORD, OTHER)
        line, stored = self.status_line("ahci0")
        self.assertIn("no password", line)
        self.assertTrue(stored.endswith("none"), stored)

    def test_empty_password_is_refused_before_the_drive_sees_it(self):
        # Enter alone at the prompt: for set it would be a password of 32 zero bytes; for unlock and erase, a wasted
        # attempt of the five.
        cases = [
            ("set:ahci0", [], "no password"),
            ("unlock:ahci0", ["-p", "drive.ahci0.user=" + PASSWORD], "locked"),
            ("erase:ahci0:master", ["-p", "drive.ahci0.master=" + OTHER], "no password"),
        ]
        for step, profile, after in cases:
            with self.subTest(step=step):
                self.tearDown()
                self.setUp()
                t = self.drive(step, *profile, "--log")
                t.expect("password for " + step + ": ")
                t.type(b"\n")
                self.assert_exit(t.finish(), 1)
                self.assertIn("empty", t.text())
                self.assertNotIn(step + ": EFI_", t.text(), "the step did not run")
                # Only the freeze at ready-to-boot reaches the drive.
                self.assertNotRegex(t.text(), "SECURITY (SET|UNLOCK|ERASE|DISABLE)", "no password reached the drive")
                self.assertTrue(t.echoes())
                if not profile:
                    self.assertIn(after, self.status_line("ahci0")[0])

    def test_end_of_input_at_the_prompt_refuses_the_step(self):
        # Ctrl-D on an empty line, and Ctrl-D twice after some characters (the first only ends the line so far).
        for keys in (b"\x04", b"Ahci\x04\x04"):
            with self.subTest(keys=keys):
                self.tearDown()
                self.setUp()
                t = self.drive("set:ahci0", "status")
                t.expect("password for set:ahci0: ")
                t.type(keys)
                self.assert_exit(t.finish(), 2)
                self.assertIn("end of input", t.text())
                self.assertNotIn("set:ahci0: EFI_", t.text())
                self.assertNotIn("reads:", t.text(), "the steps after it did not run")
                self.assertTrue(t.echoes())
                line, stored = self.status_line("ahci0")
                self.assertIn("no password", line)
                self.assertTrue(stored.endswith("none"), stored)

    def test_ctrl_c_at_the_prompt_restores_echo_and_keeps_what_ran(self):
        # ahci0 comes with a password; unlocking it stores it in the NVRAM.
        t = self.drive("unlock:ahci0", "set:ide1.0", "status", "-p", "drive.ahci0.user=" + PASSWORD)
        t.expect("password for unlock:ahci0: ")
        t.type(PASSWORD.encode() + b"\n")
        t.expect("password for set:ide1.0: ")
        self.assertFalse(t.echoes())
        t.type(b"\x03")
        status = t.finish()
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT,
                        "it ends as a Ctrl-C ends a program, for the shell to see")
        self.assertTrue(t.echoes(), "echo is back on for the shell")
        self.assertIn("unlock:ahci0: EFI_SUCCESS", t.text())
        self.assertNotIn("set:ide1.0: EFI_", t.text())
        self.assert_never_shown(t, PASSWORD)
        # The first step's password is in the NVRAM: the boot was wound up, not cut off.
        line, stored = self.status_line("ahci0")
        self.assertIn("password set", line)
        self.assertEqual(stored, "stored drive passwords (NVRAM variables): 8912897")
        self.assertIn("no password", self.status_line("ide1.0")[0])

    def test_ctrl_c_at_the_fetch_prompt_restores_echo(self):
        output = os.path.join(self.state, "image.bin")
        t = Terminal(["fetch", "ftp://tester@127.0.0.1:9/pub/image.bin", "-o", output])
        self.terminals.append(t)
        t.expect("Password for tester@127.0.0.1: ")
        self.assertFalse(t.echoes())
        t.type(b"\x03")
        status = t.finish()
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT)
        self.assertTrue(t.echoes(), "echo is back on for the shell")
        self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    boardsim_unittest.main(sys.modules[__name__])
