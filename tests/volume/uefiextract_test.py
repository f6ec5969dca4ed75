#!/usr/bin/python3
"""The drivers' volumes, and OVMF's, read by UEFIExtract (Debian's uefitool-cli).

UEFIExtract is the reader firmware engineers open volumes with, written by
others. It dumps every volume, file and section it finds as a tree of folders,
each with an info.txt. The test reads that tree and compares it:

  * for BoardDrivers.fv and BoardDriversLzma.fv, with the manifest the writer
    left beside each volume (`fvtool.py build` writes what it meant each file to
    hold): every file in order with its offset, GUID, type, attributes, size,
    state and checksums; every section with its type and size; each dependency
    expression opcode by opcode; each name; each PE32 image byte for byte (its
    hash); each LZMA section's GUID, attributes, data offset, decompressed size,
    dictionary size and the sections inside; the volume's header and its free
    space. Nothing more and nothing less.
  * for OVMF_CODE_4M.fd, with `fvtool.py show --json` on the same file: every
    volume (nested ones inside compressed files included), pad file, file,
    section, expression and the free space, so that `show` reads a volume it did
    not write as UEFIExtract does;
  * for OVMF_VARS_4M.fd, a volume of the variable store's file system, that
    `show` names it and says that it does not read it.

A missing UEFIExtract fails the test.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# UEFIExtract's names for the types, from its own vocabulary.
FILE_SUBTYPES = {"DRIVER": "DXE driver"}
SECTION_SUBTYPES = {"DXE_DEPEX": "DXE dependency", "PE32": "PE32 image", "USER_INTERFACE": "UI",
                    "GUID_DEFINED": "GUID defined"}
# A volume of drivers is not a whole flash image: it has no volume top file (the
# file that holds the reset vector), and UEFIExtract says so. Nothing else may be
# said about our volumes.
NOT_A_FLASH_IMAGE = "parse: not a single Volume Top File is found, the image may be corrupted"
ERASED_STATE = 0xFF  # erase polarity 1: a state bit is set by clearing it


class Mismatch(Exception):
    pass


# ---------------------------------------------------------------------------
# UEFIExtract's dump as a tree
# ---------------------------------------------------------------------------

def read_info(path: str) -> dict:
    info = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    i = 0
    while i < len(lines):
        key, sep, value = lines[i].partition(":")
        if key == "Parsed expression":
            info["expression"] = [line.strip() for line in lines[i + 1:] if line.strip()]
            break
        if sep:
            # "Type" comes twice: the item's kind ("File"), then its type byte ("07h").
            info[key.strip() + (" code" if key.strip() in info else "")] = value.strip()
        i += 1
    return info


def read_dump(folder: str) -> dict:
    node = {"info": read_info(os.path.join(folder, "info.txt")) if os.path.exists(os.path.join(folder, "info.txt"))
            else {}, "folder": folder, "children": []}
    entries = []
    for name in os.listdir(folder):
        m = re.match(r"(\d+) ", name)
        if m and os.path.isdir(os.path.join(folder, name)):
            entries.append((int(m.group(1)), name))
    for _, name in sorted(entries):
        node["children"].append(read_dump(os.path.join(folder, name)))
    return node


def uefiextract(tool: str, image: str, work: str) -> tuple[dict, list[str]]:
    """UEFIExtract's tree of the image, and what it printed."""
    copy = os.path.join(work, os.path.basename(image))
    shutil.copyfile(image, copy)
    run = subprocess.run([tool, copy, "all"], cwd=work, capture_output=True, text=True, timeout=300)
    messages = [line for line in (run.stdout + run.stderr).splitlines() if line.strip()]
    if run.returncode != 0:
        raise Mismatch(f"UEFIExtract exited with {run.returncode}: {messages}")
    dump = copy + ".dump"
    if not os.path.isdir(dump):
        raise Mismatch(f"UEFIExtract wrote no dump of {image}: {messages}")
    return read_dump(dump), messages


def number(text: str) -> int:
    """UEFIExtract's "1Ch (28)" or "F8h"."""
    return int(text.split()[0].rstrip("h"), 16)


