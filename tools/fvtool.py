#!/usr/bin/python3
"""Packs driver images into firmware files and the files into one firmware volume.

    fvtool.py build DESCRIPTION.json [--compress lzma] [--depfile FILE]
        Writes one firmware file (.ffs) per driver of the description and the
        volume that holds them all, in the description's order. With
        --compress lzma (or "compress": "lzma" in the description) each image
        is stored compressed.
    fvtool.py show VOLUME.fv [--header-dir DIR ...]
        Lists the files of a volume: name, file GUID, type, sections and the
        dependency expression, with protocol names where a header names them.

A driver's firmware file is of type DRIVER and holds three sections: the
dependency expression (DXE_DEPEX), the PE32+ image (PE32) and the driver's
name (USER_INTERFACE). Compressed, the PE32 section is stored inside a
GUID_DEFINED section of the LZMA GUID instead: a 24-byte header (the common
header, the GUID, the offset of the data from the section's start and the
attributes, "processing required") and an LZMA stream in the "alone" form,
whose 13-byte header carries the properties, the dictionary size and the
decompressed size, which a dispatcher needs to size its buffer. The
expression requires every protocol the driver consumes at entry (PUSH each,
AND them together); a driver that consumes nothing gets TRUE. Protocols are
named in the description by the constant that declares their GUID in a header
(`constexpr EFI_GUID NAME = {...};`), so each GUID is written down once, in its
header.

The volume is a memory-mapped volume of the second firmware file system with
erase polarity 1 (free space reads 0xFF, file state bits are cleared to be
set), 4 KiB blocks, files aligned on 8 bytes.
"""

import argparse
import json
import lzma
import os
import re
import struct
import sys
import uuid
from dataclasses import dataclass, field
from typing import Optional

# --- Volume ------------------------------------------------------------------------

FILE_SYSTEM2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
VOLUME_SIGNATURE = b"_FVH"
VOLUME_REVISION = 2
VOLUME_HEADER_SIZE = 56  # up to the block map
BLOCK_SIZE = 0x1000

# Volume attributes: readable, memory mapped, erase polarity 1, 16-byte
# alignment of the whole volume in memory (log2 in bits 16-20).
VOLUME_READ_ENABLED_CAP = 0x00000002
VOLUME_READ_STATUS = 0x00000004
VOLUME_MEMORY_MAPPED = 0x00000400
VOLUME_ERASE_POLARITY = 0x00000800
VOLUME_ALIGNMENT_SHIFT = 16
VOLUME_ALIGNMENT_MASK = 0x001F0000
VOLUME_ALIGNMENT_LOG2 = 4
VOLUME_ATTRIBUTES = (VOLUME_READ_ENABLED_CAP | VOLUME_READ_STATUS | VOLUME_MEMORY_MAPPED | VOLUME_ERASE_POLARITY
                     | (VOLUME_ALIGNMENT_LOG2 << VOLUME_ALIGNMENT_SHIFT))
ERASED_BYTE = 0xFF

# --- Files -------------------------------------------------------------------------

FILE_HEADER_SIZE = 24
FILE_ALIGNMENT = 8
FILE_MAX_SIZE = 0xFFFFFF  # 24-bit size field; larger files need the large-file form
FILE_TYPE_DRIVER = 0x07
FILE_TYPE_NAMES = {0x01: "RAW", 0x02: "FREEFORM", 0x05: "DXE_CORE", 0x07: "DRIVER", 0x09: "APPLICATION",
                   0xF0: "PAD"}
FILE_ATTRIBUTE_CHECKSUM = 0x40  # the data checksum is computed, not the fixed 0xAA
FILE_FIXED_CHECKSUM = 0xAA
# State bits, as set; with erase polarity 1 each one is stored cleared.
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FILE_STATE_COMPLETE = FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID

# --- Sections ----------------------------------------------------------------------

SECTION_HEADER_SIZE = 4
SECTION_ALIGNMENT = 4
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_USER_INTERFACE = 0x15
SECTION_NAMES = {0x01: "COMPRESSION", 0x02: "GUID_DEFINED", 0x10: "PE32", 0x12: "TE", 0x13: "DXE_DEPEX",
                 0x14: "VERSION", 0x15: "USER_INTERFACE", 0x19: "RAW"}

