#!/usr/bin/python3
"""Boots every scenario of an OVMF run again on the simulated board and compares.

The real-UEFI test (ovmf_driver_test.py --results) leaves, per scenario, the
variables under the drivers' GUIDs and the handle count of every protocol they
install, once just before the drivers start and once after the scenario. Here
each scenario boots the same drivers (their host images, or the same firmware
volume) on a board with the profile of the same machine ("ovmf-q35", or
"ovmf-q35-smm" for OVMF's SMM build), with the variables OVMF had
before as presets and the CMOS bytes the scenario wrote, and then:

  - every driver ends with the status the shell's `load` reported (or, for a
    volume, the same drivers start and stay loaded);
  - every variable under those GUIDs is the same afterwards: same names, same
    attributes, same bytes; a difference names the variable and the first byte
    that differs, with both values;
  - every protocol gains as many handles as it did in OVMF (on the board: more
    than a boot of no images leaves; in OVMF: more than before the drivers);
  - the interface record on each handle gained by a protocol that carries data
    (the results' interfaceRecords) has the same bytes, the pointers left out:
    a difference names the protocol and its first differing byte with both
    values; a marker installed without an interface is NULL on both sides.

A difference the scenario declares (BoardDifference, with its reason) is
reported and accepted; a declared difference that does not occur fails, so a
declaration cannot outlive its reason.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from typing import Optional

# The shell's status text as the board names it: "Not Found" -> EFI_NOT_FOUND.
def efi_status_name(shell_text: str) -> str:
    return "EFI_" + shell_text.strip().upper().replace(" ", "_")


ATTRIBUTE_BITS = {"NV": 0x1, "BS": 0x2, "RT": 0x4, "HR": 0x8, "AW": 0x10, "AT": 0x20}


def attribute_names(bits: int) -> list[str]:
    return sorted(name for name, bit in ATTRIBUTE_BITS.items() if bits & bit)


def attribute_bits(names: list[str]) -> int:
    return sum(ATTRIBUTE_BITS[n] for n in names)


def first_difference(ovmf: bytes, board: bytes) -> str:
    for i in range(min(len(ovmf), len(board))):
        if ovmf[i] != board[i]:
            return f"byte {i}: OVMF 0x{ovmf[i]:02X}, board 0x{board[i]:02X}"
    if len(ovmf) != len(board):
        shorter = min(len(ovmf), len(board))
        return (f"{len(ovmf)} bytes in OVMF, {len(board)} on the board; first byte only one has: {shorter} "
                f"({'OVMF' if len(ovmf) > shorter else 'board'} 0x"
                f"{(ovmf if len(ovmf) > shorter else board)[shorter]:02X})")
    return ""


def record_difference(ovmf: Optional[str], board: Optional[str], record: dict) -> str:
    """How two dumps of one interface record differ outside its pointer bytes,
    or "" when they do not: NULL against a record, or the first byte."""
    if ovmf is None or board is None:
        if ovmf is None and board is None:
            return ""
        def shown(dump: Optional[str]) -> str:
            return "NULL" if dump is None else f"an interface ({len(dump) // 2} bytes dumped)"
        return f"OVMF {shown(ovmf)}, board {shown(board)}"
    o, b = bytes.fromhex(ovmf), bytes.fromhex(board)
    pointers = {i for offset, length in record["pointers"] for i in range(offset, offset + length)}
    for i in range(min(len(o), len(b))):
        if i not in pointers and o[i] != b[i]:
            return f"byte {i}: OVMF 0x{o[i]:02X}, board 0x{b[i]:02X}"
    if len(o) != len(b):
        return f"{len(o)} bytes dumped in OVMF, {len(b)} on the board"
    return ""


def gained_in_ovmf(after: list[dict], before: list[dict]) -> list[Optional[str]]:
    """The dumps of the handles that carry the protocol after the drivers and did
    not before, in order; both dumps name a handle by its address."""
    handles = {d["handle"] for d in before}
    return [d["data"] for d in after if d["handle"] not in handles]


def gained_on_board(after: list[dict], baseline: list[dict], record: dict) -> list[Optional[str]]:
    """The dumps after the boot, less one that matches (outside the pointers)
    each dump of the boot of no images: that boot is a board of its own, whose
    handles are not the same."""
    left = list(after)
    for old in baseline:
        match = next((d for d in left if not record_difference(old["data"], d["data"], record)), None)
        if match is not None:
            left.remove(match)
    return [d["data"] for d in left]


def board_command(boardsim: str, board: str, images_dir: str, volume_dir: str, scenario: dict,
                  state_path: str) -> list[str]:
    command = [boardsim, "boot", "--board", board, "--images-dir", images_dir, "--state-json", state_path]
    if scenario["volume"]:
        command += ["--volume", os.path.join(volume_dir, scenario["volume"])]
    else:
        command += [image.removesuffix(".efi") for image in scenario["images"]]
    for v in scenario["before"]["variables"]:
        command += ["--var", f"{v['name']}:{v['guid']}:{attribute_bits(v['attributes'])}={v['data']}"]
    for guid, record in scenario["interfaceRecords"].items():
        command += ["--interface", f"{guid}:{record['size']}"]
    if scenario["cmos"]:
        command += ["--profile", "cmos=" + ",".join(f"0x{a:02X}:0x{b:02X}" for a, b in scenario["cmos"])]
    return command


def compare(scenario: dict, board: dict, driver_files: dict) -> list[tuple[str, str, str]]:
    """(kind, what, difference) for each way the board's boot differs from OVMF's."""
    differences = []
    if board["end"] != "all images ran":
        differences.append(("end", "boot", f"the board's boot ended in '{board['end']}'; the shell went on"))

    ran = {image["name"]: image for image in board["images"]}
    for image, shell_status in scenario["loadStatus"].items():
        name = image.removesuffix(".efi")
        if shell_status is None:
            differences.append(("status", name, "the OVMF log shows no result of its load"))
        elif name not in ran:
            differences.append(("status", name, "not started on the board"))
        elif ran[name]["status"] != efi_status_name(shell_status):
            differences.append(("status", name, f"OVMF '{shell_status}', board {ran[name]['status']}"))
    if scenario["dispatchedFiles"] is not None:
        by_guid = {guid.upper(): name for name, guid in driver_files.items()}
        ovmf_loaded = {by_guid.get(g, g) for g in scenario["dispatchedFiles"]}
        board_loaded = {i["name"] for i in board["images"] if i["started"] and i["status"] == "EFI_SUCCESS"}
        for name in sorted(ovmf_loaded | board_loaded):
            if (name in ovmf_loaded) != (name in board_loaded):
                differences.append(("started", name, "started and stays loaded in "
                                    f"{'OVMF' if name in ovmf_loaded else 'the board'} only"))

    guids = {v for v in scenario["compareVariableGuids"]}
    ovmf_vars = {(v["name"], v["guid"]): v for v in scenario["after"]["variables"]}
    board_vars = {}
    for v in board["variables"]:
        if v["guid"] in guids:
            board_vars[(v["name"], v["guid"])] = v
        else:
            differences.append(("variable", f"{v['name']}:{v['guid']}",
                                "on the board under a GUID the OVMF run does not dump (add it to"
                                " STATE_VARIABLE_GUIDS)"))
    for key in sorted(set(ovmf_vars) | set(board_vars)):
        what = f"{key[0]}:{key[1]}"
        o, b = ovmf_vars.get(key), board_vars.get(key)
        if o is None or b is None:
            differences.append(("variable", what, f"exists {'on the board' if o is None else 'in OVMF'} only"))
            continue
        if sorted(o["attributes"]) != attribute_names(b["attributes"]):
            differences.append(("variable", what, f"attributes: OVMF {'+'.join(sorted(o['attributes']))}, "
                                f"board {'+'.join(attribute_names(b['attributes']))}"))
        diff = first_difference(bytes.fromhex(o["data"]), bytes.fromhex(b["data"]))
        if diff:
            differences.append(("variable", what, diff))

    probed = scenario["after"]["protocols"]
    for guid in sorted(set(probed) | set(board["protocols"]) | set(board["baselineProtocols"])):
        board_gain = board["protocols"].get(guid, 0) - board["baselineProtocols"].get(guid, 0)
        if guid not in probed:
            if board_gain != 0:
                differences.append(("protocol", guid, f"{board_gain:+d} handle(s) on the board; not counted in"
                                    " OVMF (add it to STATE_PROTOCOL_GUIDS)"))
            continue
        ovmf_gain = probed[guid] - scenario["before"]["protocols"][guid]
        if ovmf_gain != board_gain:
            differences.append(("protocol", guid, f"{ovmf_gain:+d} handle(s) in OVMF, {board_gain:+d} on the board"))

    # The records of the handles both gained, in the order the protocol was
    # installed on them; a gain that differs in count is named above.
    for guid, record in sorted(scenario["interfaceRecords"].items()):
        ovmf_gained = gained_in_ovmf(scenario["after"]["interfaces"][guid], scenario["before"]["interfaces"][guid])
        board_gained = gained_on_board(board["interfaces"].get(guid, []), board["baselineInterfaces"].get(guid, []),
                                       record)
        for index, (o, b) in enumerate(zip(ovmf_gained, board_gained)):
            diff = record_difference(o, b, record)
            if diff:
                which = f" (handle {index + 1} of {len(ovmf_gained)})" if len(ovmf_gained) > 1 else ""
                differences.append(("interface", guid, f"{record['name']}{which} {diff}"))
    return differences


def judge(differences: list[tuple[str, str, str]], declared_list: list[dict]) -> tuple[list[str], int]:
    """The report lines and the number of problems: differences the scenario
    does not declare, and declarations of differences that did not occur."""
    declared = {(d["kind"], d["what"]): d["reason"] for d in declared_list}
    seen = set()
    lines = []
    problems = 0
    for kind, what, difference in differences:
        if (kind, what) in declared:
            seen.add((kind, what))
            lines.append(f"declared  {kind} {what}: {difference} ({declared[(kind, what)]})")
        else:
            lines.append(f"DIFFERS   {kind} {what}: {difference}")
            problems += 1
    for kind, what in sorted(set(declared) - seen):
        lines.append(f"FAIL  declared difference {kind} {what} does not occur: remove the declaration")
        problems += 1
    return lines, problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True, help="the JSON results of ovmf_driver_test.py --results")
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--images-dir", required=True, help="directory of the host-built driver images")
    parser.add_argument("--volume-dir", required=True, help="directory of the firmware volume the OVMF run used")
    args = parser.parse_args()

    if not os.path.isfile(args.results):
        print(f"FAIL: {args.results} is missing: the real-UEFI test did not finish its boot"
              " (it needs QEMU and OVMF, and writes the file only after a complete boot)")
        return 1
    with open(args.results) as f:
        results = json.load(f)
    if not results["scenarios"]:
        print("FAIL: the OVMF run has no scenarios")
        return 1

    failed = 0
    with tempfile.TemporaryDirectory(prefix="differential-") as work:
        for scenario in results["scenarios"]:
            print(f"scenario {scenario['name']}")
            state_path = os.path.join(work, scenario["name"] + ".json")
            scenario["compareVariableGuids"] = results["variableGuids"]
            scenario["interfaceRecords"] = results["interfaceRecords"]
            command = board_command(args.boardsim, results["board"], args.images_dir, args.volume_dir, scenario, state_path)
            run = subprocess.run(command, capture_output=True, text=True)
            if run.returncode != 0 or not os.path.isfile(state_path):
                print(f"  FAIL  boardsim exited with {run.returncode}: {' '.join(command)}")
                print(run.stdout[-3000:] + run.stderr[-2000:])
                failed += 1
                continue
            with open(state_path) as f:
                board = json.load(f)
            lines, problems = judge(compare(scenario, board, results["driverFiles"]), scenario["boardDiffers"])
            for line in lines:
                print(f"  {line}")
            variables = len(scenario["after"]["variables"])
            records = sum(len(gained_in_ovmf(scenario["after"]["interfaces"][g], scenario["before"]["interfaces"][g]))
                          for g in scenario["interfaceRecords"])
            print(f"  {'ok' if problems == 0 else 'FAIL'}    {len(scenario['loadStatus']) or 'volume'} load(s),"
                  f" {variables} variable(s), {len(scenario['after']['protocols'])} protocol(s),"
                  f" {records} interface record(s) compared")
            if problems:
                print("  board: " + " ".join(command))
                print("  --- board log ---")
                for line in run.stdout.splitlines():
                    if line.startswith("-- GCD"):
                        break
                    print(f"  | {line}")
                failed += 1
    print(f"{len(results['scenarios']) - failed} of {len(results['scenarios'])} scenario(s) match, {failed} differ")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