def label(node: dict) -> str:
    return os.path.basename(node["folder"])


def expect(where: str, what: str, seen, meant) -> None:
    if seen != meant:
        raise Mismatch(f"{where}: {what} is {seen!r} in UEFIExtract, {meant!r} meant")


# ---------------------------------------------------------------------------
# Our volumes against the writer's manifest
# ---------------------------------------------------------------------------

def compare_section(node: dict, meant: dict, where: str) -> None:
    info = node["info"]
    where = f"{where} / {meant['type']}"
    expect(where, "type", (info.get("Type"), info.get("Subtype")), ("Section", SECTION_SUBTYPES[meant["type"]]))
    expect(where, "full size", number(info["Full size"]), meant["size"])
    kind = meant["type"]
    if kind == "DXE_DEPEX":
        expect(where, "expression", info.get("expression"), meant["expression"])
    elif kind == "USER_INTERFACE":
        expect(where, "name", info.get("Text"), meant["text"])
    elif kind == "PE32":
        with open(os.path.join(node["folder"], "body.bin"), "rb") as f:
            body = f.read()
        expect(where, "image size", len(body), meant["image_size"])
        expect(where, "image SHA-256", hashlib.sha256(body).hexdigest(), meant["image_sha256"])
    elif kind == "GUID_DEFINED":
        expect(where, "section GUID", info.get("Section GUID"), meant["guid"])
        expect(where, "data offset", number(info["Data offset"]), meant["data_offset"])
        expect(where, "attributes", number(info["Attributes"]), meant["attributes"])
        expect(where, "compression", info.get("Compression algorithm"), meant["compression"])
        expect(where, "decompressed size", number(info["Decompressed size"]), meant["decompressed_size"])
        expect(where, "dictionary size", number(info["LZMA dictionary size"]), meant["dictionary_size"])
    compare_children(node, meant.get("sections", []), where, compare_section)


def compare_children(node: dict, meant: list, where: str, compare) -> None:
    seen = [label(c) for c in node["children"]]
    if len(node["children"]) != len(meant):
        raise Mismatch(f"{where}: UEFIExtract finds {len(seen)} item(s) {seen}, {len(meant)} meant")
    for child, m in zip(node["children"], meant):
        compare(child, m, where)


def compare_file(node: dict, meant: dict, where: str) -> None:
    info = node["info"]
    where = f"{where} / {meant['name']}"
    expect(where, "type", (info.get("Type"), info.get("Subtype")), ("File", FILE_SUBTYPES[meant["type"]]))
    expect(where, "file GUID", info.get("File GUID"), meant["guid"])
    expect(where, "name", info.get("Text"), meant["name"])
    expect(where, "offset", number(info["Offset"]), meant["offset"])
    expect(where, "full size", number(info["Full size"]), meant["size"])
    expect(where, "attributes", number(info["Attributes"]), meant["attributes"])
    expect(where, "state", number(info["State"]), ERASED_STATE & ~meant["state"])
    for checksum in ("Header checksum", "Data checksum"):
        if not info.get(checksum, "").endswith(", valid"):
            raise Mismatch(f"{where}: {checksum} {info.get(checksum)!r}")
    compare_children(node, meant["sections"], where, compare_section)


def compare_manifest(tree: dict, manifest: dict, where: str) -> None:
    volumes = tree["children"]
    if len(volumes) != 1:
        raise Mismatch(f"{where}: UEFIExtract finds {len(volumes)} top-level item(s), one volume meant")
    volume = volumes[0]
    info = volume["info"]
    expect(where, "volume", (info.get("Type"), info.get("Subtype")), ("Volume", "FFSv2"))
    expect(where, "file system GUID", info.get("FileSystem GUID"), manifest["file_system"])
    expect(where, "volume size", number(info["Full size"]), manifest["size"])
    expect(where, "header size", number(info["Header size"]), manifest["header_size"])
    expect(where, "revision", int(info["Revision"]), manifest["revision"])
    expect(where, "attributes", number(info["Attributes"]), manifest["attributes"])
    expect(where, "erase polarity", int(info["Erase polarity"]), manifest["erase_polarity"])
    if not info.get("Checksum", "").endswith(", valid"):
        raise Mismatch(f"{where}: volume header checksum {info.get('Checksum')!r}")
    free = manifest["free_space"]
    meant = manifest["files"] + ([{"free space": free}] if free["size"] else [])

    def one(node: dict, m: dict, at: str) -> None:
        if "free space" in m:
            expect(at, "last item", node["info"].get("Type"), "Free space")
            expect(at, "free space offset", number(node["info"]["Offset"]), free["offset"])
            expect(at, "free space size", number(node["info"]["Full size"]), free["size"])
        else:
            compare_file(node, m, at)
    compare_children(volume, meant, where, one)


