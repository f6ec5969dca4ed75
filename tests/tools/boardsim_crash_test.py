#!/usr/bin/python3
"""boardsim boot with a driver that crashes or never returns: the log printed up to that point, then where it
stopped (image, offset, source line), the faulting access, and an exit status of its own.

The images are the crash probes (tests/probes/CrashProbes.h): each marks its faulting or spinning line with
"crash-probe: KIND". The offset the report gives is checked against the image file with addr2line."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import boardsim_unittest

BOARDSIM = ""
GUARD_SECONDS = 120  # a hang guard, not a measure
PROBE_GUID = "6F0C2B1D-3A9E-4C57-B8D4-0E2A7F5C9136"
PROBES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "probes")
EXIT_FAULTED = 3
EXIT_TIME_LIMIT = 4


def run(*args):
    return subprocess.run([BOARDSIM, *args], capture_output=True, text=True, timeout=GUARD_SECONDS)


def marked_line(source, kind):
    with open(os.path.join(PROBES, source)) as f:
        for number, line in enumerate(f, 1):
            if line.rstrip().endswith("crash-probe: " + kind):
                return number
    raise AssertionError(f"no line marked {kind} in {source}")


def line_at(image, offset):
    """The source line addr2line gives for an offset of the image's own file."""
    drivers = os.path.join(os.path.dirname(os.path.dirname(BOARDSIM)), "drivers")
    out = subprocess.run(["addr2line", "-e", os.path.join(drivers, image + ".so"), hex(offset)], capture_output=True,
                         text=True, check=True).stdout
    return os.path.basename(out.split()[0])


class CrashReportTest(unittest.TestCase):
    def check_report(self, done, image, source, kind, status, returned=False):
        """The report's first line names the image, an offset there and the marked source line."""
        self.assertEqual(done.returncode, status, done.stdout + done.stderr)
        line = marked_line(source, kind)
        verb = "stopped" if status == EXIT_TIME_LIMIT else "faulted"
        match = re.search(rf"^{image} {verb} at \+0x([0-9a-f]+) \({re.escape(source)}:(\d+)\)", done.stdout, re.M)
        self.assertIsNotNone(match, done.stdout)
        self.assertEqual(int(match.group(2)), line, done.stdout)
        # The offset is the image file's own: a return address (a call that went nowhere) lies just past its call.
        offset = int(match.group(1), 16) - (1 if returned else 0)
        self.assertEqual(line_at(image, offset), f"{source}:{line}")
        self.assertIn(f"/tests/probes/{source}:{line})", done.stdout)
        return done.stdout[:match.start()]

    def test_faults(self):
        # kind, the marked line, the signal and the access as the report gives them, whether the report's place is
        # a return address.
        cases = [
            ("00", "write", "SIGSEGV: a write to address 0x10, where nothing is mapped", False),
            ("01", "read", "SIGSEGV: a read of address 0x10, where nothing is mapped", False),
            ("02", "call-null", "SIGSEGV: a jump to address 0x0, where nothing is mapped (a call through a bad pointer)",
             True),
            ("03", "invalid", "SIGILL: an invalid instruction", False),
            ("04", "divide", "SIGFPE: an integer division by zero", False),
            ("05", "ready-to-boot", "SIGSEGV: a write to address 0x10, where nothing is mapped", False),
        ]
        for kind, marker, access, returned in cases:
            with self.subTest(marker):
                done = run("boot", "CaseOpenDxe", "FaultProbe", "--var", f"FaultProbeKind:{PROBE_GUID}:6={kind}")
                before = self.check_report(done, "FaultProbe", "FaultProbe.cpp", marker, EXIT_FAULTED, returned)
                self.assertIn("\n  " + access, done.stdout)
                # What the log had: the image before it, the probe's own variable, and (for the notification) the
                # boot's progress after the images.
                for line in ["start CaseOpenDxe", "exit CaseOpenDxe: EFI_SUCCESS", "start FaultProbe",
                             'SetVariable "ProbeRan"']:
                    self.assertIn(line, before)
                if marker == "ready-to-boot":
                    self.assertIn("exit FaultProbe: EFI_SUCCESS", before)
                    self.assertIn("signal ready-to-boot", before)
                self.assertNotIn("== boot ended", done.stdout)
                self.assertTrue(done.stdout.rstrip().endswith("== boot stopped: " + access.split(":")[0] + " =="),
                                done.stdout)

    def test_time_limit(self):
        # A loop in the image's own code, and one around Stall, where the board's code runs most of the time: the
        # report names the image's line either way.
        for kind, marker in [("00", "loop"), ("01", "stall")]:
            with self.subTest(marker):
                done = run("boot", "CaseOpenDxe", "SpinProbe", "--time-limit", "0.5", "--var",
                           f"SpinProbeKind:{PROBE_GUID}:6={kind}")
                before = self.check_report(done, "SpinProbe", "SpinProbe.cpp", marker, EXIT_TIME_LIMIT,
                                           returned=marker == "stall")
                self.assertIn("still running at the time limit", done.stdout)
                self.assertIn("0.5 s of processor time went by without the image returning", done.stdout)
                self.assertIn('SetVariable "ProbeRan"', before)
                self.assertTrue(done.stdout.rstrip().endswith("== boot stopped: the time limit =="), done.stdout)

    def test_nvram_after_a_fault(self):
        # A boot that did not end saves nothing and says so; the NVRAM file stays as it was.
        work = tempfile.mkdtemp(prefix="boardsim-crash-")
        try:
            nvram = os.path.join(work, "nv.bin")
            self.assertEqual(run("boot", "CaseOpenDxe", "--nvram", nvram).returncode, 0)
            with open(nvram, "rb") as f:
                kept = f.read()
            done = run("boot", "FaultProbe", "--nvram", nvram, "--var", f"Marker:{PROBE_GUID}=01")
            self.assertEqual(done.returncode, EXIT_FAULTED, done.stdout + done.stderr)
            self.assertIn("NVRAM not saved to " + nvram, done.stdout)
            with open(nvram, "rb") as f:
                self.assertEqual(f.read(), kept)
        finally:
            shutil.rmtree(work)

    def test_limit_leaves_a_normal_boot_alone(self):
        done = run("boot", "CaseOpenDxe", "--time-limit", "0.5")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("== boot ended: all images ran ==", done.stdout)
        refused = run("boot", "CaseOpenDxe", "--time-limit", "-1")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("--time-limit: takes seconds from 0 to 1000000, not '-1'", refused.stderr)


if __name__ == "__main__":
    boardsim_unittest.main(sys.modules[__name__])
