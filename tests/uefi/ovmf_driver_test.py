#!/usr/bin/python3
"""Loads the firmware driver images in OVMF under QEMU and checks their effects.

One boot runs every scenario of a suite: a generated startup.nsh on a FAT drive
runs the scenarios' shell lines, dumps the variables they wrote and powers the
machine off. The serial log is then split at the echo markers that open each
scenario, and each scenario's checks read only its own part of the log.

Two suites, each a boot of its own:
  load    the shell's `load` starts each image (SCENARIOS below; a driver adds
          its cases there: the images it needs, the shell lines, the checks);
  volume  FvDispatch.efi hands the drivers' firmware volume to OVMF's own DXE
          dispatcher, which starts the drivers whose dependency expressions hold
          (volume_scenarios below; a driver adds its expected outcome to
          VOLUME_OUTCOMES);
  smm     as load, in OVMF's SMM-enabled build (SMM_SCENARIOS below), for the
          drivers that need what only that build has.

Around the drivers' start in each scenario the script also dumps every variable
under the drivers' GUIDs, counts the handles of every protocol they install
(STATE_VARIABLE_GUIDS, STATE_PROTOCOL_GUIDS) and prints, with ProtocolDump.efi,
the interface records of those that carry data (INTERFACE_RECORDS); --results
writes those states as JSON, which differential_test.py replays on the
simulated board.
"""

import argparse
import json
import os
import re
import shutil
import signal
import struct
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from firmware_files import DRIVER_FILES  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_boot import OVMF_CODE, OVMF_VARS, QEMU, BootFailed, qemu_command, run_serial  # noqa: E402


@dataclass(frozen=True)
class Firmware:
    code: str
    vars: str
    machine: str
    extra: tuple = ()
    # The simulated board's profile of the same machine (differential_test.py).
    board: str = "ovmf-q35"


PLAIN_OVMF = Firmware(OVMF_CODE, OVMF_VARS, "q35")
# The build with SMM (and the SMM control protocol): its flash is writable only
# from SMM, so the machine needs SMM and a secure flash device. Its variable
# store template is the plain one's; no keys are enrolled in it.
SMM_OVMF = Firmware("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", OVMF_VARS, "q35,smm=on",
                    ("-global", "driver=cfi.pflash01,property=secure,value=on"), "ovmf-q35-smm")

SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
SETUP_SIZE = 482
STATUS_CODE_RUNTIME_GUID = "D2B2B828-0826-48A7-B3DF-983C006024F0"
SB_POLICY_PROTOCOL_GUID = "FDBF9134-F2DD-49E1-BFC4-F57888F5B091"
FTP_TRANSFER_PROTOCOL_GUID = "0EF26927-17AA-4C36-B4EA-B5A3B64F0E52"
BOARD_VARIABLE_GUID = "01368881-C4AD-4B1D-B631-D57A8EC8DB6B"
ACPI_TABLE_PROTOCOL_GUID = "FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C"
TCG_SETUP_POLICY_PROTOCOL_GUID = "BB6CBEFF-E072-40D2-A6EB-BAB75BDE87E7"
TPM_DISALLOW_FLAG_GUID = "70FFF0FF-A543-45B9-8BE3-1BDB90412080"
OEM_BADGING_PROTOCOL_GUID = "170E13C0-BF1B-4218-871D-2ABDC6F887BC"
DRIVE_SECURITY_HOOK_GUID = "CE6F86BB-B800-4C71-B2D1-3897A3BC1DAE"
SMM_CONTROL2_GUID = "843DC720-AB1E-42CB-9357-8A0078F3561B"

# Setup field offsets the scenarios touch.
CASE_OPEN_CLEAR = 422
TPM_CHOICES = [30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 41]
TPM_DISALLOWED = 40


# ---------------------------------------------------------------------------
# Shell lines
# ---------------------------------------------------------------------------

def load(image: str) -> str:
    return f"load {image}"


def dump(name: str, guid: str) -> str:
    return f"dmpstore {name} -guid {guid}"


def delete(name: str, guid: str) -> str:
    return f"dmpstore -d {name} -guid {guid}"


def handles(guid: str) -> str:
    return f"dh -p {guid}"


def cmos_write(index: int, value: int) -> list[str]:
    """The shell's port writes: the CMOS index, then the byte."""
    return [f"mm 70 {index:02X} -IO -w 1 -n", f"mm 71 {value:02X} -IO -w 1 -n"]


def setvar(name: str, guid: str, data: bytes, non_volatile: bool = True) -> str:
    flags = "-bs -rt -nv" if non_volatile else "-bs -rt"
    return f"setvar {name} -guid {guid} {flags} ={data.hex().upper()}"


# ---------------------------------------------------------------------------
# Reading the shell's output
# ---------------------------------------------------------------------------

ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[()][A-Za-z0-9])")
VARIABLE_HEADER = re.compile(
    r"^Variable (\S+) '([0-9A-Fa-f-]+):(.*)' DataSize = 0x([0-9A-Fa-f]+)$")
VARIABLE_ROW = re.compile(r"^([0-9A-Fa-f]{8}): (.*)$")
VARIABLE_MISSING = re.compile(
    r"^dmpstore: No matching variables found\. Guid ([0-9A-Fa-f-]+), Name (.*)$")
LOAD_DONE = re.compile(r"^Image '(.*)' loaded at \S+ - (.+)$")
LOAD_FAILED = re.compile(r"^Image '(.*)' error in StartImage: (.+)$")
LOAD_OTHER = re.compile(r"^(?:Image '.*' .+|load: .+)$")  # not an image, not found...
HANDLE_LINE = re.compile(r"^[0-9A-Fa-f]+: ")
SHELL_PROMPT = re.compile(r"^(?:Shell|[A-Za-z]+[0-9]*:\\[^>]*)> (.*)$")


def clean_lines(raw: bytes) -> list[str]:
    """Serial text without colour and cursor escapes, CRs or trailing blanks."""
    text = ANSI_ESCAPE.sub("", raw.decode("latin-1"))
    return [line.rstrip() for line in text.replace("\r", "").split("\n")]


class CheckFailed(Exception):
    pass


@dataclass
class Variable:
    attributes: frozenset
    data: bytes


def parse_dump(lines: list[str]) -> Optional[Variable]:
    """What one `dmpstore NAME -guid GUID` printed: the variable, or None when
    the shell found no such variable."""
    for i, line in enumerate(lines):
        if VARIABLE_MISSING.match(line.strip()):
            return None
        header = VARIABLE_HEADER.match(line.strip())
        if not header:
            continue
        size = int(header.group(4), 16)
        data = bytearray()
        for row_line in lines[i + 1:]:
            row = VARIABLE_ROW.match(row_line.strip())
            if len(data) >= size or not row or int(row.group(1), 16) != len(data):
                break
            # 16 bytes as "XX XX ... XX-XX ... XX", then the text column.
            data += bytes(int(b, 16) for b in row.group(2)[:47].replace("-", " ").split())
        if len(data) != size:
            raise CheckFailed(f"dump announces {size} bytes but shows {len(data)}")
        return Variable(frozenset(header.group(1).split("+")), bytes(data))
    raise CheckFailed("dmpstore printed neither a variable nor 'No matching variables'")