# --- GUID-defined sections --------------------------------------------------------

GUID_DEFINED_HEADER_SIZE = 24  # common header, GUID, data offset, attributes
GUIDED_PROCESSING_REQUIRED = 0x01
LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
# The stream's header: properties (1 byte), dictionary size (4), decompressed size (8).
LZMA_SIZE_OFFSET = 5
LZMA_MIN_DICTIONARY = 1 << 12
COMPRESSIONS = ("none", "lzma")

# --- Dependency expression opcodes -----------------------------------------------------

DEP_BEFORE = 0x00
DEP_AFTER = 0x01
DEP_PUSH = 0x02
DEP_AND = 0x03
DEP_OR = 0x04
DEP_NOT = 0x05
DEP_TRUE = 0x06
DEP_FALSE = 0x07
DEP_END = 0x08
DEP_SOR = 0x09

# --- PE images ---------------------------------------------------------------------

PE_MACHINE_X64 = 0x8664
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_BOOT_SERVICE_DRIVER = 11


class ToolError(Exception):
    pass


def align(value: int, alignment: int) -> int:
    return (value + alignment - 1) & ~(alignment - 1)


def checksum8(data: bytes) -> int:
    """The byte that makes the data sum to zero."""
    return (-sum(data)) & 0xFF


def checksum16(data: bytes) -> int:
    """The 16-bit word that makes the data's little-endian words sum to zero."""
    words = struct.unpack(f"<{len(data) // 2}H", data)
    return (-sum(words)) & 0xFFFF


def size24(size: int) -> bytes:
    return struct.pack("<I", size)[:3]


def stored_state(state: int, erase_polarity: bool) -> int:
    return (~state & 0xFF) if erase_polarity else state


# ---------------------------------------------------------------------------
# GUID names from the headers
# ---------------------------------------------------------------------------

GUID_DEFINITION = re.compile(
    r"constexpr\s+EFI_GUID\s+(\w+)\s*=\s*\{\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,"
    r"\s*\{([^}]*)\}\s*\}\s*;")


def guid_from_fields(data1: int, data2: int, data3: int, data4: list[int]) -> uuid.UUID:
    if len(data4) != 8 or data1 > 0xFFFFFFFF or data2 > 0xFFFF or data3 > 0xFFFF or any(b > 0xFF for b in data4):
        raise ValueError("not a GUID")
    return uuid.UUID(bytes_le=struct.pack("<IHH8B", data1, data2, data3, *data4))


class GuidNames:
    """Every `constexpr EFI_GUID NAME = {...};` in the headers under the given folders."""

    def __init__(self, folders: list[str]):
        self.by_name: dict[str, uuid.UUID] = {}
        self.where: dict[str, str] = {}
        self.files: list[str] = []
        for folder in folders:
            for root, dirs, files in os.walk(folder):
                dirs.sort()
                for name in sorted(files):
                    if name.endswith(".h"):
                        self._read(os.path.join(root, name))

    def _read(self, path: str) -> None:
        self.files.append(os.path.abspath(path))
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in GUID_DEFINITION.finditer(text):
            name = m.group(1)
            try:
                value = guid_from_fields(int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16),
                                         [int(b.strip(), 0) for b in m.group(5).split(",")])
            except ValueError:
                raise ToolError(f"{path}: {name} is not a well-formed GUID")
            if name in self.by_name and self.by_name[name] != value:
                raise ToolError(f"{name} has two values: {self.by_name[name]} in {self.where[name]},"
                                f" {value} in {path}")
            self.by_name[name] = value
            self.where[name] = path

    def resolve(self, name: str, user: str) -> uuid.UUID:
        if name not in self.by_name:
            raise ToolError(f"{user} names {name}, which no header declares"
                            " (expected `constexpr EFI_GUID " + name + " = {...};`)")
        return self.by_name[name]

    def name_of(self, guid: uuid.UUID) -> Optional[str]:
        names = sorted(n for n, g in self.by_name.items() if g == guid)
        return names[0] if names else None


# ---------------------------------------------------------------------------
# Writing
# ---------------------------------------------------------------------------