# ---------------------------------------------------------------------------
# `fvtool.py show` against UEFIExtract on a volume it did not write
# ---------------------------------------------------------------------------

UEFIEXTRACT_KINDS = {"Volume": "volume", "File": "file", "Section": "section", "Free space": "free space",
                     "Padding": "padding"}


def compare_shown(node: dict, shown: dict, where: str) -> None:
    """One node of UEFIExtract's tree against the same node of `show --json`."""
    info = node["info"]
    where = f"{where} / {label(node)}"
    expect(where, "kind", UEFIEXTRACT_KINDS.get(info.get("Type")), shown["kind"])
    expect(where, "full size", number(info["Full size"]), shown["size"])
    kind = shown["kind"]
    if kind == "volume":
        expect(where, "file system GUID", info.get("FileSystem GUID"), shown["file_system"])
        expect(where, "volume GUID", info.get("Volume GUID"), shown.get("guid"))
        expect(where, "attributes", number(info["Attributes"]), shown["attributes"])
    elif kind == "file":
        expect(where, "file GUID", info.get("File GUID"), shown["guid"])
        expect(where, "type", number(info["Type code"]), shown["type_code"])
        expect(where, "state", number(info["State"]), ERASED_STATE & ~shown["state"])
        # Without a name section UEFIExtract may name a file by a GUID it knows.
        if "name" in shown:
            expect(where, "name", info.get("Text"), shown["name"])
    elif kind == "section":
        expect(where, "type", number(info["Type code"]), shown["type_code"])
        if "expression" in shown or "expression" in info:
            expect(where, "expression", info.get("expression"), shown.get("expression"))
        if shown["type"] == "USER_INTERFACE":
            expect(where, "name", info.get("Text"), shown["text"])
        if shown["type"] == "VERSION":
            expect(where, "version", (int(info["Build number"]), info.get("Version string")),
                   (shown["build"], shown["text"]))
        if shown["type"] == "GUID_DEFINED":
            expect(where, "section GUID", info.get("Section GUID"), shown["guid"])
            if shown.get("compression") == "LZMA":
                expect(where, "decompressed size", number(info["Decompressed size"]), shown["decompressed_size"])
    if shown.get("offset") is not None and "Base" in info:
        expect(where, "offset in the image", number(info["Base"]), shown["offset"])
    children = shown.get("children", [])
    seen = [label(c) for c in node["children"]]
    if len(node["children"]) != len(children):
        raise Mismatch(f"{where}: UEFIExtract finds {len(seen)} item(s) {seen[:8]}..., show lists"
                       f" {len(children)}")
    for child, s in zip(node["children"], children):
        compare_shown(child, s, where)


def count(nodes: list, kind: str) -> int:
    return sum((n["kind"] == kind) + count(n.get("children", []), kind) for n in nodes)