class Section:
    """The part of the log that one scenario's shell lines printed, cut into
    the output of each command at the shell's echo of its prompt."""

    def __init__(self, lines: list[str]):
        self.lines = lines
        self.commands: list[tuple[str, list[str]]] = []
        for line in lines:
            prompt = SHELL_PROMPT.match(line.strip())
            if prompt:
                self.commands.append((prompt.group(1).strip(), []))
            elif self.commands:
                self.commands[-1][1].append(line)

    def output_of(self, command: str) -> list[str]:
        """Output of the command's last run in this scenario."""
        for text, output in reversed(self.commands):
            if text == command:
                return output
        raise CheckFailed(f"'{command}' did not run in this scenario")


# ---------------------------------------------------------------------------
# Checks on a section
# ---------------------------------------------------------------------------

Check = Callable[[Section], None]


def load_result(section: Section, image: str) -> Optional[str]:
    """What `load IMAGE` printed as its result: the status text, or the line."""
    result = None
    for line in section.output_of(load(image)):
        line = line.strip()
        m = LOAD_DONE.match(line) or LOAD_FAILED.match(line)
        if m:
            result = m.group(2)
        elif LOAD_OTHER.match(line):
            result = line
    return result


def loads(image: str, status: str = "Success") -> Check:
    def check(section: Section) -> None:
        result = load_result(section, image)
        if result is None:
            raise CheckFailed("load printed no result")
        if result != status:
            raise CheckFailed(f"expected '{status}', got '{result}'")
    check.__doc__ = f"load {image} returns {status}"
    return check


def variable(name: str, guid: str, attributes: set, data: bytes, what: str = "") -> Check:
    def check(section: Section) -> None:
        found = parse_dump(section.output_of(dump(name, guid)))
        if found is None:
            raise CheckFailed("the variable does not exist")
        if found.attributes != frozenset(attributes):
            raise CheckFailed(f"attributes {'+'.join(sorted(found.attributes))},"
                              f" expected {'+'.join(sorted(attributes))}")
        if len(found.data) != len(data):
            raise CheckFailed(f"{len(found.data)} bytes, expected {len(data)}")
        wrong = [i for i in range(len(data)) if found.data[i] != data[i]]
        if wrong:
            shown = ", ".join(f"[{i}] {found.data[i]:02X} (expected {data[i]:02X})"
                              for i in wrong[:8])
            raise CheckFailed(f"{len(wrong)} byte(s) differ: {shown}")
    check.__doc__ = f"{name} = {what or data.hex().upper()}" \
                    f" ({len(data)} bytes, {'+'.join(sorted(attributes))})"
    return check


def no_variable(name: str, guid: str) -> Check:
    def check(section: Section) -> None:
        if parse_dump(section.output_of(dump(name, guid))) is not None:
            raise CheckFailed("the variable exists")
    check.__doc__ = f"{name} does not exist"
    return check


def protocol_on(guid: str, count: int, what: str) -> Check:
    def check(section: Section) -> None:
        found = [l for l in section.output_of(handles(guid)) if HANDLE_LINE.match(l.strip())]
        if len(found) != count:
            raise CheckFailed(f"{len(found)} handle(s) carry it, expected {count}")
    check.__doc__ = f"{what} installed on {count} handle(s)"
    return check


# ---------------------------------------------------------------------------
# Scenarios, run in this order in one boot. Each one sets up the variables it
# depends on, so a stale value from an earlier scenario cannot pass its checks.
# ---------------------------------------------------------------------------

@dataclass
class BoardDifference:
    """A declared, reasoned difference between this scenario in OVMF and on the
    simulated board with the q35 profile. kind: "variable" (what = NAME:GUID),
    "protocol" (what = protocol GUID), "status" or "started" (what = driver)."""
    kind: str
    what: str
    reason: str


@dataclass
class Scenario:
    name: str
    images: list[str]
    shell: list[str]
    checks: list[Check]
    board_differs: list[BoardDifference] = field(default_factory=list)
    # False for a scenario that loads no driver, only an application of ours that
    # looks at the firmware itself: the board has nothing of it to replay.
    compared: bool = True


# Every byte non-zero and the period not a power of two, so a zeroed or shifted
# byte shows.
SETUP_PATTERN = bytes((i % 251) + 1 for i in range(SETUP_SIZE))
SETUP_CLEAR_REQUESTED = SETUP_PATTERN[:CASE_OPEN_CLEAR] + b"\x01" + SETUP_PATTERN[CASE_OPEN_CLEAR + 1:]
SETUP_CLEAR_CONSUMED = SETUP_PATTERN[:CASE_OPEN_CLEAR] + b"\x00" + SETUP_PATTERN[CASE_OPEN_CLEAR + 1:]

VOLATILE = {"BS", "RT"}
PERSISTENT = {"NV", "BS", "RT"}


def tpm_cleared(setup: bytes) -> bytes:
    cleared = bytearray(setup)
    for offset in TPM_CHOICES:
        cleared[offset] = 0
    cleared[TPM_DISALLOWED] = 1
    return bytes(cleared)


# The warning guard's mark: CMOS index 0xE4 (NMI masked, byte 0x64) holds 'D'.
WARNING_MARK_INDEX = 0xE4