def dependency_expression(required: list[uuid.UUID]) -> bytes:
    """Every required protocol present, in postfix form; TRUE when none is."""
    if not required:
        return bytes([DEP_TRUE, DEP_END])
    out = bytearray()
    for index, guid in enumerate(required):
        out += bytes([DEP_PUSH]) + guid.bytes_le
        if index > 0:
            out.append(DEP_AND)
    out.append(DEP_END)
    return bytes(out)


def section(kind: int, body: bytes) -> bytes:
    size = SECTION_HEADER_SIZE + len(body)
    if size > FILE_MAX_SIZE:
        raise ToolError(f"a {SECTION_NAMES.get(kind, kind)} section of {size} bytes does not fit a 24-bit size")
    return size24(size) + bytes([kind]) + body


def file_image(name: uuid.UUID, kind: int, sections: list[bytes], erase_polarity: bool) -> bytes:
    data = bytearray()
    for s in sections:
        # Each section starts on a 4-byte boundary of the file's data.
        data += bytes(align(len(data), SECTION_ALIGNMENT) - len(data))
        data += s
    size = FILE_HEADER_SIZE + len(data)
    if size > FILE_MAX_SIZE:
        raise ToolError(f"file {name} is {size} bytes, above the 24-bit size field")
    attributes = FILE_ATTRIBUTE_CHECKSUM
    # The header checksum counts neither the state nor the data checksum.
    header = bytearray(name.bytes_le + bytes([0, 0, kind, attributes]) + size24(size) + bytes([0]))
    header[16] = checksum8(header)
    header[17] = checksum8(data)
    header[23] = stored_state(FILE_STATE_COMPLETE, erase_polarity)
    return bytes(header) + bytes(data)