# ---------------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--volume", required=True)
    parser.add_argument("--compressed-volume", required=True)
    parser.add_argument("--tool", required=True, help="fvtool.py")
    parser.add_argument("--ovmf", default="/usr/share/OVMF/OVMF_CODE_4M.fd")
    parser.add_argument("--ovmf-vars", default="/usr/share/OVMF/OVMF_VARS_4M.fd")
    parser.add_argument("--uefiextract", default="UEFIExtract")
    args = parser.parse_args()

    tool = shutil.which(args.uefiextract)
    if not tool:
        print(f"FAIL: {args.uefiextract} not found: install uefitool-cli (scripts/install-deps.sh)")
        return 1
    failed = 0
    with tempfile.TemporaryDirectory(prefix="uefiextract-") as work:
        for volume in (args.volume, args.compressed_volume):
            what = f"{os.path.basename(volume)} against the writer's manifest"
            try:
                with open(volume + ".manifest.json", encoding="utf-8") as f:
                    manifest = json.load(f)
                os.makedirs(os.path.join(work, "ours"), exist_ok=True)
                tree, messages = uefiextract(tool, volume, os.path.join(work, "ours"))
                unexpected = [m for m in messages if m != NOT_A_FLASH_IMAGE]
                if unexpected:
                    raise Mismatch(f"UEFIExtract says: {unexpected}")
                compare_manifest(tree, manifest, os.path.basename(volume))
                print(f"ok    {what}: {len(manifest['files'])} files")
            except (Mismatch, OSError, KeyError, ValueError) as e:
                print(f"FAIL  {what}: {e}")
                failed += 1

        what = f"fvtool.py show against UEFIExtract on {args.ovmf}"
        try:
            os.makedirs(os.path.join(work, "ovmf"))
            tree, messages = uefiextract(tool, args.ovmf, os.path.join(work, "ovmf"))
            if messages:
                raise Mismatch(f"UEFIExtract says: {messages}")
            # Run as a user runs it, by its own name: it keeps its run bit.
            if not os.access(args.tool, os.X_OK):
                raise Mismatch(f"{args.tool} is not executable (git mode 100755)")
            run = subprocess.run([args.tool, "show", "--json", args.ovmf], capture_output=True, text=True)
            if run.returncode != 0:
                raise Mismatch(f"show failed: {run.stderr.strip()}")
            shown = json.loads(run.stdout)
            if len(tree["children"]) != len(shown):
                raise Mismatch(f"UEFIExtract finds {len(tree['children'])} top-level item(s), show {len(shown)}")
            for node, s in zip(tree["children"], shown):
                compare_shown(node, s, os.path.basename(args.ovmf))
            print(f"ok    {what}: {count(shown, 'volume')} volumes, {count(shown, 'file')} files,"
                  f" {count(shown, 'section')} sections")
        except (Mismatch, OSError, KeyError, ValueError) as e:
            print(f"FAIL  {what}: {e}")
            failed += 1

        # A volume of another file system (the variable store): UEFIExtract reads
        # its records; show says that it does not, and lists nothing inside.
        what = f"fvtool.py show on {args.ovmf_vars}: the variable store named, not read"
        try:
            os.makedirs(os.path.join(work, "vars"))
            tree, _ = uefiextract(tool, args.ovmf_vars, os.path.join(work, "vars"))
            run = subprocess.run([sys.executable, args.tool, "show", "--json", args.ovmf_vars], capture_output=True,
                                 text=True)
            if run.returncode != 0:
                raise Mismatch(f"show failed: {run.stderr.strip()}")
            shown = json.loads(run.stdout)
            info = tree["children"][0]["info"]
            expect("variable store", "UEFIExtract's kind", (info.get("Type"), info.get("Subtype")), ("Volume", "NVRAM"))
            expect("variable store", "volumes shown", len(shown), 1)
            expect("variable store", "file system GUID", info.get("FileSystem GUID"), shown[0]["file_system"])
            expect("variable store", "size", number(info["Full size"]), shown[0]["size"])
            if "not a firmware file system" not in shown[0].get("not_read", "") or shown[0].get("children"):
                raise Mismatch(f"show does not say it leaves the store unread: {shown[0]}")
            text = subprocess.run([sys.executable, args.tool, "show", args.ovmf_vars], capture_output=True,
                                  text=True).stdout
            if "not read: file system" not in text:
                raise Mismatch(f"show's listing does not say what it leaves unread:\n{text}")
            print(f"ok    {what}")
        except (Mismatch, OSError, KeyError, ValueError, IndexError) as e:
            print(f"FAIL  {what}: {e}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