# The hardware monitor is absent under QEMU: its ports read 0xFF, so the
# case-open latch always reads as set.
SCENARIOS = [
    Scenario(
        name="case-open-without-setup",
        images=["CaseOpenDxe.efi"],
        shell=[
            delete("Setup", SETUP_GUID),
            delete("CaseOpenVsSetup", SETUP_GUID),
            load("CaseOpenDxe.efi"),
            dump("CaseOpenVsSetup", SETUP_GUID),
            dump("Setup", SETUP_GUID),
        ],
        checks=[
            loads("CaseOpenDxe.efi"),
            variable("CaseOpenVsSetup", SETUP_GUID, VOLATILE, b"\x01"),
            no_variable("Setup", SETUP_GUID),
        ],
    ),
    Scenario(
        name="case-open-clear-requested",
        images=["CaseOpenDxe.efi"],
        shell=[
            setvar("Setup", SETUP_GUID, SETUP_CLEAR_REQUESTED),
            delete("CaseOpenVsSetup", SETUP_GUID),
            load("CaseOpenDxe.efi"),
            dump("CaseOpenVsSetup", SETUP_GUID),
            dump("Setup", SETUP_GUID),
        ],
        checks=[
            loads("CaseOpenDxe.efi"),
            variable("CaseOpenVsSetup", SETUP_GUID, VOLATILE, b"\x00"),
            variable("Setup", SETUP_GUID, PERSISTENT, SETUP_CLEAR_CONSUMED,
                     what="preset with CaseOpenClear (422) back to 00"),
        ],
    ),
    # The policy record, its tables in ACPI NVS pool, and the install: the hooks
    # serve chipset code that OVMF does not have.
    Scenario(
        name="sb-policy-published",
        images=["SbPolicyDxe.efi"],
        shell=[
            setvar("Setup", SETUP_GUID, SETUP_PATTERN),
            load("SbPolicyDxe.efi"),
            handles(SB_POLICY_PROTOCOL_GUID),
        ],
        checks=[
            loads("SbPolicyDxe.efi"),
            protocol_on(SB_POLICY_PROTOCOL_GUID, 1, "SB_POLICY_PROTOCOL"),
        ],
    ),
    # Without Setup the record says so and its configuration image holds only
    # the table addresses. A second record, on this load's own handle.
    Scenario(
        name="sb-policy-without-setup",
        images=["SbPolicyDxe.efi"],
        shell=[
            delete("Setup", SETUP_GUID),
            load("SbPolicyDxe.efi"),
            handles(SB_POLICY_PROTOCOL_GUID),
        ],
        checks=[
            loads("SbPolicyDxe.efi"),
            protocol_on(SB_POLICY_PROTOCOL_GUID, 2, "SB_POLICY_PROTOCOL (this load's and the one before's)"),
        ],
    ),
    # Without Setup the revision marker driver asks to be unloaded.
    Scenario(
        name="sb-revision-without-setup",
        images=["SbRevisionDxe.efi"],
        shell=[
            delete("Setup", SETUP_GUID),
            load("SbRevisionDxe.efi"),
        ],
        checks=[
            loads("SbRevisionDxe.efi", status="Unsupported"),
        ],
    ),
    # No tuning request: the driver runs through and resets nothing. (A request
    # to apply would reset QEMU and end every later scenario with it.)
    Scenario(
        name="apu-tune-no-request",
        images=["ApuTuneDxe.efi"],
        shell=[
            delete("Setup", SETUP_GUID),
            delete("TORVELIX", SETUP_GUID),
            load("ApuTuneDxe.efi"),
            dump("Setup", SETUP_GUID),
            dump("TORVELIX", SETUP_GUID),
        ],
        checks=[
            loads("ApuTuneDxe.efi"),
            no_variable("Setup", SETUP_GUID),
            no_variable("TORVELIX", SETUP_GUID),
        ],
    ),
    Scenario(
        name="apu-tune-other-request-stays",
        images=["ApuTuneDxe.efi"],
        shell=[
            delete("Setup", SETUP_GUID),
            setvar("TORVELIX", SETUP_GUID, bytes([2, 3])),
            load("ApuTuneDxe.efi"),
            dump("TORVELIX", SETUP_GUID),
        ],
        checks=[
            loads("ApuTuneDxe.efi"),
            variable("TORVELIX", SETUP_GUID, PERSISTENT, bytes([2, 3])),
        ],
    ),
    # Installed at load; OVMF has no socket transport, so nothing else happens.
    Scenario(
        name="ftp-transfer-installed",
        images=["FtpTransferDxe.efi"],
        shell=[
            load("FtpTransferDxe.efi"),
            handles(FTP_TRANSFER_PROTOCOL_GUID),
        ],
        checks=[
            loads("FtpTransferDxe.efi"),
            protocol_on(FTP_TRANSFER_PROTOCOL_GUID, 1, "FTP_TRANSFER_PROTOCOL"),
        ],
    ),
    # OVMF has the ACPI table protocol but no processor table source: the saver
    # stops before it writes any variable.
    Scenario(
        name="mem-restore-without-table-source",
        images=["MemRestoreDxe.efi"],
        shell=[
            delete("ModuleVersion", BOARD_VARIABLE_GUID),
            delete("MemRestoreCpuId", BOARD_VARIABLE_GUID),
            load("MemRestoreDxe.efi"),
            dump("ModuleVersion", BOARD_VARIABLE_GUID),
            dump("MemRestoreCpuId", BOARD_VARIABLE_GUID),
            handles(ACPI_TABLE_PROTOCOL_GUID),
        ],
        checks=[
            loads("MemRestoreDxe.efi", status="Not Found"),
            no_variable("ModuleVersion", BOARD_VARIABLE_GUID),
            no_variable("MemRestoreCpuId", BOARD_VARIABLE_GUID),
            protocol_on(ACPI_TABLE_PROTOCOL_GUID, 1, "EFI_ACPI_TABLE_PROTOCOL (OVMF's own)"),
        ],
    ),
    # Disallowed first, so that no policy of a later load is on a handle yet.
    Scenario(
        name="tcg-policy-disallowed",
        images=["TcgSetupPolicyDxe.efi"],
        shell=[
            setvar("Setup", SETUP_GUID, SETUP_PATTERN),
            setvar("InternalDisallowTpmFlag", TPM_DISALLOW_FLAG_GUID, b"\x01"),
            load("TcgSetupPolicyDxe.efi"),
            handles(TCG_SETUP_POLICY_PROTOCOL_GUID),
            dump("Setup", SETUP_GUID),
        ],
        checks=[
            loads("TcgSetupPolicyDxe.efi"),
            protocol_on(TCG_SETUP_POLICY_PROTOCOL_GUID, 0, "TCG_SETUP_POLICY_PROTOCOL"),
            variable("Setup", SETUP_GUID, PERSISTENT, tpm_cleared(SETUP_PATTERN),
                     what="preset with the TPM choices 0 and TpmDisallowed (40) 1"),
        ],
    ),
    Scenario(
        name="tcg-policy-published",
        images=["TcgSetupPolicyDxe.efi"],
        shell=[
            setvar("Setup", SETUP_GUID, SETUP_PATTERN),
            setvar("InternalDisallowTpmFlag", TPM_DISALLOW_FLAG_GUID, b"\x02"),
            load("TcgSetupPolicyDxe.efi"),
            handles(TCG_SETUP_POLICY_PROTOCOL_GUID),
            dump("Setup", SETUP_GUID),
        ],
        checks=[
            loads("TcgSetupPolicyDxe.efi"),
            protocol_on(TCG_SETUP_POLICY_PROTOCOL_GUID, 1, "TCG_SETUP_POLICY_PROTOCOL"),
            variable("Setup", SETUP_GUID, PERSISTENT, SETUP_PATTERN, what="the preset, unchanged"),
        ],
    ),
    # The guard acts only on the CMOS mark, which the shell sets through the
    # ports; the trigger never comes in OVMF, so no prompt holds the boot.
    Scenario(
        name="hwm-guard-unmarked",
        images=["HwmGuardDxe.efi"],
        shell=[
            *cmos_write(WARNING_MARK_INDEX, 0x00),
            load("HwmGuardDxe.efi"),
            handles(OEM_BADGING_PROTOCOL_GUID),
        ],
        checks=[
            loads("HwmGuardDxe.efi"),
            protocol_on(OEM_BADGING_PROTOCOL_GUID, 0, "EFI_OEM_BADGING_PROTOCOL"),
        ],
    ),
    Scenario(
        name="hwm-guard-marked",
        images=["HwmGuardDxe.efi"],
        shell=[
            *cmos_write(WARNING_MARK_INDEX, ord("D")),
            load("HwmGuardDxe.efi"),
            handles(OEM_BADGING_PROTOCOL_GUID),
            *cmos_write(WARNING_MARK_INDEX, 0x00),
        ],
        checks=[
            loads("HwmGuardDxe.efi"),
            protocol_on(OEM_BADGING_PROTOCOL_GUID, 1, "EFI_OEM_BADGING_PROTOCOL"),
        ],
    ),
    # No SMM control protocol in the plain build: without a way to hand
    # passwords to SMM the driver publishes no hook.
    Scenario(
        name="drive-password-without-smm",
        images=["DrivePasswordDxe.efi"],
        shell=[
            handles(SMM_CONTROL2_GUID),
            load("DrivePasswordDxe.efi"),
            handles(DRIVE_SECURITY_HOOK_GUID),
        ],
        checks=[
            protocol_on(SMM_CONTROL2_GUID, 0, "EFI_SMM_CONTROL2_PROTOCOL (the firmware's)"),
            loads("DrivePasswordDxe.efi", status="Unsupported"),
            protocol_on(DRIVE_SECURITY_HOOK_GUID, 0, "DRIVE_SECURITY_HOOK_PROTOCOL"),
        ],
    ),
]

