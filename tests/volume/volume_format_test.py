#!/usr/bin/python3
"""Reads the drivers' firmware volume back, byte by byte, with a reader of its own.

Checks the volume header (signature, file system, length, block map, checksum,
erase polarity), every file (alignment, header and data checksums, state, type,
size) and every section (sizes, alignment, the PE32 image against the built
image, the name, the dependency expression's opcodes against the expected
protocols of tests/support/firmware_files.py), the free space, and that the
per-driver .ffs files are the volume's files. The compressed build of the same
drivers gets the same checks, with each image inside an LZMA GUID-defined
section: its header, the stream's own header (the decompressed size written in)
and the one PE32 section it decompresses to. Then shows that the reader fails
on damaged copies of the volumes, and that the writer refuses bad declarations.
"""

import argparse
import json
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import uuid
from typing import Callable

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from firmware_files import DRIVER_FILES  # noqa: E402

# Literals of the formats, kept apart from the writer's own.
FILE_SYSTEM_2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
ATTRIBUTE_ERASE_POLARITY = 0x800
ATTRIBUTE_WEAK_ALIGNMENT = 0x80000000
TYPE_DRIVER = 0x07
ATTRIBUTE_LARGE_FILE = 0x01
ATTRIBUTE_CHECKSUM = 0x40
STATE_SET = 0x07  # header construction, header valid, data valid
SECTION_PE32, SECTION_DEPEX, SECTION_NAME = 0x10, 0x13, 0x15
SECTION_GUID_DEFINED = 0x02
LZMA_SECTION = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
GUID_DEFINED_HEADER = 24  # common header, GUID, data offset, attributes
PROCESSING_REQUIRED = 0x01
LZMA_STREAM_HEADER = 13  # properties, dictionary size, decompressed size
OP_BEFORE, OP_AFTER, OP_PUSH, OP_AND, OP_OR, OP_NOT, OP_TRUE, OP_FALSE, OP_END, OP_SOR = range(10)


class Malformed(Exception):
    pass


def u8sum(data: bytes) -> int:
    return sum(data) & 0xFF


def read_expression(body: bytes) -> set:
    """The GUIDs an expression requires, when it is TRUE or an AND of PUSHes;
    anything else, or an ill-formed expression, is Malformed."""
    stack = []
    required = set()
    i = 0
    while True:
        if i >= len(body):
            raise Malformed("dependency expression without END")
        op = body[i]
        i += 1
        if op == OP_PUSH:
            if i + 16 > len(body):
                raise Malformed("PUSH operand cut short")
            guid = str(uuid.UUID(bytes_le=body[i:i + 16])).upper()
            i += 16
            if guid in required:
                raise Malformed(f"{guid} pushed twice")
            required.add(guid)
            stack.append("guid")
        elif op == OP_AND:
            if len(stack) < 2:
                raise Malformed("AND with fewer than two operands")
            stack[-2:] = ["and"]
        elif op == OP_TRUE:
            stack.append("true")
        elif op == OP_END:
            if i != len(body):
                raise Malformed(f"{len(body) - i} byte(s) after END")
            if len(stack) != 1:
                raise Malformed(f"END with {len(stack)} values on the stack")
            if stack[0] == "true" and required:
                raise Malformed("TRUE mixed with protocols")
            return required
        elif op in (OP_BEFORE, OP_AFTER, OP_OR, OP_NOT, OP_FALSE, OP_SOR):
            raise Malformed(f"opcode 0x{op:02X}: the drivers' expressions only PUSH, AND, TRUE and END")
        else:
            raise Malformed(f"unknown opcode 0x{op:02X}")


