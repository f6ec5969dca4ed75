#!/usr/bin/python3
"""What boardsim leaves on disk after a drive password was set: the NVRAM file, readable by its owner only, and
`boot --state-json`, which shows a drive password variable by its size and never its bytes."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import uuid

import boardsim_unittest

BOARDSIM = ""
GUARD_SECONDS = 120  # a hang guard, not a measure

DRIVE_PASSWORD_GUID = "69967A8C-1159-4522-AA89-74CDC6E599A0"
AHCI0_VARIABLE = "8912897"  # the variable of the drive at 0:17.0, AHCI port 0
BOARD_GUID = "01368881-C4AD-4B1D-B631-D57A8EC8DB6B"


def run(*args, stdin=b""):
    # A common umask, so that what the files get is the tool's choice, not the test's.
    return subprocess.run([BOARDSIM, *args], input=stdin, capture_output=True, timeout=GUARD_SECONDS,
                          preexec_fn=lambda: os.umask(0o022))


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def stored_record(nvram, name, guid):
    """The data of one variable in an NVRAM file: a magic line, then per variable the name's length in UTF-16 units,
    the name, the GUID, attributes, the data's size and the data, little-endian."""
    with open(nvram, "rb") as f:
        data = f.read()
    key = name.encode("utf-16-le") + uuid.UUID(guid).bytes_le
    at = data.index(key) + len(key) + 4
    size = int.from_bytes(data[at:at + 4], "little")
    return data[at + 4:at + 4 + size]


class StateFilesTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="boardsim-files-")

    def tearDown(self):
        shutil.rmtree(self.work)

    def set_password(self, state):
        done = run("drive", "set:ahci0", "--state", state, "--password-stdin", stdin=b"Ahci-Secret-7\n")
        self.assertEqual(done.returncode, 0, done.stderr.decode())

    def test_nvram_file_is_owner_only(self):
        state = os.path.join(self.work, "drives")
        self.set_password(state)
        self.assertEqual(mode(os.path.join(state, "nvram.bin")), 0o600)
        self.assertEqual(mode(state), 0o700, "the directory the tool made for it")
        # The drives' media hold their passwords too: nothing there is for other users.
        self.assertEqual(sorted(os.listdir(state)), ["ahci0.img", "ide1.0.img", "nvram.bin"])
        for name in os.listdir(state):
            self.assertEqual(mode(os.path.join(state, name)), 0o600, name)

        # boot --nvram: a new file, one that was there with wider permissions, and a temporary left behind.
        cases = [("new", None, None), ("existing", 0o644, None), ("stale temporary", None, 0o666)]
        for what, existing, temporary in cases:
            with self.subTest(what):
                nvram = os.path.join(self.work, what.replace(" ", "-") + ".bin")
                if existing is not None:
                    shutil.copy(os.path.join(state, "nvram.bin"), nvram)
                    os.chmod(nvram, existing)
                if temporary is not None:
                    with open(nvram + ".tmp", "wb") as f:
                        f.write(b"left over")
                    os.chmod(nvram + ".tmp", temporary)
                done = run("boot", "CaseOpenDxe", "--nvram", nvram)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                self.assertEqual(mode(nvram), 0o600)

    def test_state_json_shows_a_drive_password_by_its_size(self):
        state = os.path.join(self.work, "drives")
        self.set_password(state)
        nvram = os.path.join(state, "nvram.bin")
        record = stored_record(nvram, AHCI0_VARIABLE, DRIVE_PASSWORD_GUID)
        out = os.path.join(self.work, "state.json")
        done = run("boot", "CaseOpenDxe", "--nvram", nvram, "--var", f"MyVar:{BOARD_GUID}:7=0102",
                   "--state-json", out)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        with open(out) as f:
            text = f.read()
        variables = {(v["name"], v["guid"]): v for v in json.loads(text)["variables"]}
        password = variables[(AHCI0_VARIABLE, DRIVE_PASSWORD_GUID)]
        self.assertIsNone(password["data"])
        self.assertEqual(password["size"], len(record))
        # Not a stretch of the stored bytes anywhere in the file, in either case of hex digits.
        for at in range(0, len(record) - 8, 4):
            piece = record[at:at + 8].hex()
            if piece.strip("0"):
                self.assertNotIn(piece, text.lower())
        # Other variables keep their bytes.
        mine = variables[("MyVar", BOARD_GUID)]
        self.assertEqual((mine["size"], mine["data"]), (2, "0102"))


if __name__ == "__main__":
    boardsim_unittest.main(sys.modules[__name__])