# The smm suite: OVMF's SMM build has the SMM control protocol, and the drive
# password driver publishes its hook for the disk bus drivers (OVMF's own do not
# call it).
SMM_SCENARIOS = [
    Scenario(
        name="drive-password-with-smm",
        images=["DrivePasswordDxe.efi"],
        shell=[
            handles(SMM_CONTROL2_GUID),
            load("DrivePasswordDxe.efi"),
            handles(DRIVE_SECURITY_HOOK_GUID),
        ],
        checks=[
            protocol_on(SMM_CONTROL2_GUID, 1, "EFI_SMM_CONTROL2_PROTOCOL (the firmware's)"),
            loads("DrivePasswordDxe.efi"),
            protocol_on(DRIVE_SECURITY_HOOK_GUID, 1, "DRIVE_SECURITY_HOOK_PROTOCOL"),
        ],
    ),
]

# What OVMF's ACPI table protocol does with the tables a table source gives it,
# which the board's stand-in does the same way (tests/unit/AcpiTableStoreTest.cpp):
# the table is copied into the XSDT with its checksum set right, whatever the
# source put there; a header length other than the size given is refused; a key
# uninstalls its table once.
ACPI_CHECK_APP = "AcpiInstallCheck.efi"
ACPI_CHECK_LINE = re.compile(r"^acpi-install: (.*)$")


def app_says(app: str, line_re: "re.Pattern", expected: str) -> Check:
    def check(section: Section) -> None:
        said = [m.group(1) for l in section.output_of(app) if (m := line_re.match(l.strip()))]
        if expected not in said:
            raise CheckFailed(f"not among its lines: {said}")
    check.__doc__ = f"{app} says '{expected}'"
    return check


TABLE_LISTED_AS_GIVEN = "listed 1; length 44; sum 00; given bytes kept 1; copy 1"
SCENARIOS.append(Scenario(
    name="acpi-table-install-checksum",
    images=[ACPI_CHECK_APP],
    shell=[ACPI_CHECK_APP],
    checks=[app_says(ACPI_CHECK_APP, ACPI_CHECK_LINE, line) for line in (
        "protocol: EFI_SUCCESS",
        f"valid: install EFI_SUCCESS; {TABLE_LISTED_AS_GIVEN}",
        "wrong checksum given: sum 01",
        f"wrong checksum: install EFI_SUCCESS; {TABLE_LISTED_AS_GIVEN}",
        "length 44, size 40: install EFI_INVALID_PARAMETER; listed 0",
        "uninstall: EFI_SUCCESS; listed 0",
        "uninstall again: EFI_NOT_FOUND",
        "uninstall valid: EFI_SUCCESS; listed 0",
    )],
    compared=False,
))

# Protocols whose presence in OVMF is printed for information only.
PROBED_PROTOCOLS = [("status code runtime protocol", STATUS_CODE_RUNTIME_GUID)]


# ---------------------------------------------------------------------------
# The volume suite: OVMF's dispatcher starts the drivers of BoardDrivers.fv.
# ---------------------------------------------------------------------------

VOLUME_FILE = "BoardDrivers.fv"
DISPATCH_APP = "FvDispatch.efi"
DISPATCH_LINE = re.compile(r"^fv-dispatch: (.*)$")

BOARD_VARIABLE_GUID = "01368881-C4AD-4B1D-B631-D57A8EC8DB6B"
CAPSULE_FLAG_GUID = "6DB029D0-8FDD-4B1E-919C-5404334506AD"
ISA_IRQ_MASK_GUID = "FC8BE767-89F1-4D6E-8099-6F021EBC87CC"
SB_VARIANT1_MARKER_GUID = "56D648C6-3C60-49EE-8563-961EF8EE9C27"
TCG_SETUP_POLICY_GUID = "BB6CBEFF-E072-40D2-A6EB-BAB75BDE87E7"
OEM_BADGING_GUID = "170E13C0-BF1B-4218-871D-2ABDC6F887BC"

# Setup offsets the volume scenario sets: SataMode and SbOpt292 let the revision
# marker driver install its marker; CaseOpenClear stays 0; PstateFid and
# PstateVid are what the tuning driver records.
SATA_MODE = 74
SB_OPT_292 = 292
PSTATE_FID = 462
PSTATE_BYTES = 8


def with_bytes(data: bytes, changes: dict) -> bytes:
    out = bytearray(data)
    for offset, value in changes.items():
        out[offset] = value
    return bytes(out)


SETUP_FOR_VOLUME = with_bytes(SETUP_PATTERN, {SATA_MODE: 1, SB_OPT_292: 1, CASE_OPEN_CLEAR: 0})


def dispatch_output(section: "Section", volume_file: str) -> list[str]:
    out = []
    for line in section.output_of(f"{DISPATCH_APP} {volume_file}"):
        m = DISPATCH_LINE.match(line.strip())
        if m:
            out.append(m.group(1))
    return out


def dispatched(volume_file: str) -> Check:
    def check(section: Section) -> None:
        lines = dispatch_output(section, volume_file)
        for step in ("ProcessFirmwareVolume", "Dispatch"):
            if f"{step}: EFI_SUCCESS" not in lines:
                raise CheckFailed(f"no '{step}: EFI_SUCCESS' in {lines}")
    check.__doc__ = f"the volume {volume_file} is processed and dispatched"
    return check