def pe_subsystem(image: bytes) -> int:
    if image[:2] != b"MZ":
        raise Malformed("PE32 section without MZ header")
    pe, = struct.unpack_from("<I", image, 0x3C)
    if image[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", image, pe + 4)[0] != 0x8664:
        raise Malformed("PE32 section is not an x64 PE image")
    if struct.unpack_from("<H", image, pe + 24)[0] != 0x20B:
        raise Malformed("PE32 section is not PE32+")
    return struct.unpack_from("<H", image, pe + 24 + 68)[0]


def lzma_contents(name: str, body: bytes) -> bytes:
    """The PE32 image inside an LZMA GUID-defined section's body (the section
    without its 4-byte common header)."""
    if len(body) < GUID_DEFINED_HEADER - 4 + LZMA_STREAM_HEADER:
        raise Malformed(f"{name}: GUID-defined section too short for its header and a stream header")
    guid = uuid.UUID(bytes_le=body[:16])
    if guid != LZMA_SECTION:
        raise Malformed(f"{name}: GUID-defined section of {guid}, expected the LZMA GUID")
    data_offset, attributes = struct.unpack_from("<HH", body, 16)
    if data_offset != GUID_DEFINED_HEADER:
        raise Malformed(f"{name}: LZMA data at offset {data_offset}, expected right after the header")
    if attributes != PROCESSING_REQUIRED:
        raise Malformed(f"{name}: LZMA section attributes 0x{attributes:04X}, expected processing required only")
    stream = body[data_offset - 4:]
    properties, dictionary, size = struct.unpack_from("<BIQ", stream)
    if properties >= 9 * 5 * 5:
        raise Malformed(f"{name}: LZMA properties byte 0x{properties:02X} is not lc/lp/pb")
    if dictionary < 4096:
        raise Malformed(f"{name}: LZMA dictionary of {dictionary} bytes")
    if size == 0xFFFFFFFFFFFFFFFF:
        raise Malformed(f"{name}: the LZMA stream header does not give the decompressed size")
    try:
        decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
        inner = decoder.decompress(stream)
    except lzma.LZMAError as e:
        raise Malformed(f"{name}: LZMA stream: {e}")
    if not decoder.eof:
        raise Malformed(f"{name}: LZMA stream cut short")
    if decoder.unused_data:
        raise Malformed(f"{name}: {len(decoder.unused_data)} byte(s) after the LZMA stream")
    if len(inner) != size:
        raise Malformed(f"{name}: LZMA stream decompresses to {len(inner)} bytes, its header says {size}")
    if len(inner) < 4 or inner[3] != SECTION_PE32 or int.from_bytes(inner[:3], "little") != len(inner):
        raise Malformed(f"{name}: the LZMA section does not decompress to exactly one PE32 section")
    return inner[4:]


def read_sections(name: str, data: bytes, compressed: bool = False) -> dict:
    """The file's section bodies by type; compressed, the PE32 body is the one
    inside the LZMA section."""
    image_kind = SECTION_GUID_DEFINED if compressed else SECTION_PE32
    found = {}
    at = 0
    while at < len(data):
        if at % 4:
            raise Malformed(f"{name}: section at 0x{at:X} not on 4 bytes")
        if at + 4 > len(data):
            raise Malformed(f"{name}: section header cut short")
        size = int.from_bytes(data[at:at + 3], "little")
        kind = data[at + 3]
        if size == 0xFFFFFF:
            raise Malformed(f"{name}: extended section size not expected")
        if size < 4 or at + size > len(data):
            raise Malformed(f"{name}: section at 0x{at:X} of size {size} does not fit the file")
        if kind not in (image_kind, SECTION_DEPEX, SECTION_NAME):
            raise Malformed(f"{name}: unexpected section type 0x{kind:02X}")
        if kind in found:
            raise Malformed(f"{name}: two sections of type 0x{kind:02X}")
        found[kind] = data[at + 4:at + size]
        next_at = (at + size + 3) & ~3
        if next_at < len(data) and any(data[at + size:next_at]):
            raise Malformed(f"{name}: non-zero padding between sections")
        at = next_at
    for kind, what in ((image_kind, "GUID_DEFINED" if compressed else "PE32"), (SECTION_DEPEX, "DXE_DEPEX"),
                       (SECTION_NAME, "USER_INTERFACE")):
        if kind not in found:
            raise Malformed(f"{name}: no {what} section")
    if compressed:
        found[SECTION_PE32] = lzma_contents(name, found.pop(SECTION_GUID_DEFINED))
    return found


def read_volume(volume: bytes) -> list:
    """The volume's files as (file GUID, attributes, data, raw bytes); raises Malformed."""
    if len(volume) < 72:
        raise Malformed("shorter than a volume header")
    if volume[:16] != bytes(16):
        raise Malformed("zero vector not zero")
    if uuid.UUID(bytes_le=volume[16:32]) != FILE_SYSTEM_2:
        raise Malformed("file system GUID is not the second firmware file system")
    length, signature, attributes, header_length, checksum, ext_offset, reserved, revision = \
        struct.unpack_from("<Q4sIHHHBB", volume, 32)
    if signature != b"_FVH":
        raise Malformed("no _FVH signature")
    if length != len(volume):
        raise Malformed(f"header length field {length}, file {len(volume)} bytes")
    if revision != 2 or reserved != 0 or ext_offset != 0:
        raise Malformed("revision, reserved byte or extended header offset unexpected")
    if header_length % 2 or header_length < 72 or header_length > len(volume):
        raise Malformed(f"header length {header_length}")
    if sum(struct.unpack_from(f"<{header_length // 2}H", volume)) & 0xFFFF:
        raise Malformed("volume header checksum")
    blocks_total = 0
    at = 56
    while True:
        if at + 8 > header_length:
            raise Malformed("block map without terminator")
        count, size = struct.unpack_from("<II", volume, at)
        at += 8
        if count == 0 and size == 0:
            break
        blocks_total += count * size
    if blocks_total != length or at != header_length:
        raise Malformed("block map does not cover the volume")
    if not attributes & ATTRIBUTE_ERASE_POLARITY:
        raise Malformed("erase polarity 0: the drivers' volume is written for polarity 1")
    if not attributes & ATTRIBUTE_WEAK_ALIGNMENT and 1 << ((attributes >> 16) & 0x1F) < 8:
        raise Malformed("volume alignment below the file alignment")
    erased = 0xFF

    files = []
    offset = header_length
    while True:
        aligned = (offset + 7) & ~7
        if any(b != erased for b in volume[offset:min(aligned, length)]):
            raise Malformed(f"padding at 0x{offset:X} is not erased")
        offset = aligned
        if offset + 24 > length or volume[offset:offset + 24] == bytes([erased]) * 24:
            break
        header = volume[offset:offset + 24]
        name = str(uuid.UUID(bytes_le=header[:16])).upper()
        kind, file_attributes = header[18], header[19]
        size = int.from_bytes(header[20:23], "little")
        state = header[23] ^ erased
        if u8sum(header[:17] + header[18:23]):
            raise Malformed(f"file {name}: header checksum")
        if state != STATE_SET:
            raise Malformed(f"file {name}: state 0x{state:02X}, expected header and data valid only")
        if file_attributes & ATTRIBUTE_LARGE_FILE or size < 24 or offset + size > length:
            raise Malformed(f"file {name}: size {size} at 0x{offset:X}")
        if kind != TYPE_DRIVER:
            raise Malformed(f"file {name}: type 0x{kind:02X}, not DRIVER")
        data = volume[offset + 24:offset + size]
        if file_attributes & ATTRIBUTE_CHECKSUM:
            if u8sum(data + header[17:18]):
                raise Malformed(f"file {name}: data checksum")
        elif header[17] != 0xAA:
            raise Malformed(f"file {name}: fixed data checksum is not 0xAA")
        files.append((name, data, volume[offset:offset + size]))
        offset += size
    if any(b != erased for b in volume[offset:]):
        raise Malformed(f"free space from 0x{offset:X} is not erased")
    return files


Check = tuple[str, Callable[[], None]]


def product_checks(volume: bytes, image_dir: str, drivers: list, compressed: bool = False) -> list:
    files = read_volume(volume)
    files_dir = "ffs-lzma" if compressed else "ffs"
    label = "compressed: " if compressed else ""
    checks = []

    def order() -> None:
        names_by_guid = {guid: n for n, (guid, _) in DRIVER_FILES.items()}
        missing = [d for d in drivers if d not in DRIVER_FILES]
        if missing:
            raise Malformed(f"no expected file for {', '.join(missing)}: add it to tests/support/firmware_files.py")
        seen = [names_by_guid.get(guid, guid) for guid, _, _ in files]
        if seen != drivers:
            raise Malformed(f"files {seen}, expected the build's drivers in order {drivers}")
    checks.append((f"{label}one file per driver, in the build's order", order))

    for guid, data, raw in files:
        name = next((n for n, (g, _) in DRIVER_FILES.items() if g == guid), guid)

        def one(name=name, data=data, raw=raw) -> None:
            sections = read_sections(name, data, compressed)
            shown = sections[SECTION_NAME]
            if len(shown) % 2 or shown[-2:] != b"\0\0" or shown[:-2].decode("utf-16-le") != name:
                raise Malformed(f"name section {shown!r}, expected '{name}' with a NUL")
            with open(os.path.join(image_dir, name + ".efi"), "rb") as f:
                if sections[SECTION_PE32] != f.read():
                    raise Malformed(f"PE32 section differs from {name}.efi")
            if pe_subsystem(sections[SECTION_PE32]) != 11:
                raise Malformed("PE32 image is not a boot service driver")
            required = read_expression(sections[SECTION_DEPEX])
            expected = DRIVER_FILES[name][1]
            if required != expected:
                raise Malformed(f"requires {sorted(required) or 'TRUE'}, expected {sorted(expected) or 'TRUE'}")
            with open(os.path.join(image_dir, files_dir, name + ".ffs"), "rb") as f:
                if f.read() != raw:
                    raise Malformed(f"{files_dir}/{name}.ffs is not the volume's file")
        checks.append((f"{label}{name}: sections, image, name, dependency expression, .ffs file", one))
    return checks


# ---------------------------------------------------------------------------
# The reader must fail on damage: each change below breaks exactly one rule.
# ---------------------------------------------------------------------------

def first_file(volume: bytearray) -> int:
    return struct.unpack_from("<H", volume, 48)[0]


def section_offset(volume: bytearray, kind: int) -> int:
    start = first_file(volume)
    at = start + 24
    end = start + int.from_bytes(volume[start + 20:start + 23], "little")
    while at < end:
        if volume[at + 3] == kind:
            return at
        at = (at + int.from_bytes(volume[at:at + 3], "little") + 3) & ~3
    raise AssertionError("section not found")


def refix_file_checksum(volume: bytearray) -> None:
    start = first_file(volume)
    size = int.from_bytes(volume[start + 20:start + 23], "little")
    volume[start + 17] = (-sum(volume[start + 24:start + size])) & 0xFF


def refix_volume_checksum(volume: bytearray) -> None:
    length = struct.unpack_from("<H", volume, 48)[0]
    struct.pack_into("<H", volume, 50, 0)
    struct.pack_into("<H", volume, 50, (-sum(struct.unpack_from(f"<{length // 2}H", volume))) & 0xFFFF)


def flip(offset_of: Callable[[bytearray], int], refix: Callable[[bytearray], None] = lambda v: None,
         mask: int = 0x01):
    def change(volume: bytearray) -> None:
        volume[offset_of(volume)] ^= mask
        refix(volume)
    return change


def set_byte(offset_of: Callable[[bytearray], int], value: int, refix=lambda v: None):
    def change(volume: bytearray) -> None:
        volume[offset_of(volume)] = value
        refix(volume)
    return change


DAMAGE = [
    ("volume header byte", flip(lambda v: 44), "volume header checksum"),
    ("signature", set_byte(lambda v: 40, ord("X")), "no _FVH signature"),
    ("length field", flip(lambda v: 33, refix_volume_checksum), "header length field"),
    ("erase polarity", flip(lambda v: 45, refix_volume_checksum, mask=0x08), "erase polarity 0"),
    ("file header byte", flip(lambda v: first_file(v) + 2), "header checksum"),
    ("file data byte", flip(lambda v: section_offset(v, SECTION_PE32) + 100), "data checksum"),
    ("file state", set_byte(lambda v: first_file(v) + 23, 0xFF ^ 0x03), "state 0x03"),
    ("section type", set_byte(lambda v: section_offset(v, SECTION_PE32) + 3, 0x11, refix_file_checksum),
     "unexpected section type 0x11"),
    ("expression opcode", set_byte(lambda v: section_offset(v, SECTION_DEPEX) + 4, OP_OR, refix_file_checksum),
     "opcode 0x04"),
    ("expression end", set_byte(lambda v: section_offset(v, SECTION_DEPEX)
                                + int.from_bytes(v[section_offset(v, SECTION_DEPEX):][:3], "little") - 1,
                                OP_TRUE, refix_file_checksum), "without END"),
    ("free space", set_byte(lambda v: len(v) - 1, 0x00), "not erased"),
]


def lzma_section(volume: bytearray) -> int:
    return section_offset(volume, SECTION_GUID_DEFINED)


# The compressed volume's LZMA section, damaged in its header or its stream's.
LZMA_DAMAGE = [
    ("LZMA section GUID", flip(lambda v: lzma_section(v) + 4, refix_file_checksum), "expected the LZMA GUID"),
    ("LZMA data offset", flip(lambda v: lzma_section(v) + 20, refix_file_checksum, mask=0x04),
     "expected right after the header"),
    ("LZMA section attributes", flip(lambda v: lzma_section(v) + 22, refix_file_checksum),
     "expected processing required only"),
    ("LZMA properties byte", set_byte(lambda v: lzma_section(v) + GUID_DEFINED_HEADER, 0xE1, refix_file_checksum),
     "is not lc/lp/pb"),
    ("LZMA stream without its size",
     lambda v: (v.__setitem__(slice(lzma_section(v) + GUID_DEFINED_HEADER + 5,
                                    lzma_section(v) + GUID_DEFINED_HEADER + LZMA_STREAM_HEADER), b"\xFF" * 8),
                refix_file_checksum(v)), "does not give the decompressed size"),
    ("LZMA decompressed size", set_byte(lambda v: lzma_section(v) + GUID_DEFINED_HEADER + 8, 0x01,
                                        refix_file_checksum), "LZMA stream"),
]


def damage_checks(volume: bytes, damage: list, compressed: bool = False) -> list:
    checks = []
    for what, change, expected in damage:
        def one(change=change, expected=expected) -> None:
            damaged = bytearray(volume)
            change(damaged)
            try:
                files = read_volume(bytes(damaged))
                for guid, data, _ in files:
                    read_expression(read_sections(guid, data, compressed)[SECTION_DEPEX])
            except Malformed as e:
                if expected not in str(e):
                    raise Malformed(f"rejected, but for another reason: {e}")
                return
            raise Malformed("the damaged volume was accepted")
        checks.append((f"reader rejects a damaged {what}", one))
    return checks


# ---------------------------------------------------------------------------
# The writer refuses declarations that would make a broken volume.
# ---------------------------------------------------------------------------

def writer_checks(tool: str, image_dir: str, header_dir: str) -> list:
    image = os.path.join(image_dir, "CaseOpenDxe.efi")
    refused = [
        ("an unknown protocol name", [("A", "11111111-2222-3333-4444-555555555555", image, ["NO_SUCH_GUID"], [])],
         "NO_SUCH_GUID, which no header declares"),
        ("a driver that needs what it produces",
         [("A", "11111111-2222-3333-4444-555555555555", image, ["EFI_VARIABLE_ARCH_PROTOCOL_GUID"],
           ["EFI_VARIABLE_ARCH_PROTOCOL_GUID"])], "which it produces itself"),
        ("two drivers waiting for each other",
         [("A", "11111111-2222-3333-4444-555555555555", image, ["EFI_VARIABLE_ARCH_PROTOCOL_GUID"],
           ["EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID"]),
          ("B", "11111111-2222-3333-4444-666666666666", image, ["EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID"],
           ["EFI_VARIABLE_ARCH_PROTOCOL_GUID"])], "would never start: A -> B -> A"),
        ("a shared file GUID",
         [("A", "11111111-2222-3333-4444-555555555555", image, [], []),
          ("B", "11111111-2222-3333-4444-555555555555", image, [], [])], "share the file GUID"),
        ("an image that is not a driver", [("A", "11111111-2222-3333-4444-555555555555", tool, [], [])],
         "no MZ header"),
        ("a compression it does not know", [("A", "11111111-2222-3333-4444-555555555555", image, [], [])],
         "compression 'zip' is not one of none, lzma", {"compress": "zip"}),
    ]
    checks = []
    for what, drivers, expected, *extra in refused:
        def one(drivers=drivers, expected=expected, extra=extra) -> None:
            with tempfile.TemporaryDirectory(prefix="fvtool-") as work:
                description = {
                    "output": os.path.join(work, "out.fv"), "files_dir": os.path.join(work, "ffs"),
                    "header_dirs": [header_dir],
                    "drivers": [{"name": n, "file_guid": g, "image": i, "consumes": c, "produces": p}
                                for n, g, i, c, p in drivers],
                }
                for more in extra:
                    description.update(more)
                path = os.path.join(work, "d.json")
                with open(path, "w") as f:
                    json.dump(description, f)
                run = subprocess.run([sys.executable, tool, "build", path], capture_output=True, text=True)
                if run.returncode == 0:
                    raise Malformed("the writer accepted it")
                if expected not in run.stderr:
                    raise Malformed(f"refused with '{run.stderr.strip()}', expected '{expected}'")
                if os.path.exists(description["output"]):
                    raise Malformed("a volume was written anyway")
        checks.append((f"writer refuses {what}", one))
    return checks


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--volume", required=True)
    parser.add_argument("--compressed-volume", required=True, help="the same drivers' volume with LZMA sections")
    parser.add_argument("--image-dir", required=True,
                        help="the firmware build tree: <Driver>.efi, ffs/ and ffs-lzma/")
    parser.add_argument("--drivers", required=True, help="the build's drivers, comma-separated, in order")
    parser.add_argument("--tool", required=True, help="the volume writer")
    parser.add_argument("--header-dir", required=True, help="headers that declare the protocol GUIDs")
    args = parser.parse_args()

    volumes = {}
    for path in (args.volume, args.compressed_volume):
        if not os.path.isfile(path):
            print(f"FAIL: {path} is missing: build the firmware first (cmake --build --preset firmware)")
            return 1
        with open(path, "rb") as f:
            volumes[path] = f.read()
    volume, compressed = volumes[args.volume], volumes[args.compressed_volume]
    drivers = [d for d in args.drivers.split(",") if d]
    try:
        checks = product_checks(volume, args.image_dir, drivers)
        checks += product_checks(compressed, args.image_dir, drivers, compressed=True)
    except Malformed as e:
        print(f"FAIL: {e}")
        return 1
    checks += damage_checks(volume, DAMAGE) + damage_checks(compressed, LZMA_DAMAGE, compressed=True)
    checks += writer_checks(args.tool, args.image_dir, args.header_dir)
    failed = 0
    for what, check in checks:
        try:
            check()
            print(f"ok    {what}")
        except (Malformed, OSError, AssertionError) as e:  # AssertionError: a damage found nothing to damage
            print(f"FAIL  {what}: {e}")
            failed += 1
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
