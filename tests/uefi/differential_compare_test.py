#!/usr/bin/python3
"""The OVMF-to-board comparison on made-up results: each kind of difference is
found and named as a user needs it (the variable and its first differing byte
with both values, the protocol and both handle gains, the interface record and
its first differing byte outside the pointers, the driver and both statuses),
and a board that matches gives none."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from differential_test import compare, judge  # noqa: E402

SETUP = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
POLICY = "FDBF9134-F2DD-49E1-BFC4-F57888F5B091"
OTHER_GUID = "11111111-2222-3333-4444-555555555555"
MARKER = "56D648C6-3C60-49EE-8563-961EF8EE9C27"

# Made-up records: eight bytes with a pointer in bytes 2-4, and a marker.
RECORDS = {
    POLICY: {"name": "SB_POLICY_PROTOCOL", "size": 8, "pointers": [[2, 3]]},
    MARKER: {"name": "variant-1 marker", "size": 0, "pointers": []},
}
RECORD = "1122AAAAAA334455"


def dumps(*data, first_handle=0x7E000000):
    return [{"handle": f"{first_handle + 0x100 * i:X}", "data": d} for i, d in enumerate(data)]


def scenario(after_data="0A0B0C", after_attributes=("BS", "NV", "RT"), policy_after=1, status="Success",
             policy_records=(RECORD,), policy_before=(), markers=()):
    return {
        "loadStatus": {"SbPolicyDxe.efi": status},
        "dispatchedFiles": None,
        "compareVariableGuids": [SETUP],
        "interfaceRecords": RECORDS,
        "before": {"variables": [], "protocols": {POLICY: len(policy_before), MARKER: 0},
                   "interfaces": {POLICY: dumps(*policy_before), MARKER: []}},
        "after": {"variables": [{"name": "Setup", "guid": SETUP, "attributes": list(after_attributes),
                                 "data": after_data}],
                  "protocols": {POLICY: len(policy_before) + policy_after, MARKER: len(markers)},
                  "interfaces": {POLICY: dumps(*policy_before, *policy_records),
                                 MARKER: dumps(*markers, first_handle=0x7F000000)}},
    }


def board_dumps(*data, first_id=40):
    return [{"handle": first_id + i, "data": d} for i, d in enumerate(data)]


def board(data="0A0B0C", attributes=7, policy=1, status="EFI_SUCCESS", end="all images ran", extra=(),
          policy_records=("1122BBBBBB334455",), policy_baseline=(), markers=()):
    return {
        "end": end,
        "images": [{"name": "SbPolicyDxe", "started": True, "status": status}],
        "variables": [{"name": "Setup", "guid": SETUP, "attributes": attributes, "data": data}, *extra],
        "protocols": {POLICY: policy + len(policy_baseline), MARKER: len(markers),
                      "5B1B31A1-9562-11D2-8E3F-00A0C969723B": 1},
        "baselineProtocols": {POLICY: len(policy_baseline), "5B1B31A1-9562-11D2-8E3F-00A0C969723B": 1},
        # The board's own handle numbers: a boot of no images is a board of its own.
        "interfaces": {POLICY: board_dumps(*policy_baseline, *policy_records), MARKER: board_dumps(*markers)},
        "baselineInterfaces": {POLICY: board_dumps(*policy_baseline, first_id=3), MARKER: []},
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
            ("protocol gain", scenario(), board(policy=0, policy_records=()),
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

    def test_interface_records(self):
        """Pointer bytes (2-4 here) may differ; any other byte, or NULL against
        an interface, is named with the protocol."""
        same = [
            ("pointer bytes differ only", scenario(), board()),
            ("markers NULL on both sides", scenario(markers=(None,)), board(markers=(None,))),
            # A record on a handle OVMF had before the drivers is not theirs.
            ("handle of an earlier scenario", scenario(policy_after=0, policy_records=(), policy_before=(RECORD,)),
             board(policy=0, policy_records=())),
            # Nor is one the board's firmware modules install without images.
            ("board's own record", scenario(),
             board(policy_baseline=("99887766554433FF",), policy_records=("1122CCCCCC334455",))),
        ]
        for what, ovmf, sim in same:
            with self.subTest(what):
                self.assertEqual(compare(ovmf, sim, {}), [])
        differ = [
            ("data byte", scenario(), board(policy_records=("1122BBBBBB334456",)),
             "SB_POLICY_PROTOCOL byte 7: OVMF 0x55, board 0x56"),
            ("first byte after the pointer", scenario(), board(policy_records=("1122BBBBBB004455",)),
             "SB_POLICY_PROTOCOL byte 5: OVMF 0x33, board 0x00"),
            ("second of two handles", scenario(policy_after=2, policy_records=(RECORD, "0000000000000001")),
             board(policy=2, policy_records=(RECORD, "0000000000000002")),
             "SB_POLICY_PROTOCOL (handle 2 of 2) byte 7: OVMF 0x01, board 0x02"),
            ("NULL in OVMF", scenario(policy_records=(None,)), board(),
             "SB_POLICY_PROTOCOL OVMF NULL, board an interface (8 bytes dumped)"),
        ]
        for what, ovmf, sim, expected in differ:
            with self.subTest(what):
                self.assertEqual(compare(ovmf, sim, {}), [("interface", POLICY, expected)])
        self.assertEqual(compare(scenario(markers=(None,)), board(markers=("",)), {}),
                         [("interface", MARKER, "variant-1 marker OVMF NULL, board an interface (0 bytes dumped)")])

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