def started_from_volume(driver: str, started: bool, volume_file: str) -> Check:
    """A driver that the dispatcher started and that returned success stays
    loaded, with the volume's file as its path; one left alone never is."""
    guid = DRIVER_FILES[driver][0]

    def check(section: Section) -> None:
        loaded = {line.split()[1].upper() for line in dispatch_output(section, volume_file)
                  if line.startswith("loaded ")}
        if (guid in loaded) != started:
            raise CheckFailed(f"its file {guid} is {'not ' if started else ''}among the loaded images")
    check.__doc__ = f"{driver} {'started and loaded' if started else 'left alone (not loaded)'}"
    return check


def setup_changed_only_in(first: int, count: int, limit: int, preset: bytes, what: str) -> Check:
    def check(section: Section) -> None:
        found = parse_dump(section.output_of(dump("Setup", SETUP_GUID)))
        if found is None or len(found.data) != len(preset):
            raise CheckFailed("Setup is missing or changed size")
        outside = [i for i in range(len(preset)) if not first <= i < first + count and found.data[i] != preset[i]]
        if outside:
            raise CheckFailed(f"bytes {outside[:8]} changed outside {first}..{first + count - 1}")
        if any(found.data[i] > limit for i in range(first, first + count // 2)):
            raise CheckFailed(f"bytes {first}.. are not rewritten (still {found.data[first:first + count].hex()})")
    check.__doc__ = what
    return check


# What OVMF's dispatcher does with each driver of the volume, and how a user of
# the firmware sees it. OVMF has the variable, status code, S3 save-state, root
# bridge, real-time clock and ACPI table protocols; it has no framework
# boot-script save, interrupt-routing data, SMM control or processor table
# source, so the drivers that need one of those are left alone.
VOLUME_OUTCOMES = {
    "CaseOpenDxe": (True, [variable("CaseOpenVsSetup", SETUP_GUID, VOLATILE, b"\x01")]),
    "SbRevisionDxe": (True, [protocol_on(SB_VARIANT1_MARKER_GUID, 1, "southbridge variant-1 marker")]),
    "SbPolicyDxe": (True, [protocol_on(SB_POLICY_PROTOCOL_GUID, 1, "SB_POLICY_PROTOCOL")]),
    "FtpTransferDxe": (True, [protocol_on(FTP_TRANSFER_PROTOCOL_GUID, 1, "FTP_TRANSFER_PROTOCOL")]),
    "SbPlatformDxe": (False, [variable("CAPSULE_2_FLAG", CAPSULE_FLAG_GUID, PERSISTENT, b"\x01",
                                       what="01, not cleared"),
                              no_variable("IsaIrqMask", ISA_IRQ_MASK_GUID)]),
    # With no "MemCeil." the tuning driver records the P-state identifiers
    # (FIDs are 6 bits) in Setup and changes nothing else.
    "ApuTuneDxe": (True, [setup_changed_only_in(PSTATE_FID, PSTATE_BYTES, 0x3F, SETUP_FOR_VOLUME,
                                                "Setup changed only in the P-state bytes 462-469")]),
    "DrivePasswordDxe": (False, [protocol_on(DRIVE_SECURITY_HOOK_GUID, 0, "DRIVE_SECURITY_HOOK_PROTOCOL")]),
    "MemRestoreDxe": (False, [no_variable("ModuleVersion", BOARD_VARIABLE_GUID)]),
    "TcgSetupPolicyDxe": (True, [protocol_on(TCG_SETUP_POLICY_GUID, 1, "TCG_SETUP_POLICY_PROTOCOL")]),
    # The CMOS mark 'D' (0x44 at 0xE4 through ports 0x70/0x71) arms the guard.
    "HwmGuardDxe": (True, [protocol_on(OEM_BADGING_GUID, 1, "EFI_OEM_BADGING_PROTOCOL")]),
}


def volume_scenarios(drivers: list[str], volume_file: str = VOLUME_FILE) -> list[Scenario]:
    """The dispatch of the plain volume, or of another build of the same drivers
    (the compressed one), with the same expected outcomes."""
    checks: list[Check] = [dispatched(volume_file)]
    for driver in drivers:
        if driver not in VOLUME_OUTCOMES or driver not in DRIVER_FILES:
            raise CheckFailed(f"{driver} is in the volume but has no expected outcome in VOLUME_OUTCOMES"
                              " and tests/support/firmware_files.py")
        started, effects = VOLUME_OUTCOMES[driver]
        checks.append(started_from_volume(driver, started, volume_file))
        checks += effects
    shell = [
        setvar("Setup", SETUP_GUID, SETUP_FOR_VOLUME),
        delete("CaseOpenVsSetup", SETUP_GUID),
        delete("TORVELIX", SETUP_GUID),
        setvar("CAPSULE_2_FLAG", CAPSULE_FLAG_GUID, b"\x01"),
        "mm 70 E4 -IO -w 1 -n",
        "mm 71 44 -IO -w 1 -n",
        f"{DISPATCH_APP} {volume_file}",
        dump("CaseOpenVsSetup", SETUP_GUID),
        dump("Setup", SETUP_GUID),
        dump("CAPSULE_2_FLAG", CAPSULE_FLAG_GUID),
        dump("IsaIrqMask", ISA_IRQ_MASK_GUID),
        dump("ModuleVersion", BOARD_VARIABLE_GUID),
    ] + [handles(g) for g in (SB_VARIANT1_MARKER_GUID, SB_POLICY_PROTOCOL_GUID, FTP_TRANSFER_PROTOCOL_GUID,
                              DRIVE_SECURITY_HOOK_GUID, TCG_SETUP_POLICY_GUID, OEM_BADGING_GUID)]
    name = "volume-dispatched-by-ovmf" if volume_file == VOLUME_FILE \
        else f"{os.path.splitext(volume_file)[0]}-dispatched-by-ovmf"
    return [Scenario(name=name, images=[DISPATCH_APP, volume_file], shell=shell, checks=checks)]


# ---------------------------------------------------------------------------
# The state around each scenario, for the comparison with the simulated board
# ---------------------------------------------------------------------------

# Every vendor GUID under which a driver reads or writes a variable; all the
# variables under each are dumped.
STATE_VARIABLE_GUIDS = [
    SETUP_GUID,
    BOARD_VARIABLE_GUID,
    TPM_DISALLOW_FLAG_GUID,
    "F3ED95DF-828E-41C7-BCA0-16C41965A634",  # TcgInternalSyncFlag
    CAPSULE_FLAG_GUID,
    ISA_IRQ_MASK_GUID,
    "840F6AC6-6F42-11D4-BCE7-0080C73C8881",  # ZebAgesaSetup
    "69967A8C-1159-4522-AA89-74CDC6E599A0",  # the drive passwords
]

# Every protocol a driver installs, and the image handles themselves.
STATE_PROTOCOL_GUIDS = [
    SB_POLICY_PROTOCOL_GUID,
    "16287BA4-5B9D-4D98-919F-7B7B78CB2BE0",  # southbridge variant gating
    SB_VARIANT1_MARKER_GUID,
    "AFD69E65-1CB3-472C-BE63-0C98A2C0665C",  # southbridge variant-2 marker
    TCG_SETUP_POLICY_GUID,
    OEM_BADGING_GUID,
    FTP_TRANSFER_PROTOCOL_GUID,
    DRIVE_SECURITY_HOOK_GUID,
    "F4F63529-281E-4040-A313-C1D6766384BE",  # drive security protocol
    "75CA7C9D-502E-468A-9AAF-7F2A29E6DBCF",  # drive port-number service
    "38321DBA-4FE0-4E17-8AEC-413055EAEDC1",  # legacy 8259
    "26BACCB3-6F42-11D4-BCE7-0080C73C8881",  # timer architectural protocol
    "665E3FF5-46CC-11D4-9A38-0090273FC14D",  # watchdog architectural protocol
    "5B1B31A1-9562-11D2-8E3F-00A0C969723B",  # loaded image
]



@dataclass(frozen=True)
class InterfaceRecord:
    """An interface record a driver installs: how many bytes of it are dumped,
    and the bytes that hold pointers, (offset, length, field), which differ
    between any two firmwares and are left out of the comparison."""
    name: str
    size: int
    pointers: tuple = ()


# The protocols of STATE_PROTOCOL_GUIDS whose interfaces carry data, dumped
# after the drivers and compared byte for byte with the board's. A marker
# installed without an interface has size 0 and must be NULL on both sides.
# Not here: the tables of functions alone (FTP transfer, badging, drive
# security hook, port-number service, 8259, timer, watchdog), whose every byte
# is a pointer, the gating protocol no driver installs, and the loaded image
# records, which the firmware's core fills in for its own image loader.
INTERFACE_RECORDS = {
    # The policy record, whose configuration image is mapped from Setup.
    SB_POLICY_PROTOCOL_GUID: InterfaceRecord("SB_POLICY_PROTOCOL", 943, (
        (5, 64),   # Hook[0] to Hook[7]: the hook functions
        (109, 8),  # the configuration image's RegisterTable: address of the register table copy
        (365, 8),  # the configuration image's CodecTable: address of the codec table copy
    )),
    TCG_SETUP_POLICY_GUID: InterfaceRecord("TCG_SETUP_POLICY_PROTOCOL", 32, (
        (24, 8),  # UpdatePolicy: function
    )),
    # One per drive with the security feature set (on a board whose bus driver
    # calls the hook).
    "F4F63529-281E-4040-A313-C1D6766384BE": InterfaceRecord("DRIVE_SECURITY_PROTOCOL", 73, (
        (0, 56),   # GetSecurityStatus to GetPasswordFlags: the seven operations
        (56, 8),   # SmmRecord: address of the record shared by all drives
        (64, 8),   # DeviceRecord: address of the bus driver's device record
    )),
    SB_VARIANT1_MARKER_GUID: InterfaceRecord("southbridge variant-1 marker", 0),
    "AFD69E65-1CB3-472C-BE63-0C98A2C0665C": InterfaceRecord("southbridge variant-2 marker", 0),
}

PROTOCOL_DUMP_APP = "ProtocolDump.efi"
DUMP_LINE = re.compile(r"^protocol-dump: (.*)$")
DUMP_COUNT = re.compile(r"^([0-9A-F-]{36}): (\d+) handle\(s\)$")
DUMP_HANDLE = re.compile(r"^([0-9A-F-]{36}) at ([0-9A-F]+): (?:NULL|(\d+) bytes)$")
DUMP_BYTES = re.compile(r"^\+(\d+) ([0-9A-F]*)$")


def protocol_dump_line() -> str:
    return " ".join([PROTOCOL_DUMP_APP] + [f"{g} {r.size}" for g, r in INTERFACE_RECORDS.items()])


def parse_interfaces(lines: list[str]) -> dict:
    """What ProtocolDump.efi printed: per GUID, every handle with the protocol
    and its interface's bytes in hex, or None for a NULL interface."""
    found: dict[str, list[dict]] = {}
    counts: dict[str, int] = {}
    sizes: dict[int, int] = {}  # id of a handle's entry -> the byte count it announced
    entry = None
    for line in lines:
        m = DUMP_LINE.match(line.strip())
        if not m:
            continue
        text = m.group(1)
        if count := DUMP_COUNT.match(text):
            counts[count.group(1)] = int(count.group(2))
            found[count.group(1)] = []
            entry = None
        elif handle := DUMP_HANDLE.match(text):
            if handle.group(1) not in found:
                raise CheckFailed(f"ProtocolDump: a handle before the count of its protocol: {text}")
            entry = {"handle": handle.group(2), "data": None if handle.group(3) is None else ""}
            sizes[id(entry)] = int(handle.group(3) or 0)
            found[handle.group(1)].append(entry)
        elif (row := DUMP_BYTES.match(text)) and entry is not None and entry["data"] is not None \
                and int(row.group(1)) == len(entry["data"]) // 2:
            entry["data"] += row.group(2)
        else:
            raise CheckFailed(f"ProtocolDump printed an unexpected line: {text}")
    for guid, record in INTERFACE_RECORDS.items():
        if guid not in counts:
            raise CheckFailed(f"ProtocolDump printed nothing for {guid}")
        if len(found[guid]) != counts[guid]:
            raise CheckFailed(f"ProtocolDump announced {counts[guid]} handle(s) of {guid}, showed {len(found[guid])}")
        for e in found[guid]:
            if e["data"] is not None and len(e["data"]) != 2 * record.size:
                raise CheckFailed(f"ProtocolDump showed {len(e['data']) // 2} of the {record.size} bytes of {guid}")
    return found


STATE_MARKER = "UEFITEST-STATE {} {}"
STATE_END = "UEFITEST-STATE-END"


def state_lines(when: str, scenario: str) -> list[str]:
    return ([f'echo "{STATE_MARKER.format(when, scenario)}"'] +
            [f"dmpstore -guid {g}" for g in STATE_VARIABLE_GUIDS] +
            [handles(g) for g in STATE_PROTOCOL_GUIDS] + [protocol_dump_line(), f'echo "{STATE_END}"'])


def starts_drivers(line: str) -> bool:
    return line.startswith("load ") or line.startswith(DISPATCH_APP)


def parse_all_dumps(lines: list[str]) -> list[dict]:
    """Every variable a `dmpstore -guid GUID` printed."""
    found = []
    for i, line in enumerate(lines):
        header = VARIABLE_HEADER.match(line.strip())
        if header:
            found.append({"name": header.group(3), "guid": header.group(2).upper(),
                          "attributes": sorted(header.group(1).split("+")),
                          "data": parse_dump(lines[i:]).data.hex().upper()})
    return found


def parse_state(lines: list[str]) -> dict:
    section = Section(lines)
    variables = []
    for guid in STATE_VARIABLE_GUIDS:
        variables += parse_all_dumps(section.output_of(f"dmpstore -guid {guid}"))
    protocols = {g: len([l for l in section.output_of(handles(g)) if HANDLE_LINE.match(l.strip())])
                 for g in STATE_PROTOCOL_GUIDS}
    interfaces = parse_interfaces(lines)
    for guid, found in interfaces.items():
        if len(found) != protocols[guid]:
            raise CheckFailed(f"dh shows {protocols[guid]} handle(s) of {guid}, ProtocolDump {len(found)}")
    return {"variables": variables, "protocols": protocols, "interfaces": interfaces}


CMOS_INDEX_WRITE = re.compile(r"^mm 70 ([0-9A-Fa-f]{2}) -IO -w 1 -n$")
CMOS_DATA_WRITE = re.compile(r"^mm 71 ([0-9A-Fa-f]{2}) -IO -w 1 -n$")


def cmos_before_drivers(shell: list[str]) -> list[list[int]]:
    """CMOS bytes the scenario writes before its drivers start (index bit 7 is
    the NMI mask, not part of the address)."""
    written = []
    index = None
    for line in shell:
        if starts_drivers(line):
            break
        if m := CMOS_INDEX_WRITE.match(line):
            index = int(m.group(1), 16) & 0x7F
        elif (m := CMOS_DATA_WRITE.match(line)) and index is not None:
            written.append([index, int(m.group(1), 16)])
    return written


def scenario_results(scenario: Scenario, sections: dict[str, list[str]], failed: bool) -> dict:
    lines = sections.get(BEGIN_MARKER.format(scenario.name), [])
    section = Section(lines)
    statuses = {}
    dispatched_files = None
    for line in scenario.shell:
        if line.startswith("load "):
            image = line.split()[1]
            statuses[image] = load_result(section, image)
        elif line.startswith(DISPATCH_APP):
            dispatched_files = sorted({l.split()[1].upper() for l in dispatch_output(section, line.split()[1])
                                       if l.startswith("loaded ")})
    return {
        "name": scenario.name,
        "images": [i for i in scenario.images if i.endswith(".efi") and i != DISPATCH_APP],
        "volume": next((i for i in scenario.images if i.endswith(".fv")), None),
        "loadStatus": statuses,
        "dispatchedFiles": dispatched_files,
        "cmos": cmos_before_drivers(scenario.shell),
        "before": parse_state(sections[STATE_MARKER.format("before", scenario.name)]),
        "after": parse_state(sections[STATE_MARKER.format("after", scenario.name)]),
        "checksFailed": failed,
        "boardDiffers": [vars(d) for d in scenario.board_differs],
    }


def write_results(path: str, suite: str, firmware: Firmware, scenarios: list[Scenario],
                  sections: dict[str, list[str]], failed: set) -> None:
    results = {"suite": suite, "board": firmware.board, "driverFiles": {name: guid for name, (guid, _) in DRIVER_FILES.items()},
               "variableGuids": STATE_VARIABLE_GUIDS,
               "interfaceRecords": {g: {"name": r.name, "size": r.size, "pointers": [list(p) for p in r.pointers]}
                                    for g, r in INTERFACE_RECORDS.items()},
               "scenarios": [scenario_results(s, sections, s.name in failed) for s in scenarios if s.compared]}
    with open(path, "w") as f:
        json.dump(results, f, indent=1)


# ---------------------------------------------------------------------------
# Image format
# ---------------------------------------------------------------------------

IMAGE_MACHINE_X64 = 0x8664
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_APPLICATION = 10
SUBSYSTEM_BOOT_SERVICE_DRIVER = 11
BASE_RELOCATION_DIRECTORY = 5


def image_format_problem(path: str, expected_subsystem: int) -> Optional[str]:
    """Why the file is not a relocatable x64 EFI image of that subsystem, or None."""
    with open(path, "rb") as f:
        image = f.read()
    if len(image) < 0x40 or image[:2] != b"MZ":
        return "no MZ header"
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if pe + 24 + 112 > len(image) or image[pe:pe + 4] != b"PE\0\0":
        return "no PE signature"
    machine = struct.unpack_from("<H", image, pe + 4)[0]
    if machine != IMAGE_MACHINE_X64:
        return f"machine 0x{machine:04X}, expected 0x{IMAGE_MACHINE_X64:04X} (x64)"
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic != PE32_PLUS_MAGIC:
        return f"optional header magic 0x{magic:X}, expected 0x{PE32_PLUS_MAGIC:X} (PE32+)"
    subsystem = struct.unpack_from("<H", image, optional + 68)[0]
    if subsystem != expected_subsystem:
        return f"subsystem {subsystem}, expected {expected_subsystem}"
    directories = struct.unpack_from("<I", image, optional + 108)[0]
    if directories <= BASE_RELOCATION_DIRECTORY:
        return "no base relocation directory entry"
    entry = optional + 112 + 8 * BASE_RELOCATION_DIRECTORY
    if entry + 8 > len(image):
        return "truncated data directories"
    rva, size = struct.unpack_from("<II", image, entry)
    if rva == 0 or size == 0:
        return "empty base relocation directory: the image cannot be loaded at another address"
    return None


# ---------------------------------------------------------------------------
# The boot
# ---------------------------------------------------------------------------

BEGIN_MARKER = "UEFITEST-BEGIN {}"
END_MARKER = "UEFITEST-END"
PROBE_MARKER = "UEFITEST-PROBE {}"


def startup_script(scenarios: list[Scenario]) -> str:
    lines = ["fs0:"]
    for index, (_, guid) in enumerate(PROBED_PROTOCOLS):
        lines += [f'echo "{PROBE_MARKER.format(index)}"', f"dh -p {guid}"]
    for scenario in scenarios:
        lines.append(f'echo "{BEGIN_MARKER.format(scenario.name)}"')
        if not scenario.compared:
            lines += scenario.shell
            continue
        first = next((i for i, line in enumerate(scenario.shell) if starts_drivers(line)), len(scenario.shell))
        lines += scenario.shell[:first] + state_lines("before", scenario.name) + scenario.shell[first:]
        lines += state_lines("after", scenario.name)
    lines += [f'echo "{END_MARKER}"', "reset -s"]
    return "\r\n".join(lines) + "\r\n"


def boot_files(scenarios: list[Scenario]) -> list[str]:
    """The files on the FAT drive: the scenarios' images and the state dumper."""
    return sorted({i for s in scenarios for i in s.images} | {PROTOCOL_DUMP_APP})


def boot(scenarios: list[Scenario], image_dir: str, timeout: float, log_path: Optional[str],
         firmware: Firmware = PLAIN_OVMF) -> bytes:
    """Boots the firmware with the scenario script and returns the raw serial log."""
    with tempfile.TemporaryDirectory(prefix="ovmf-test-") as work:
        fat = os.path.join(work, "fat")
        os.mkdir(fat)
        for image in boot_files(scenarios):
            shutil.copyfile(os.path.join(image_dir, image), os.path.join(fat, image))
        with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
            f.write(startup_script(scenarios))
        # Every run starts from the distribution's empty variable store.
        vars_copy = os.path.join(work, "OVMF_VARS.fd")
        shutil.copyfile(firmware.vars, vars_copy)

        command = qemu_command(firmware.code, vars_copy, firmware.machine, firmware.extra)
        command += ["-drive", f"format=raw,file=fat:rw:{fat}"]
        return run_serial(command, work, timeout, log_path)


def split_sections(lines: list[str]) -> dict[str, list[str]]:
    """Log lines by marker; markers are matched as whole lines so the shell's
    echo of the command that prints them does not count."""
    sections: dict[str, list[str]] = {}
    current = None
    resume = None  # the scenario a state dump interrupts
    for line in lines:
        text = line.strip()
        if text == STATE_END:
            current, resume = resume, None
        elif text.startswith("UEFITEST-"):
            if text.startswith("UEFITEST-STATE "):
                resume = current
            current = text
            sections[current] = []
        elif current is not None:
            sections[current].append(line)
    return sections


def report_probes(sections: dict[str, list[str]]) -> None:
    for index, (what, guid) in enumerate(PROBED_PROTOCOLS):
        lines = sections.get(PROBE_MARKER.format(index), [])
        handles = [l for l in lines if HANDLE_LINE.match(l.strip())]
        state = f"present on {len(handles)} handle(s)" if handles else "absent"
        print(f"info: {what} {guid}: {state}")


def run_checks(scenarios: list[Scenario], sections: dict[str, list[str]], failed_names: set) -> int:
    failed = 0
    passed = 0
    for scenario in scenarios:
        lines = sections.get(BEGIN_MARKER.format(scenario.name))
        print(f"scenario {scenario.name}")
        if lines is None:
            print("  FAIL: its marker is not in the log")
            failed += len(scenario.checks)
            continue
        failed_before = failed
        section = Section(lines)
        for check in scenario.checks:
            try:
                check(section)
                print(f"  ok    {check.__doc__}")
                passed += 1
            except CheckFailed as e:
                print(f"  FAIL  {check.__doc__}: {e}")
                failed += 1
        if failed > failed_before:
            failed_names.add(scenario.name)
            print("  --- log of this scenario ---")
            for line in lines:
                print(f"  | {line}")
    print(f"{passed} passed, {failed} failed")
    return failed


def print_tail(lines: list[str]) -> None:
    for line in lines[-40:]:
        print(f"| {line}")


def image_problems(scenarios: list[Scenario], image_dir: str) -> list[str]:
    problems = []
    for image in boot_files(scenarios):
        path = os.path.join(image_dir, image)
        if not os.path.isfile(path):
            problems.append(f"firmware image {path} is missing: build the firmware first"
                            " (cmake --preset firmware && cmake --build --preset firmware)")
            continue
        # The volume's own format is checked on the host by tests/volume.
        if image.endswith(".efi"):
            expected = SUBSYSTEM_APPLICATION if image in (DISPATCH_APP, PROTOCOL_DUMP_APP, ACPI_CHECK_APP) \
                else SUBSYSTEM_BOOT_SERVICE_DRIVER
            problem = image_format_problem(path, expected)
            if problem:
                problems.append(f"{path}: {problem}")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image-dir", required=True,
                        help="directory holding the firmware driver images")
    parser.add_argument("--suite", choices=("load", "volume", "smm"), default="load",
                        help="load: the shell loads each image; volume: OVMF's dispatcher starts the"
                             " drivers of the firmware volume; smm: as load, in OVMF's SMM build")
    parser.add_argument("--drivers", default="",
                        help="the drivers in the volume, comma-separated (volume suite)")
    parser.add_argument("--volume-file", default=VOLUME_FILE,
                        help=f"the volume in the image folder that the volume suite dispatches (default {VOLUME_FILE})")
    parser.add_argument("--timeout", type=float, default=180,
                        help="seconds before QEMU is killed and the test fails")
    parser.add_argument("--log", help="also write the raw serial log here")
    parser.add_argument("--results", help="write each scenario's load results and the variables and protocols"
                                          " before and after its drivers as JSON here (after a complete boot)")
    args = parser.parse_args()
    if args.results and os.path.exists(args.results):
        os.remove(args.results)  # never leave an earlier run's results behind

    # Stop QEMU when ctest gives up on us.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))

    problems = []
    scenarios = SCENARIOS
    firmware = PLAIN_OVMF
    if args.suite == "smm":
        scenarios = SMM_SCENARIOS
        firmware = SMM_OVMF
    if args.suite == "volume":
        drivers = [d for d in args.drivers.split(",") if d]
        if not drivers:
            problems.append("the volume suite needs --drivers")
        try:
            scenarios = volume_scenarios(drivers, args.volume_file)
        except CheckFailed as e:
            problems.append(str(e))
            scenarios = []
    names = [s.name for s in scenarios]
    if len(set(names)) != len(names) or not all(s.checks for s in scenarios):
        problems.append("scenario names must be unique and every scenario needs checks")
    if shutil.which(QEMU) is None:
        problems.append(f"{QEMU} not found (Debian package qemu-system-x86)")
    for path in (firmware.code, firmware.vars):
        if not os.path.isfile(path):
            problems.append(f"{path} not found (Debian package ovmf)")
    problems += image_problems(scenarios, args.image_dir)
    if problems:
        for problem in problems:
            print(f"FAIL: {problem}")
        return 1

    started = time.monotonic()
    try:
        log = boot(scenarios, args.image_dir, args.timeout, args.log, firmware)
    except BootFailed as e:
        print(f"FAIL: {e}; log tail:")
        print_tail(clean_lines(e.log))
        return 1
    finally:
        print(f"boot took {time.monotonic() - started:.1f} s")

    lines = clean_lines(log)
    sections = split_sections(lines)
    report_probes(sections)
    if END_MARKER not in sections:
        print("FAIL: the shell script did not run to its end; log tail:")
        print_tail(lines)
        return 1
    failed_names: set = set()
    failed = run_checks(scenarios, sections, failed_names)
    if args.results:
        try:
            write_results(args.results, args.suite, firmware, scenarios, sections, failed_names)
            print(f"results written to {args.results}")
        except (CheckFailed, KeyError) as e:
            print(f"FAIL: the state dumps cannot be read: {e!r}")
            return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
