#!/usr/bin/python3
"""boardsim with files and values a person gets wrong: each refused with one line that names what is wrong and a
non-zero exit status, the person's files byte for byte as they were; the edge that is right goes through.

Volumes are written with fvtool from the firmware build's images, as tests/volume does; OVMF's own main volume
comes from Debian's ovmf package."""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BOARDSIM = ""
ARGS = None
GUARD_SECONDS = 120  # a hang guard, not a measure
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
BOARD_GUID = "01368881-C4AD-4B1D-B631-D57A8EC8DB6B"
SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
FTP_FILE_GUID = "5BF4F29E-1D0A-4E0B-8C7E-7C0E7A3C1D01"
SECTOR = 512
DRIVE_SECTORS = 2048  # the default drive's size
MAX_VARIABLE = 32768  # the default max-variable-size: a name (UTF-16, with its terminator) and data together


def snapshot(path):
    """What a path holds: a file's bytes (by digest), a directory's entries with theirs."""
    if os.path.isdir(path):
        return {name: snapshot(os.path.join(path, name)) for name in sorted(os.listdir(path))}
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class UserFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="boardsim-user-files-")
        w = cls.path
        with open(w("notes.txt"), "wb") as f:
            f.write(b"my notes\n")
        os.mkdir(w("dir"))
        with open(w("dir", "inside.txt"), "wb") as f:
            f.write(b"kept\n")
        os.mkdir(w("empty"))
        # A raw disk image of the drive's size, without the board's service sector; one that is the board's own
        # drive image; one a sector longer.
        for name, sectors in [("raw.img", DRIVE_SECTORS), ("drive.img", DRIVE_SECTORS + 1),
                              ("long.img", DRIVE_SECTORS + 2)]:
            with open(w(name), "wb") as f:
                f.write(bytes(range(256)) * (sectors * SECTOR // 256))
        # Variable data: the largest one variable named "V" may hold (4 bytes of name), and a byte more.
        for name, size in [("fits.bin", MAX_VARIABLE - 4), ("over.bin", MAX_VARIABLE - 3), ("16k.bin", 16000)]:
            with open(w(name), "wb") as f:
                f.write(b"\x5A" * size)
        # An NVRAM file whose save cannot happen: its temporary is a directory.
        os.mkdir(w("nvram-blocked"))
        os.mkdir(w("nvram-blocked", "nv.bin.tmp"))
        # OVMF's main volume: the first volume of its code flash, whose drivers sit inside a compressed volume file.
        if not os.path.exists(OVMF_CODE):
            raise AssertionError(f"{OVMF_CODE} is missing (scripts/install-deps.sh installs ovmf)")
        with open(OVMF_CODE, "rb") as f:
            flash = f.read()
        with open(w("ovmf-main.fv"), "wb") as f:
            f.write(flash[:int.from_bytes(flash[32:40], "little")])
        # A volume of one driver, as tests/volume writes them.
        description = {"output": w("one.fv"), "files_dir": w("ffs"), "header_dirs": [ARGS.header_dir],
                       "drivers": [{"name": "FtpTransferDxe", "file_guid": FTP_FILE_GUID,
                                    "image": os.path.join(ARGS.image_dir, "FtpTransferDxe.efi"),
                                    "consumes": [], "produces": []}]}
        with open(w("one.json"), "w") as f:
            json.dump(description, f)
        subprocess.run([sys.executable, ARGS.tool, "build", w("one.json")], check=True, capture_output=True)

    @classmethod
    def path(cls, *names):
        return os.path.join(cls.work, *names)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def run_boardsim(self, args):
        return subprocess.run([BOARDSIM, *args], capture_output=True, text=True, timeout=GUARD_SECONDS,
                              cwd=self.work)

    def test_refused_untouched(self):
        w = self.path
        blocked_nvram = os.path.join("nvram-blocked", "nv.bin")
        # What is given, the exit status, a fragment of the one line that says why (stderr), the files that must
        # stay as they were.
        cases = [
            (["boot", "CaseOpenDxe", "-p", "drive.ahci0.image=notes.txt"], 2,
             "drive.ahci0.image: notes.txt is not a drive image of this board (9 bytes; drive ahci0 of 2048 sectors "
             "has 1049088 with its service sector); left as it is", ["notes.txt"]),
            (["boot", "CaseOpenDxe", "-p", "drive.ahci0.image=raw.img"], 2,
             "raw.img is not a drive image of this board (1048576 bytes;", ["raw.img"]),
            (["boot", "CaseOpenDxe", "-p", "drive.ahci0.image=long.img"], 2,
             "(for an image of 2049 sectors, give drive.ahci0.sectors first)", ["long.img"]),
            (["boot", "CaseOpenDxe", "-p", "drive.ahci0.sectors=2049", "-p", "drive.ahci0.image=long.img",
              "-p", "drive.ahci0.sectors=2048"], 2, "long.img is not a drive image of this board", ["long.img"]),
            (["boot", "CaseOpenDxe", "-p", "drive.ide1.0.image=dir"], 2,
             "drive.ide1.0.image: dir is a directory, not a drive image", ["dir"]),
            (["boot", "CaseOpenDxe", "--nvram", "/nonexistent/dir/nv.bin"], 2,
             "--nvram /nonexistent/dir/nv.bin: no directory /nonexistent/dir to keep it in", []),
            (["boot", "CaseOpenDxe", "--nvram", "dir"], 2, "--nvram dir: a directory, not an NVRAM file", ["dir"]),
            (["boot", "CaseOpenDxe", "--nvram", "notes.txt"], 2, "notes.txt: not an NVRAM file", ["notes.txt"]),
            (["boot", "CaseOpenDxe", "--nvram", blocked_nvram], 1, "NVRAM not saved to " + blocked_nvram,
             ["nvram-blocked"]),
            (["boot", "--volume", "dir"], 1, "--volume dir: a directory, not a file", ["dir"]),
            (["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}=@dir"], 2, "--var @dir: a directory, not a file",
             ["dir"]),
            (["replay", "dir"], 1, "replay dir: a directory, not a script", ["dir"]),
            (["boot", "--images-dir", "/nonexistent"], 2, "--images-dir /nonexistent: No such file or directory", []),
            (["boot", "--all-images", "--images-dir", "/nonexistent"], 2, "--images-dir /nonexistent:", []),
            (["boot", "--images-dir", "notes.txt", "CaseOpenDxe"], 2, "--images-dir notes.txt: not a directory",
             ["notes.txt"]),
            (["boot", "--volume", "ovmf-main.fv"], 1,
             "ovmf-main.fv: no driver files in this volume (1 file(s) of other types): nothing for the board to "
             "start", ["ovmf-main.fv"]),
            (["boot", "--volume", "one.fv", "--images-dir", "empty"], 1,
             "one.fv: no host build in empty for the driver file(s) FtpTransferDxe", ["one.fv"]),
            (["boot", "CaseOpenDxe", "--var", f":{BOARD_GUID}=01"], 2, "a variable needs a name", []),
            (["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}:1=01"], 2,
             "attributes 0x1: a variable needs boot-service access (2); SetVariable returns EFI_INVALID_PARAMETER", []),
            (["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}:5=01"], 2, "attributes 0x5: a variable needs", []),
            (["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}:15=01"], 2,
             "attributes 0xF: the board's store takes only 1 (NV), 2 (BS) and 4 (RT)", []),
            (["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}:7x=01"], 2, "bad attributes '7x'", []),
            (["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}:0=01"], 2,
             "attributes 0: SetVariable takes that as deleting the variable", []),
            (["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}="], 2,
             "no data: SetVariable takes that as deleting the variable", []),
            (["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}=@over.bin"], 2,
             "its name and 32765 bytes of data are more than one variable may hold (max-variable-size 32768 bytes)",
             ["over.bin"]),
            (["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}:6=@over.bin"], 2, "more than one variable may hold",
             []),
            (["boot", "CaseOpenDxe"] + [a for n in "VWXYZ" for a in ["--var", f"{n}:{BOARD_GUID}:6=@16k.bin"]], 2,
             "no room for it in the volatile store (65536 bytes); SetVariable returns EFI_OUT_OF_RESOURCES", []),
            (["boot", "CaseOpenDxe", "--var", f"Setup:{SETUP_GUID}:3=01"], 2,
             "the variable is there with attributes 0x7, and a rewrite keeps them", []),
            (["boot", "CaseOpenDxe", "--var", f"Setup:{SETUP_GUID}:6=01"], 2, "there with attributes 0x7", []),
            (["boot", "CaseOpenDxe", "--setup", "422=256"], 2, "--setup 422=256: the value 256 is not a byte (0 to 255)",
             []),
            (["boot", "CaseOpenDxe", "--setup", "482=1"], 2,
             "--setup 482=1: offset 482 is past the end of Setup (482 bytes, offsets 0 to 481)", []),
            (["boot", "CaseOpenDxe", "--setup", "-1=1"], 2, "--setup takes OFFSET=BYTE", []),
            (["boot", "CaseOpenDxe", "-p", "rtc-time=2023-02-29T10:00:00"], 2,
             "rtc-time takes HH:MM:SS or YYYY-MM-DDTHH:MM:SS, a time of day of a date that exists", []),
            (["boot", "CaseOpenDxe", "-p", "rtc-time=2024-04-31T10:00:00"], 2, "a date that exists", []),
            (["boot", "CaseOpenDxe", "-p", "rtc-time=2100-02-29T10:00:00"], 2, "a date that exists", []),
            (["boot", "CaseOpenDxe", "-p", "rtc-time=2024-13-01T10:00:00"], 2, "a date that exists", []),
        ]
        for args, status, message, files in cases:
            with self.subTest(" ".join(args)[:120]):
                before = {name: snapshot(w(name)) for name in files}
                done = self.run_boardsim(args)
                self.assertEqual(done.returncode, status, done.stdout[-2000:] + done.stderr)
                lines = [line for line in done.stderr.splitlines() if line.startswith("boardsim: ")]
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertIn(message, lines[0])
                # Refused before the boot; only a save that failed at its end comes after one.
                self.assertEqual("all images ran" in done.stdout, message.startswith("NVRAM not saved"), done.stdout)
                for name in files:
                    self.assertEqual(snapshot(w(name)), before[name], f"{name} changed")

    def test_right_edges_go_through(self):
        w = self.path
        cases = [
            ["boot", "CaseOpenDxe", "-p", "drive.ahci0.image=drive.img"],
            ["boot", "CaseOpenDxe", "-p", "drive.ahci0.sectors=2049", "-p", "drive.ahci0.image=long.img"],
            ["boot", "CaseOpenDxe", "-p", "drive.ahci0.image=new.img"],
            ["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}=@fits.bin"],
            ["boot", "CaseOpenDxe", "--var", f"V:{BOARD_GUID}:6=@fits.bin"],
            ["boot", "CaseOpenDxe"] + [a for n in "VWXY" for a in ["--var", f"{n}:{BOARD_GUID}:6=@16k.bin"]],
            ["boot", "CaseOpenDxe", "--var", f"Setup:{SETUP_GUID}:7=01"],
            ["boot", "CaseOpenDxe", "--setup", "422=255"],
            ["boot", "CaseOpenDxe", "--setup", "481=0"],
            ["boot", "CaseOpenDxe", "-p", "rtc-time=2024-02-29T10:00:00"],
            ["boot", "CaseOpenDxe", "-p", "rtc-time=2000-02-29T10:00:00"],
            ["boot", "CaseOpenDxe", "-p", "rtc-time=2099-12-31T23:59:59"],
            ["boot", "CaseOpenDxe", "-p", "rtc-time=2023-04-30T10:00:00"],
            ["boot", "CaseOpenDxe", "--nvram", "nv.bin"],
        ]
        for args in cases:
            with self.subTest(" ".join(args)[:120]):
                done = self.run_boardsim(args)
                self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr)
                self.assertIn("== boot ended: all images ran ==", done.stdout)
        self.assertEqual(os.path.getsize(w("new.img")), (DRIVE_SECTORS + 1) * SECTOR, "a new drive image is made")

    def test_volume_older_than_its_host_builds(self):
        # The board runs the host build of each file's name: a volume written before it is said to be older.
        # Times set by hand, an hour before and after now.
        w = self.path
        for offset, said in [(-3600, True), (3600, False)]:
            with self.subTest("older" if said else "newer"):
                moment = time.time() + offset
                os.utime(w("one.fv"), (moment, moment))
                done = self.run_boardsim(["boot", "--volume", "one.fv"])
                self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr)
                self.assertIn("start FtpTransferDxe", done.stdout)
                note = "boardsim: note: the volume one.fv is older than the host build of FtpTransferDxe: the board " \
                       "runs the host builds (make firmware writes the volume again)"
                self.assertEqual(note in done.stderr, said, done.stderr)


def main():
    global BOARDSIM, ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--tool", required=True, help="tools/fvtool.py")
    parser.add_argument("--image-dir", required=True, help="the firmware build's images")
    parser.add_argument("--header-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    BOARDSIM = os.path.abspath(ARGS.boardsim)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
