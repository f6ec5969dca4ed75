#!/usr/bin/python3
"""The OVMF-to-board comparison on made-up results: each kind of difference is
found and named as a user needs it (the variable and its first differing byte
with both values, the protocol and both handle gains, the driver and both
statuses), and a board that matches gives none."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from differential_test import compare, judge  # noqa: E402

SETUP = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
POLICY = "FDBF9134-F2DD-49E1-BFC4-F57888F5B091"
OTHER_GUID = "11111111-2222-3333-4444-555555555555"


def scenario(after_data="0A0B0C", after_attributes=("BS", "NV", "RT"), policy_after=1, status="Success"):
    return {
        "loadStatus": {"SbPolicyDxe.efi": status},
        "dispatchedFiles": None,
        "compareVariableGuids": [SETUP],
        "before": {"variables": [], "protocols": {POLICY: 0}},
        "after": {"variables": [{"name": "Setup", "guid": SETUP, "attributes": list(after_attributes),
                                 "data": after_data}],
                  "protocols": {POLICY: policy_after}},
    }


def board(data="0A0B0C", attributes=7, policy=1, status="EFI_SUCCESS", end="all images ran", extra=()):
    return {
        "end": end,
        "images": [{"name": "SbPolicyDxe", "started": True, "status": status}],
        "variables": [{"name": "Setup", "guid": SETUP, "attributes": attributes, "data": data}, *extra],
        "protocols": {POLICY: policy, "5B1B31A1-9562-11D2-8E3F-00A0C969723B": 1},
        "baselineProtocols": {"5B1B31A1-9562-11D2-8E3F-00A0C969723B": 1},
    }


class CompareTest(unittest.TestCase):
    def test_matching_board_has_no_difference(self):
        self.assertEqual(compare(scenario(), board(), {}), [])

    def test_each_difference_is_named(self):
        cases = [
            ("first differing byte", scenario(), board(data="0A0B0D"),
             ("variable", f"Setup:{SETUP}", "byte 2: OVMF 0x0C, board 0x0D")),
            ("shorter on the board", scenario(), board(data="0A0B"),
             ("variable", f"Setup:{SETUP}",
              "3 bytes in OVMF, 2 on the board; first byte only one has: 2 (OVMF 0x0C)")),
            ("attributes", scenario(), board(attributes=6),
             ("variable", f"Setup:{SETUP}", "attributes: OVMF BS+NV+RT, board BS+RT")),
            ("only in OVMF", scenario(), {**board(), "variables": []},
             ("variable", f"Setup:{SETUP}", "exists in OVMF only")),
            ("GUID not dumped in OVMF", scenario(),
             board(extra=[{"name": "X", "guid": OTHER_GUID, "attributes": 7, "data": "00"}]),
             ("variable", f"X:{OTHER_GUID}",
              "on the board under a GUID the OVMF run does not dump (add it to STATE_VARIABLE_GUIDS)")),
            ("protocol gain", scenario(), board(policy=0),
             ("protocol", POLICY, "+1 handle(s) in OVMF, +0 on the board")),
            ("protocol not counted in OVMF", scenario(),
             {**board(), "protocols": {**board()["protocols"], OTHER_GUID: 2}},
             ("protocol", OTHER_GUID, "+2 handle(s) on the board; not counted in OVMF"
                                      " (add it to STATE_PROTOCOL_GUIDS)")),
            ("status", scenario(status="Not Found"), board(),
             ("status", "SbPolicyDxe", "OVMF 'Not Found', board EFI_SUCCESS")),
            ("boot ended early", scenario(), board(end="halt"),
             ("end", "boot", "the board's boot ended in 'halt'; the shell went on")),
        ]
        for what, ovmf, sim, expected in cases:
            with self.subTest(what):
                self.assertEqual(compare(ovmf, sim, {}), [expected])

    def test_volume_started_sets(self):
        ovmf = {**scenario(), "loadStatus": {}, "dispatchedFiles": ["0A1B951B-D22D-4715-98CB-3ABE6EAA88D4"]}
        files = {"SbPolicyDxe": "0A1B951B-D22D-4715-98CB-3ABE6EAA88D4", "CaseOpenDxe": "0C24808F-A675-41FA-9022-5104458AF641"}
        self.assertEqual(compare(ovmf, board(), files), [])
        failed = board(status="EFI_UNSUPPORTED")
        self.assertEqual(compare(ovmf, failed, files),
                         [("started", "SbPolicyDxe", "started and stays loaded in OVMF only")])


    def test_declared_differences(self):
        difference = ("protocol", POLICY, "+0 handle(s) in OVMF, +1 on the board")
        declaration = {"kind": "protocol", "what": POLICY, "reason": "a stand-in OVMF lacks"}
        self.assertEqual(judge([difference], [declaration]),
                         ([f"declared  protocol {POLICY}: +0 handle(s) in OVMF, +1 on the board"
                           " (a stand-in OVMF lacks)"], 0))
        self.assertEqual(judge([difference], [])[1], 1)
        # A declaration whose difference is gone fails.
        self.assertEqual(judge([], [declaration]),
                         ([f"FAIL  declared difference protocol {POLICY} does not occur: remove the declaration"], 1))


if __name__ == "__main__":
    unittest.main()