def pe_problem(image: bytes) -> Optional[str]:
    """Why the image is not an x64 PE32+ boot service driver, or None."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        return "no MZ header"
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if pe + 24 + 70 > len(image) or image[pe:pe + 4] != b"PE\0\0":
        return "no PE signature"
    machine = struct.unpack_from("<H", image, pe + 4)[0]
    if machine != PE_MACHINE_X64:
        return f"machine 0x{machine:04X}, not x64"
    magic, = struct.unpack_from("<H", image, pe + 24)
    if magic != PE32_PLUS_MAGIC:
        return f"optional header magic 0x{magic:X}, not PE32+"
    subsystem, = struct.unpack_from("<H", image, pe + 24 + 68)
    if subsystem != SUBSYSTEM_BOOT_SERVICE_DRIVER:
        return f"subsystem {subsystem}, not {SUBSYSTEM_BOOT_SERVICE_DRIVER} (boot service driver)"
    return None


def lzma_stream(data: bytes) -> bytes:
    """The data as an LZMA "alone" stream whose header carries its size."""
    # The dictionary need not be larger than the data: a decoder may allocate it.
    dictionary = LZMA_MIN_DICTIONARY
    while dictionary < len(data):
        dictionary <<= 1
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": dictionary}]))
    # The encoder does not know the size up front and writes "unknown" with an
    # end marker; a firmware's decoder sizes its buffer from the header, so the
    # size goes in (the end marker stays, which decoders accept after the size).
    struct.pack_into("<Q", stream, LZMA_SIZE_OFFSET, len(data))
    return bytes(stream)


def lzma_section(sections: bytes) -> bytes:
    """The sections, compressed, in a GUID-defined section of the LZMA GUID."""
    header = LZMA_SECTION_GUID.bytes_le + struct.pack("<HH", GUID_DEFINED_HEADER_SIZE, GUIDED_PROCESSING_REQUIRED)
    return section(SECTION_GUID_DEFINED, header + lzma_stream(sections))


def driver_file(name: str, file_guid: uuid.UUID, image: bytes, required: list[uuid.UUID],
                erase_polarity: bool, compress: str = "none") -> bytes:
    pe32 = section(SECTION_PE32, image)
    return file_image(file_guid, FILE_TYPE_DRIVER, [
        section(SECTION_DXE_DEPEX, dependency_expression(required)),
        lzma_section(pe32) if compress == "lzma" else pe32,
        section(SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le")),
    ], erase_polarity)


def volume_image(files: list[bytes]) -> bytes:
    header_size = VOLUME_HEADER_SIZE + 2 * 8  # one block-map entry and its terminator
    body = bytearray()
    offset = header_size
    for f in files:
        gap = align(offset, FILE_ALIGNMENT) - offset
        body += bytes([ERASED_BYTE]) * gap
        body += f
        offset += gap + len(f)
    length = align(offset, BLOCK_SIZE)
    body += bytes([ERASED_BYTE]) * (length - offset)
    header = bytearray(bytes(16) + FILE_SYSTEM2_GUID.bytes_le
                       + struct.pack("<Q4sIHHHBB", length, VOLUME_SIGNATURE, VOLUME_ATTRIBUTES, header_size, 0, 0,
                                     0, VOLUME_REVISION)
                       + struct.pack("<IIII", length // BLOCK_SIZE, BLOCK_SIZE, 0, 0))
    struct.pack_into("<H", header, 50, checksum16(bytes(header)))
    return bytes(header) + bytes(body)


# ---------------------------------------------------------------------------
# The build
# ---------------------------------------------------------------------------

@dataclass
class Driver:
    name: str
    file_guid: uuid.UUID
    image: str
    consumes: list[str]
    produces: list[str]
    requires: list[uuid.UUID] = field(default_factory=list)
    provides: list[uuid.UUID] = field(default_factory=list)


def read_description(path: str) -> tuple[dict, list[Driver]]:
    with open(path, encoding="utf-8") as f:
        description = json.load(f)
    drivers = []
    for entry in description["drivers"]:
        try:
            file_guid = uuid.UUID(entry["file_guid"])
        except ValueError:
            raise ToolError(f"{entry['name']}: file GUID '{entry['file_guid']}' is not in registry form")
        drivers.append(Driver(entry["name"], file_guid, entry["image"], list(entry.get("consumes", [])),
                              list(entry.get("produces", []))))
    return description, drivers


def check_declarations(drivers: list[Driver], names: GuidNames) -> None:
    """Unique names and file GUIDs; no driver waiting for itself, alone or in a ring."""
    seen_names: set[str] = set()
    seen_guids: dict[uuid.UUID, str] = {}
    for d in drivers:
        if d.name in seen_names:
            raise ToolError(f"{d.name} is in the volume twice")
        seen_names.add(d.name)
        if d.file_guid in seen_guids:
            raise ToolError(f"{d.name} and {seen_guids[d.file_guid]} share the file GUID {d.file_guid}")
        seen_guids[d.file_guid] = d.name
        d.requires = [names.resolve(n, f"{d.name} (consumes)") for n in d.consumes]
        d.provides = [names.resolve(n, f"{d.name} (produces)") for n in d.produces]
        for n, g in zip(d.consumes, d.requires):
            if g in d.provides:
                raise ToolError(f"{d.name} consumes {n}, which it produces itself: it could never start")
    producers: dict[uuid.UUID, list[Driver]] = {}
    for d in drivers:
        for g in d.provides:
            producers.setdefault(g, []).append(d)

    # A ring of drivers each waiting for a protocol that only the next one
    # produces would never start; a protocol with another producer outside the
    # ring (or from the platform) is not counted.
    def waits_for(d: Driver) -> list[Driver]:
        out = []
        for g in d.requires:
            if len(producers.get(g, [])) == 1:
                out.append(producers[g][0])
        return out

    done: set[str] = set()

    def visit(d: Driver, path: list[str]) -> None:
        if d.name in path:
            ring = path[path.index(d.name):] + [d.name]
            raise ToolError("drivers waiting for each other would never start: " + " -> ".join(ring))
        if d.name in done:
            return
        for other in waits_for(d):
            visit(other, path + [d.name])
        done.add(d.name)

    for d in drivers:
        visit(d, [])


def build(description_path: str, depfile: Optional[str], compress: Optional[str] = None) -> int:
    description, drivers = read_description(description_path)
    compress = compress or description.get("compress", "none")
    if compress not in COMPRESSIONS:
        raise ToolError(f"compression '{compress}' is not one of {', '.join(COMPRESSIONS)}")
    names = GuidNames(description.get("header_dirs", []))
    check_declarations(drivers, names)
    files_dir = description["files_dir"]
    os.makedirs(files_dir, exist_ok=True)
    files = []
    for d in drivers:
        with open(d.image, "rb") as f:
            image = f.read()
        problem = pe_problem(image)
        if problem:
            raise ToolError(f"{d.image}: {problem}")
        ffs = driver_file(d.name, d.file_guid, image, d.requires, erase_polarity=True, compress=compress)
        write_if_changed(os.path.join(files_dir, d.name + ".ffs"), ffs)
        files.append(ffs)
    write_if_changed(description["output"], volume_image(files))
    if depfile:
        inputs = [os.path.abspath(description_path)] + names.files + [os.path.abspath(d.image) for d in drivers]
        with open(depfile, "w", encoding="utf-8") as f:
            f.write(description["output"].replace(" ", "\\ ") + ": "
                    + " ".join(p.replace(" ", "\\ ") for p in inputs) + "\n")
    for d in drivers:
        print(f"  {d.name:<20} {expression_text(dependency_expression(d.requires), names)}")
    return 0


def write_if_changed(path: str, data: bytes) -> None:
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------
# Reading, for `show`
# ---------------------------------------------------------------------------

def expression_text(expression: bytes, names: Optional[GuidNames] = None) -> str:
    """The postfix expression in infix form; raises ToolError when it is malformed."""
    stack: list[tuple[str, str]] = []  # (text, its operator)

    def operand(entry: tuple[str, str], op: str) -> str:
        text, inner = entry
        return f"({text})" if inner in ("AND", "OR") and inner != op else text

    i = 0
    while i < len(expression):
        op = expression[i]
        i += 1
        if op in (DEP_PUSH, DEP_BEFORE, DEP_AFTER):
            if i + 16 > len(expression):
                raise ToolError("a GUID operand runs past the end of the expression")
            guid = uuid.UUID(bytes_le=expression[i:i + 16])
            i += 16
            shown = (names.name_of(guid) if names else None) or str(guid).upper()
            if op == DEP_PUSH:
                stack.append((shown, ""))
            else:
                return f"{'BEFORE' if op == DEP_BEFORE else 'AFTER'} {shown}"
        elif op in (DEP_AND, DEP_OR):
            if len(stack) < 2:
                raise ToolError("AND/OR with fewer than two operands")
            name = "AND" if op == DEP_AND else "OR"
            right, left = stack.pop(), stack.pop()
            stack.append((f"{operand(left, name)} {name} {operand(right, name)}", name))
        elif op == DEP_NOT:
            if not stack:
                raise ToolError("NOT without an operand")
            stack.append((f"NOT {operand(stack.pop(), 'NOT')}", "NOT"))
        elif op in (DEP_TRUE, DEP_FALSE):
            stack.append(("TRUE" if op == DEP_TRUE else "FALSE", ""))
        elif op == DEP_SOR:
            if i != 1:
                raise ToolError("SOR not at the start")
        elif op == DEP_END:
            if i != len(expression) or len(stack) != 1:
                raise ToolError("END not at the end, or not exactly one value left")
            return stack[0][0]
        else:
            raise ToolError(f"unknown opcode 0x{op:02X}")
    raise ToolError("no END")


def section_kinds(data: bytes) -> list[str]:
    """The types of the sections in a decompressed section's data."""
    kinds = []
    at = 0
    while at + SECTION_HEADER_SIZE <= len(data):
        s_size = int.from_bytes(data[at:at + 3], "little")
        if s_size < SECTION_HEADER_SIZE or at + s_size > len(data):
            raise ToolError(f"bad section at 0x{at:X} of the decompressed data")
        kinds.append(SECTION_NAMES.get(data[at + 3], f"0x{data[at + 3]:02X}"))
        at = align(at + s_size, SECTION_ALIGNMENT)
    return kinds


