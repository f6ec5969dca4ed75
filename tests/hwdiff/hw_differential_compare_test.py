#!/usr/bin/python3
"""The chip comparison's rules and verdicts on made-up reads: each rule accepts
what it should and names what it should not, an undeclared difference fails, a
declared one is accepted and printed, a declaration that does not occur fails."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hw_differential_test as hw  # noqa: E402


class Rules(unittest.TestCase):
    def test_each_rule(self):
        cases = [
            # rule, OVMF, board, earlier reads (OVMF, board), agrees
            ("", 0x21, 0x21, (None, None), True),
            ("", 0x21, 0x20, (None, None), False),
            ("~mask:0x0F", 0x21, 0x31, (None, None), True),
            ("~mask:0x0F", 0x21, 0x2D, (None, None), False),
            ("~bcd", 0x59, 0x08, (None, None), True),
            ("~bcd", 0x0F, 0x08, (None, None), False),
            ("~bcd", 0x08, 0xA0, (None, None), False),
            ("~range:0x10:0x11", 0x11, 0x10, (None, None), True),
            ("~range:0x10:0x11", 0x12, 0x10, (None, None), False),
            ("~up:100", 150, 60, (100, 10), True),
            ("~up:100", 100, 60, (100, 10), False),
            ("~up:100", 250, 60, (100, 10), False),
            ("~up:100", 150, 60, (None, None), False),
            ("~same", 7, 9, (7, 9), True),
            ("~same", 8, 9, (7, 9), False),
        ]
        for rule, ovmf, board, before, agrees in cases:
            with self.subTest(rule=rule, ovmf=ovmf, board=board):
                self.assertEqual(hw.judge(rule, ovmf, board, before) == "", agrees)


class Verdicts(unittest.TestCase):
    SCRIPT = "out8 0x70 0x0A\nin8 0x71 ~mask:0x7F\nin8 0x73\nin8 0x61\n"

    def run_compare(self, ovmf: dict, board: dict, declared: dict) -> tuple[int, str]:
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "x.replay")
            with open(path, "w") as f:
                f.write(self.SCRIPT)
            saved = hw.DECLARED
            hw.DECLARED = declared
            out = io.StringIO()
            try:
                with contextlib.redirect_stdout(out):
                    failures = hw.compare([path], {"x.replay": ovmf}, {"x.replay": board})
            finally:
                hw.DECLARED = saved
            return failures, out.getvalue()

    def test_agreeing_reads_pass(self):
        failures, out = self.run_compare({2: 0xA6, 3: 0x00, 4: 0x20}, {2: 0x26, 3: 0x00, 4: 0x20}, {})
        self.assertEqual(failures, 0, out)
        self.assertIn("declared differences (0)", out)

    def test_undeclared_difference_fails_and_names_both_values(self):
        failures, out = self.run_compare({2: 0x26, 3: 0xFF, 4: 0x20}, {2: 0x26, 3: 0x5A, 4: 0x20}, {})
        self.assertEqual(failures, 1)
        self.assertIn("FAIL line 3 in8 0x73: OVMF 0xFF, board 0x5A", out)

    def test_declared_difference_is_accepted_and_printed(self):
        declared = {("x.replay", 3, "in8 0x73"): "no upper bank"}
        failures, out = self.run_compare({2: 0x26, 3: 0xFF, 4: 0x20}, {2: 0x26, 3: 0x5A, 4: 0x20}, declared)
        self.assertEqual(failures, 0, out)
        self.assertIn("declared differences (1)", out)
        self.assertIn("no upper bank", out)

    def test_declaration_that_does_not_occur_fails(self):
        declared = {("x.replay", 4, "in8 0x61"): "stale"}
        failures, out = self.run_compare({2: 0x26, 3: 0x00, 4: 0x20}, {2: 0x26, 3: 0x00, 4: 0x20}, declared)
        self.assertEqual(failures, 1)
        self.assertIn("does not occur", out)

    def test_missing_read_and_unfinished_script_fail(self):
        failures, out = self.run_compare({2: 0x26, 3: 0x00}, {2: 0x26, 3: 0x00, 4: 0x20}, {})
        self.assertEqual(failures, 1)
        self.assertIn("no read reported", out)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "x.replay")
            with open(path, "w") as f:
                f.write(self.SCRIPT)
            saved, hw.DECLARED = hw.DECLARED, {}
            try:
                with contextlib.redirect_stdout(io.StringIO()) as out2:
                    self.assertEqual(hw.compare([path], {}, {"x.replay": {}}), 1)
            finally:
                hw.DECLARED = saved
            self.assertIn("did not run to its end in OVMF", out2.getvalue())


if __name__ == "__main__":
    unittest.main()
