#!/usr/bin/python3
"""`boardsim drive` and `boardsim boot` command lines as a script runs them (passwords on standard input): what the
tool refuses before a drive sees it, what it checks before the first step runs, and how profile values and options
are taken. What a run did to the drives is read back with `boardsim drive status` in a later run."""

import boardsim_unittest
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BOARDSIM = ""
GUARD_SECONDS = 120  # a hang guard, not a measure

PASSWORDS = ["Ahci-Secret-7", "Master-Pw-3", "Pw-1"]
DRIVE_PASSWORD_GUID = "69967A8C-1159-4522-AA89-74CDC6E599A0"


def boardsim(*args, stdin=b""):
    return subprocess.run([BOARDSIM, *args], input=stdin, capture_output=True, timeout=GUARD_SECONDS)


class InputTest(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="boardsim-input-")

    def tearDown(self):
        shutil.rmtree(self.state)

    def drive(self, *args, stdin=b""):
        done = boardsim("drive", *args, "--state", self.state, "--password-stdin", stdin=stdin)
        done.out = done.stdout.decode(errors="replace")
        done.err = done.stderr.decode(errors="replace")
        for password in PASSWORDS:
            self.assertNotIn(password, done.out + done.err, "a password was printed")
        return done

    def status(self):
        """Each drive's status line, and the stored-variables line, of a later run."""
        done = self.drive("status")
        self.assertEqual(done.returncode, 0, done.err)
        lines = {line.split(" ")[0]: line for line in done.out.splitlines() if line.startswith(("ahci", "ide"))}
        stored = [line for line in done.out.splitlines() if line.startswith("stored drive passwords")]
        return lines, stored[0]

    def assert_untouched(self):
        lines, stored = self.status()
        for drive, line in lines.items():
            self.assertIn("no password", line, drive)
        self.assertTrue(stored.endswith("none"), stored)

    def test_empty_password_line_is_refused(self):
        done = self.drive("set:ahci0", "--log", stdin=b"\n")
        self.assertEqual(done.returncode, 1)
        self.assertIn("set:ahci0: the password is empty", done.err)
        self.assertNotIn("SECURITY SET PASSWORD", done.out)
        self.assert_untouched()

    def test_password_limit_counts_bytes(self):
        # 16 and 17 letters e-acute: 32 and 34 bytes in UTF-8.
        fits, too_long = "\u00e9" * 16, "\u00e9" * 17
        done = self.drive("set:ahci0", stdin=(too_long + "\n").encode())
        self.assertEqual(done.returncode, 1)
        self.assertIn("at most 32 bytes", done.err)
        self.assert_untouched()
        done = self.drive("-p", "drive.ahci0.user=" + too_long, "status")
        self.assertEqual(done.returncode, 2)
        self.assertIn("at most 32 bytes", done.err)
        done = self.drive("set:ahci0", "reboot", "unlock:ahci0", stdin=(fits + "\n" + fits + "\n").encode())
        self.assertEqual(done.returncode, 0, done.err)
        self.assertIn("unlock:ahci0: EFI_SUCCESS", done.out)

    def test_password_with_a_nul_byte_is_refused(self):
        # The stored copy ends at the NUL while the drive would take all of it: the resume could not unlock it.
        done = self.drive("set:ahci0", stdin=b"Pw\x00-1\n")
        self.assertEqual(done.returncode, 1)
        self.assertIn("NUL", done.err)
        self.assert_untouched()

    def test_every_step_is_checked_before_the_first_runs(self):
        cases = [
            (["set:ahci0", "set:ahci9"], [], "no drive ahci9"),
            (["set:ahci0", "reboot", "freeze:ide0.1"], [], "no drive ide0.1"),
            (["set:ahci0", "unlock:ide1.0"], ["-p", "drives=ahci0"], "no drive ide1.0"),
            (["set:ahci0", "s3", "unlock:ahci0"], [], "unlock:ahci0 comes after s3"),
            (["set:ahci0", "s3", "status", "s3"], [], "s3 comes after s3"),
        ]
        for steps, profile, message in cases:
            with self.subTest(steps=steps):
                done = self.drive(*steps, *profile, stdin=b"Pw-1\nPw-1\n")
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.err)
                self.assertNotIn("set:ahci0:", done.out, "the first step did not run")
                self.assert_untouched()

    def test_steps_after_s3_and_a_reboot_run(self):
        done = self.drive("set:ahci0", "s3", "status", "reboot", "unlock:ahci0", "status", stdin=b"Pw-1\nPw-1\n")
        self.assertEqual(done.returncode, 0, done.err)
        self.assertIn("unlock:ahci0: EFI_SUCCESS", done.out)

    def test_profile_option_takes_one_value(self):
        done = self.drive("-p", "drives=ahci0", "set:ahci0", "--profile", "drive.ahci0.ssp=0", "status",
                          stdin=b"Pw-1\n")
        self.assertEqual(done.returncode, 0, done.err)
        self.assertIn("set:ahci0: EFI_SUCCESS", done.out)
        listed = [line.split(" ")[0] for line in done.out.splitlines() if line.startswith(("ahci", "ide"))]
        self.assertEqual(listed, ["ahci0"], "the profile's drives, and status ran")

    def test_boot_options_take_one_value(self):
        json = os.path.join(self.state, "state.json")
        cases = [
            ["-p", "case-open=1"],
            ["--profile", "case-open=1"],
            ["-s", "422=1"],
            ["--setup", "422=1"],
            ["--var", "MyVar:01368881-C4AD-4B1D-B631-D57A8EC8DB6B:7=0102"],
            ["--state-json", json, "--interface", "5B1B31A1-9562-11D2-8E3F-00A0C969723B:8"],
        ]
        for option in cases:
            with self.subTest(option=option):
                done = boardsim("boot", *option, "CaseOpenDxe")
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                # Each log line starts with its board time.
                started = re.findall(r"^\[ *[0-9.]+\] start (\S+) ", done.stdout.decode(), re.M)
                self.assertEqual(started, ["CaseOpenDxe"])

    def test_master_id_alone_keeps_the_master_password(self):
        done = self.drive("set:ahci0:master:id=0x1234", "set:ahci0", stdin=b"Master-Pw-3\nAhci-Secret-7\n")
        self.assertEqual(done.returncode, 0, done.err)
        # The next power-up with only the identifier given: the owner's master password still unlocks the drive.
        done = self.drive("unlock:ahci0:master", "status", "-p", "drive.ahci0.master-id=0x2222",
                          stdin=b"Master-Pw-3\n")
        self.assertIn("unlock:ahci0:master: EFI_SUCCESS", done.out)
        line = [line for line in done.out.splitlines() if line.startswith("ahci0 ")][0]
        self.assertIn("unlocked", line)
        self.assertIn("master password not the board's default", line)


if __name__ == "__main__":
    boardsim_unittest.main(sys.modules[__name__])