def guided_text(whole: bytes, file_name: uuid.UUID) -> str:
    """What a GUID-defined section holds: for LZMA, the sizes and the sections inside."""
    if len(whole) < GUID_DEFINED_HEADER_SIZE:
        raise ToolError(f"file {file_name}: GUID-defined section shorter than its header")
    guid = uuid.UUID(bytes_le=whole[4:20])
    data_offset, attributes = struct.unpack_from("<HH", whole, 20)
    if not GUID_DEFINED_HEADER_SIZE <= data_offset <= len(whole):
        raise ToolError(f"file {file_name}: GUID-defined section's data offset {data_offset}")
    if guid != LZMA_SECTION_GUID:
        return f"{str(guid).upper()}, attributes 0x{attributes:04X}"
    stream = whole[data_offset:]
    try:
        inner = lzma.decompress(stream, format=lzma.FORMAT_ALONE)
    except lzma.LZMAError as e:
        raise ToolError(f"file {file_name}: LZMA section: {e}")
    return f"LZMA {len(stream)} -> {len(inner)} bytes: {' '.join(section_kinds(inner))}"


def show(path: str, header_dirs: list[str]) -> int:
    names = GuidNames(header_dirs) if header_dirs else None
    with open(path, "rb") as f:
        volume = f.read()
    if len(volume) < VOLUME_HEADER_SIZE or volume[40:44] != VOLUME_SIGNATURE:
        raise ToolError(f"{path}: no volume signature")
    length, _, attributes, header_size = struct.unpack_from("<Q4sIH", volume, 32)
    if length != len(volume) or checksum16(volume[:header_size]) != 0:
        raise ToolError(f"{path}: length or header checksum wrong")
    polarity = bool(attributes & VOLUME_ERASE_POLARITY)
    print(f"{path}: {length} bytes, attributes 0x{attributes:08X}")
    offset = align(header_size, FILE_ALIGNMENT)
    while offset + FILE_HEADER_SIZE <= length:
        header = volume[offset:offset + FILE_HEADER_SIZE]
        if header == bytes([ERASED_BYTE if polarity else 0]) * FILE_HEADER_SIZE:
            break
        name = uuid.UUID(bytes_le=header[:16])
        kind = header[18]
        size = int.from_bytes(header[20:23], "little")
        state = stored_state(header[23], polarity)
        unsummed = bytearray(header)
        unsummed[17] = unsummed[23] = 0
        if sum(unsummed) & 0xFF or size < FILE_HEADER_SIZE or offset + size > length:
            raise ToolError(f"file at 0x{offset:X}: bad header")
        data = volume[offset + FILE_HEADER_SIZE:offset + size]
        if header[19] & FILE_ATTRIBUTE_CHECKSUM and (sum(data) + header[17]) & 0xFF:
            raise ToolError(f"file {name}: bad data checksum")
        ui, depex, kinds = "", "", []
        at = 0
        while at + SECTION_HEADER_SIZE <= len(data):
            s_size = int.from_bytes(data[at:at + 3], "little")
            s_kind = data[at + 3]
            if s_size < SECTION_HEADER_SIZE or at + s_size > len(data):
                raise ToolError(f"file {name}: bad section at 0x{at:X}")
            body = data[at + SECTION_HEADER_SIZE:at + s_size]
            kinds.append(SECTION_NAMES.get(s_kind, f"0x{s_kind:02X}"))
            if s_kind == SECTION_USER_INTERFACE:
                ui = body.decode("utf-16-le").rstrip("\0")
            elif s_kind == SECTION_DXE_DEPEX:
                depex = expression_text(body, names)
            elif s_kind == SECTION_GUID_DEFINED:
                kinds[-1] += f"({guided_text(data[at:at + s_size], name)})"
            at = align(at + s_size, SECTION_ALIGNMENT)
        print(f"  {ui or '(no name)':<20} {str(name).upper()} {FILE_TYPE_NAMES.get(kind, hex(kind))}"
              f" {size} bytes, state 0x{state:02X}, sections {' '.join(kinds)}")
        if depex:
            print(f"    depends on: {depex}")
        offset = align(offset + size, FILE_ALIGNMENT)
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    b = commands.add_parser("build", help="write the firmware files and the volume of a description")
    b.add_argument("description")
    b.add_argument("--compress", choices=COMPRESSIONS,
                   help="store each image compressed (default: the description's \"compress\", else none)")
    b.add_argument("--depfile", help="also write the inputs read, for the build system")
    s = commands.add_parser("show", help="list the files of a volume")
    s.add_argument("volume")
    s.add_argument("--header-dir", action="append", default=[], help="folder of headers that name GUIDs")
    args = parser.parse_args()
    try:
        if args.command == "build":
            return build(args.description, args.depfile, args.compress)
        return show(args.volume, args.header_dir)
    except (ToolError, OSError, KeyError, json.JSONDecodeError) as e:
        print(f"fvtool: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
