#!/usr/bin/python3
"""Packs driver images into firmware files and the files into one firmware volume.

    fvtool.py build DESCRIPTION.json [--compress lzma] [--depfile FILE]
        Writes one firmware file (.ffs) per driver of the description and the
        volume that holds them all, in the description's order. With
        --compress lzma (or "compress": "lzma" in the description) each image
        is stored compressed.
    fvtool.py show IMAGE [--header-dir DIR ...] [--json]
        Lists every volume of a volume file or a whole firmware image (OVMF's,
        say), nested volumes included, with their files: name, file GUID, type,
        sections (LZMA and uncompressed ones opened) and the dependency
        expression, with protocol names where a header names them; pad files
        and free space. It says what it does not read: another file system's
        volume (a variable store), the EFI standard compression, GUID-defined
        sections of other formats that need processing, bytes outside volumes.
        --json prints the whole tree.

`build` also writes DESCRIPTION's "manifest" (by default the volume's path
with .manifest.json): what the writer meant each file to hold, its offset,
size, sections, expression steps, the images' hashes and the LZMA sections'
parameters, for readers written by others to be checked against.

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
import hashlib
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
FILE_TYPE_NAMES = {0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE", 0x05: "DXE_CORE",
                   0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER", 0x09: "APPLICATION", 0x0A: "MM",
                   0x0B: "FIRMWARE_VOLUME_IMAGE", 0x0C: "COMBINED_MM_DXE", 0x0D: "MM_CORE",
                   0x0E: "MM_STANDALONE", 0x0F: "MM_CORE_STANDALONE", 0xF0: "PAD"}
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
SECTION_NAMES = {0x01: "COMPRESSION", 0x02: "GUID_DEFINED", 0x03: "DISPOSABLE", 0x10: "PE32", 0x11: "PIC",
                 0x12: "TE", 0x13: "DXE_DEPEX", 0x14: "VERSION", 0x15: "USER_INTERFACE", 0x16: "COMPATIBILITY16",
                 0x17: "FIRMWARE_VOLUME_IMAGE", 0x18: "FREEFORM_SUBTYPE_GUID", 0x19: "RAW", 0x1B: "PEI_DEPEX",
                 0x1C: "MM_DEPEX"}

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
# The opcodes as steps, the form the manifest and UEFIExtract write them in.
STEP_NAMES = {DEP_AND: "AND", DEP_OR: "OR", DEP_NOT: "NOT", DEP_TRUE: "TRUE", DEP_FALSE: "FALSE", DEP_END: "END",
              DEP_SOR: "SOR"}
GUID_STEPS = {DEP_PUSH: "PUSH", DEP_BEFORE: "BEFORE", DEP_AFTER: "AFTER"}
STEP_OPCODES = {name: op for op, name in {**STEP_NAMES, **GUID_STEPS}.items()}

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

def expression_steps(required: list[uuid.UUID]) -> list[str]:
    """Every required protocol present, in postfix form ("PUSH <GUID>", "AND",
    "END"); TRUE when none is. What the expression section is meant to say: the
    manifest lists these steps, and dependency_expression() encodes them."""
    if not required:
        return ["TRUE", "END"]
    steps = []
    for index, guid in enumerate(required):
        steps.append(f"PUSH {str(guid).upper()}")
        if index > 0:
            steps.append("AND")
    return steps + ["END"]


def encode_steps(steps: list[str]) -> bytes:
    """Expression steps ("PUSH <GUID>", "AND", ...) as the section's opcodes."""
    out = bytearray()
    for step in steps:
        op, _, operand = step.partition(" ")
        if operand:
            out += bytes([STEP_OPCODES[op]]) + uuid.UUID(operand).bytes_le
        else:
            out.append(STEP_OPCODES[op])
    return bytes(out)


def dependency_expression(required: list[uuid.UUID]) -> bytes:
    return encode_steps(expression_steps(required))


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


def lzma_dictionary(size: int) -> int:
    # The dictionary need not be larger than the data: a decoder may allocate it.
    dictionary = LZMA_MIN_DICTIONARY
    while dictionary < size:
        dictionary <<= 1
    return dictionary


def lzma_stream(data: bytes) -> bytes:
    """The data as an LZMA "alone" stream whose header carries its size."""
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": lzma_dictionary(len(data))}]))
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
                erase_polarity: bool, compress: str = "none") -> tuple[bytes, dict]:
    """The driver's firmware file, and what it is meant to hold (its manifest entry)."""
    pe32 = section(SECTION_PE32, image)
    pe32_meant = {"type": "PE32", "size": len(pe32), "image_size": len(image),
                  "image_sha256": hashlib.sha256(image).hexdigest()}
    depex = section(SECTION_DXE_DEPEX, dependency_expression(required))
    ui = section(SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))
    if compress == "lzma":
        image_section = lzma_section(pe32)
        image_meant = {"type": "GUID_DEFINED", "size": len(image_section), "guid": str(LZMA_SECTION_GUID).upper(),
                       "data_offset": GUID_DEFINED_HEADER_SIZE, "attributes": GUIDED_PROCESSING_REQUIRED,
                       "compression": "LZMA", "decompressed_size": len(pe32),
                       "dictionary_size": lzma_dictionary(len(pe32)), "sections": [pe32_meant]}
    else:
        image_section, image_meant = pe32, pe32_meant
    data = file_image(file_guid, FILE_TYPE_DRIVER, [depex, image_section, ui], erase_polarity)
    meant = {"name": name, "guid": str(file_guid).upper(), "type": FILE_TYPE_NAMES[FILE_TYPE_DRIVER],
             "size": len(data), "attributes": FILE_ATTRIBUTE_CHECKSUM, "state": FILE_STATE_COMPLETE,
             "sections": [{"type": "DXE_DEPEX", "size": len(depex), "expression": expression_steps(required)},
                          image_meant,
                          {"type": "USER_INTERFACE", "size": len(ui), "text": name}]}
    return data, meant


def volume_image(files: list[bytes]) -> tuple[bytes, dict]:
    """The volume, and where it puts each file and its free space."""
    header_size = VOLUME_HEADER_SIZE + 2 * 8  # one block-map entry and its terminator
    body = bytearray()
    offset = header_size
    offsets = []
    for f in files:
        gap = align(offset, FILE_ALIGNMENT) - offset
        body += bytes([ERASED_BYTE]) * gap
        offsets.append(offset + gap)
        body += f
        offset += gap + len(f)
    length = align(offset, BLOCK_SIZE)
    body += bytes([ERASED_BYTE]) * (length - offset)
    header = bytearray(bytes(16) + FILE_SYSTEM2_GUID.bytes_le
                       + struct.pack("<Q4sIHHHBB", length, VOLUME_SIGNATURE, VOLUME_ATTRIBUTES, header_size, 0, 0,
                                     0, VOLUME_REVISION)
                       + struct.pack("<IIII", length // BLOCK_SIZE, BLOCK_SIZE, 0, 0))
    struct.pack_into("<H", header, 50, checksum16(bytes(header)))
    layout = {"file_system": str(FILE_SYSTEM2_GUID).upper(), "size": length, "header_size": header_size,
              "revision": VOLUME_REVISION, "attributes": VOLUME_ATTRIBUTES, "erase_polarity": 1,
              "block_map": [[length // BLOCK_SIZE, BLOCK_SIZE]], "file_offsets": offsets,
              # Free space starts where a next file would.
              "free_space": {"offset": align(offset, FILE_ALIGNMENT), "size": length - align(offset, FILE_ALIGNMENT)}}
    return bytes(header) + bytes(body), layout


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
    files, meant = [], []
    for d in drivers:
        with open(d.image, "rb") as f:
            image = f.read()
        problem = pe_problem(image)
        if problem:
            raise ToolError(f"{d.image}: {problem}")
        ffs, file_meant = driver_file(d.name, d.file_guid, image, d.requires, erase_polarity=True, compress=compress)
        file_meant["image"] = os.path.abspath(d.image)
        write_if_changed(os.path.join(files_dir, d.name + ".ffs"), ffs)
        files.append(ffs)
        meant.append(file_meant)
    volume, layout = volume_image(files)
    for file_meant, offset in zip(meant, layout.pop("file_offsets")):
        file_meant["offset"] = offset
    # What the volume is meant to hold, for readers written by others to be
    # checked against (tests/volume/uefiextract_test.py).
    manifest = {"volume": os.path.abspath(description["output"]), "compress": compress, **layout, "files": meant}
    write_if_changed(manifest_path(description), (json.dumps(manifest, indent=1) + "\n").encode())
    write_if_changed(description["output"], volume)
    if depfile:
        inputs = [os.path.abspath(description_path)] + names.files + [os.path.abspath(d.image) for d in drivers]
        with open(depfile, "w", encoding="utf-8") as f:
            f.write(description["output"].replace(" ", "\\ ") + ": "
                    + " ".join(p.replace(" ", "\\ ") for p in inputs) + "\n")
    for d in drivers:
        print(f"  {d.name:<20} {expression_text(dependency_expression(d.requires), names)}")
    return 0


def manifest_path(description: dict) -> str:
    return description.get("manifest", description["output"] + ".manifest.json")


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


# The rest of what other builders put in volumes, so that `show` reads whole
# firmware images (OVMF's, say) and not only ours.
FILE_SYSTEM3_GUID = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
FILE_SYSTEMS = {FILE_SYSTEM2_GUID: "FFSv2", FILE_SYSTEM3_GUID: "FFSv3"}
FILE_ATTRIBUTE_LARGE = 0x01  # FFSv3: a 64-bit size follows the header
LARGE_FILE_HEADER_SIZE = 32
FILE_TYPE_RAW = 0x01
FILE_TYPE_PAD = 0xF0
# Types 0x02-0x0F hold sections; RAW, PAD and the OEM, debug and firmware
# ranges (0xC0-0xFF) hold bytes of their own.
SECTIONED_FILE_TYPES = range(0x02, 0x10)
EXTENDED_SECTION_SIZE = 0xFFFFFF  # the real size follows the header, in 32 bits
SECTION_COMPRESSION = 0x01
SECTION_VERSION = 0x14
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_FREEFORM_SUBTYPE_GUID = 0x18
SECTION_PEI_DEPEX = 0x1B
SECTION_MM_DEPEX = 0x1C
DEPEX_SECTIONS = (SECTION_DXE_DEPEX, SECTION_PEI_DEPEX, SECTION_MM_DEPEX)
COMPRESSION_NONE = 0x00
GUIDED_AUTH_STATUS_VALID = 0x02


def guid_text(raw: bytes) -> str:
    return str(uuid.UUID(bytes_le=raw)).upper()


def read_steps(expression: bytes) -> list[str]:
    """The expression's opcodes as steps ("PUSH <GUID>", "AND", ...), as written."""
    steps = []
    i = 0
    while i < len(expression):
        op = expression[i]
        i += 1
        if op in GUID_STEPS:
            if i + 16 > len(expression):
                raise ToolError("a GUID operand runs past the end of the expression")
            steps.append(f"{GUID_STEPS[op]} {guid_text(expression[i:i + 16])}")
            i += 16
        elif op in STEP_NAMES:
            steps.append(STEP_NAMES[op])
        else:
            raise ToolError(f"unknown opcode 0x{op:02X}")
    return steps


def read_sections(data: bytes, base: Optional[int], where: str) -> list[dict]:
    """The sections in a file's data (or in a decoded section's). `base` is the
    data's offset in the image, None inside decompressed data."""
    nodes = []
    at = 0
    while at + SECTION_HEADER_SIZE <= len(data):
        s_size = int.from_bytes(data[at:at + 3], "little")
        s_kind = data[at + 3]
        header = SECTION_HEADER_SIZE
        if s_size == EXTENDED_SECTION_SIZE:
            if at + 8 > len(data):
                raise ToolError(f"{where}: extended section header at 0x{at:X} cut short")
            s_size, = struct.unpack_from("<I", data, at + 4)
            header = 8
        if s_size < header or at + s_size > len(data):
            raise ToolError(f"{where}: bad section at 0x{at:X}")
        body = data[at + header:at + s_size]
        node = {"kind": "section", "type": SECTION_NAMES.get(s_kind, f"0x{s_kind:02X}"), "type_code": s_kind,
                "offset": None if base is None else base + at, "size": s_size, "header_size": header}
        inner_base = None if base is None else base + at + header
        if s_kind == SECTION_USER_INTERFACE:
            node["text"] = body.decode("utf-16-le", errors="replace").split("\0")[0]
        elif s_kind == SECTION_VERSION and len(body) >= 2:
            node["build"], = struct.unpack_from("<H", body)
            node["text"] = body[2:].decode("utf-16-le", errors="replace").split("\0")[0]
        elif s_kind in DEPEX_SECTIONS:
            node["expression"] = read_steps(body)
            node["text"] = expression_text(body)
        elif s_kind == SECTION_FREEFORM_SUBTYPE_GUID and len(body) >= 16:
            node["guid"] = guid_text(body[:16])
        elif s_kind == SECTION_COMPRESSION:
            read_compression(node, body, inner_base, where)
        elif s_kind == SECTION_GUID_DEFINED:
            read_guided(node, data[at:at + s_size], header, base if base is None else base + at, where)
        elif s_kind == SECTION_FIRMWARE_VOLUME_IMAGE:
            node["children"] = [read_volume(body, 0, inner_base, f"{where}: volume section")]
        nodes.append(node)
        at = align(at + s_size, SECTION_ALIGNMENT)
    return nodes


def read_compression(node: dict, body: bytes, base: Optional[int], where: str) -> None:
    if len(body) < 5:
        raise ToolError(f"{where}: compression section shorter than its header")
    length, kind = struct.unpack_from("<IB", body)
    node["decompressed_size"] = length
    if kind == COMPRESSION_NONE:
        node["compression"] = "none"
        node["children"] = read_sections(body[5:], None if base is None else base + 5, where)
    else:
        node["compression"] = f"type {kind}"
        node["not_read"] = f"compression type {kind} (the EFI standard compression): this tool does not decompress it"


def read_guided(node: dict, whole: bytes, header: int, base: Optional[int], where: str) -> None:
    """A GUID-defined section: an LZMA one is decompressed and read on; one that
    needs no processing is read as it stands; others are named, not read."""
    if len(whole) < header + 20:
        raise ToolError(f"{where}: GUID-defined section shorter than its header")
    guid = uuid.UUID(bytes_le=whole[header:header + 16])
    data_offset, attributes = struct.unpack_from("<HH", whole, header + 16)
    if not header + 20 <= data_offset <= len(whole):
        raise ToolError(f"{where}: GUID-defined section's data offset {data_offset}")
    node.update({"guid": str(guid).upper(), "data_offset": data_offset, "attributes": attributes})
    contents = whole[data_offset:]
    if guid == LZMA_SECTION_GUID:
        if len(contents) < 13:
            raise ToolError(f"{where}: LZMA section without its stream header")
        node["compression"] = "LZMA"
        node["dictionary_size"], node["decompressed_size"] = struct.unpack_from("<IQ", contents, 1)
        try:
            inner = lzma.decompress(contents, format=lzma.FORMAT_ALONE)
        except lzma.LZMAError as e:
            raise ToolError(f"{where}: LZMA section: {e}")
        node["stream_size"] = len(contents)
        node["children"] = read_sections(inner, None, where)
    elif not attributes & GUIDED_PROCESSING_REQUIRED:
        node["children"] = read_sections(contents, None if base is None else base + data_offset, where)
    else:
        node["not_read"] = f"GUID-defined section {str(guid).upper()} needs processing this tool does not do"


def read_volume(data: bytes, at: int, base: Optional[int], where: str) -> dict:
    """The volume whose header is at `at` in `data`: its files, or, for another
    file system, only its header."""
    if at + VOLUME_HEADER_SIZE > len(data) or data[at + 40:at + 44] != VOLUME_SIGNATURE:
        raise ToolError(f"{where}: no volume signature at 0x{at:X}")
    fs = uuid.UUID(bytes_le=data[at + 16:at + 32])
    length, _, attributes, header_size, _, ext_offset, _, revision = struct.unpack_from("<Q4sIHHHBB", data, at + 32)
    if length < header_size or at + length > len(data) or header_size < VOLUME_HEADER_SIZE:
        raise ToolError(f"{where}: volume at 0x{at:X} of {length} bytes does not fit")
    if checksum16(data[at:at + header_size]) != 0:
        raise ToolError(f"{where}: volume at 0x{at:X}: header checksum wrong")
    volume = data[at:at + length]
    node = {"kind": "volume", "offset": None if base is None else base + at, "size": length,
            "file_system": str(fs).upper(), "attributes": attributes, "revision": revision,
            "header_size": header_size, "erase_polarity": int(bool(attributes & VOLUME_ERASE_POLARITY))}
    first = header_size
    if ext_offset:
        if ext_offset + 20 > length:
            raise ToolError(f"{where}: volume at 0x{at:X}: extended header beyond the volume")
        node["guid"] = guid_text(volume[ext_offset:ext_offset + 16])
        first = ext_offset + struct.unpack_from("<I", volume, ext_offset + 16)[0]
    if fs not in FILE_SYSTEMS:
        node["not_read"] = f"file system {str(fs).upper()} is not a firmware file system: its contents are not read"
        return node
    node["format"] = FILE_SYSTEMS[fs]
    node["children"] = read_files(volume, align(first, FILE_ALIGNMENT), node, fs == FILE_SYSTEM3_GUID,
                                  None if base is None else base + at, where)
    return node


def read_files(volume: bytes, offset: int, node: dict, large: bool, base: Optional[int], where: str) -> list[dict]:
    polarity = bool(node["erase_polarity"])
    erased = bytes([ERASED_BYTE if polarity else 0])
    length = len(volume)
    files = []
    while offset + FILE_HEADER_SIZE <= length and volume[offset:offset + FILE_HEADER_SIZE] != erased * FILE_HEADER_SIZE:
        header = volume[offset:offset + FILE_HEADER_SIZE]
        name = uuid.UUID(bytes_le=header[:16])
        kind, attributes = header[18], header[19]
        size = int.from_bytes(header[20:23], "little")
        header_size = FILE_HEADER_SIZE
        if large and attributes & FILE_ATTRIBUTE_LARGE:
            size, = struct.unpack_from("<Q", volume, offset + FILE_HEADER_SIZE)
            header_size = LARGE_FILE_HEADER_SIZE
        unsummed = bytearray(volume[offset:offset + header_size])
        unsummed[17] = unsummed[23] = 0
        if sum(unsummed) & 0xFF or size < header_size or offset + size > length:
            raise ToolError(f"{where}: file at 0x{offset:X}: bad header")
        data = volume[offset + header_size:offset + size]
        if attributes & FILE_ATTRIBUTE_CHECKSUM:
            if (sum(data) + header[17]) & 0xFF:
                raise ToolError(f"{where}: file {name}: bad data checksum")
        elif header[17] != FILE_FIXED_CHECKSUM:
            raise ToolError(f"{where}: file {name}: data checksum 0x{header[17]:02X}, not the fixed 0xAA")
        file_base = None if base is None else base + offset
        entry = {"kind": "file", "offset": file_base, "size": size, "guid": str(name).upper(),
                 "type": FILE_TYPE_NAMES.get(kind, f"0x{kind:02X}"), "type_code": kind,
                 "attributes": attributes, "state": stored_state(header[23], polarity), "header_size": header_size}
        file_where = f"{where}: file {str(name).upper()}"
        if kind in SECTIONED_FILE_TYPES:
            entry["children"] = read_sections(data, None if file_base is None else file_base + header_size,
                                              file_where)
            ui = next((s["text"] for s in entry["children"] if s["type"] == "USER_INTERFACE"), None)
            if ui is not None:
                entry["name"] = ui
        files.append(entry)
        offset = align(offset + size, FILE_ALIGNMENT)
    if offset < length:
        free = {"kind": "free space", "offset": None if base is None else base + offset, "size": length - offset}
        if volume[offset:] != erased * (length - offset):
            free["not_read"] = "holds bytes that are not erased, after the last file"
        files.append(free)
    return files


def read_image(data: bytes, where: str) -> list[dict]:
    """Every volume in a firmware image, in order, and what lies between them."""
    nodes = []
    at = 0
    while at < len(data):
        found = data.find(VOLUME_SIGNATURE, at + 40)
        start = found - 40 if found >= 0 else len(data)
        if start > at:
            nodes.append({"kind": "padding", "offset": at, "size": start - at,
                          "not_read": "not a volume: these bytes are not read"})
        if start >= len(data):
            break
        volume = read_volume(data, start, 0, where)
        nodes.append(volume)
        at = start + volume["size"]
    return nodes


def section_summary(node: dict) -> str:
    text = node["type"]
    if node["type"] == "GUID_DEFINED":
        inner = " ".join(section_summary(c) for c in node.get("children", []))
        if node.get("compression") == "LZMA":
            text += f"(LZMA {node['stream_size']} -> {node['decompressed_size']} bytes: {inner})"
        elif "not_read" in node:
            text += f"({node['guid']}, attributes 0x{node['attributes']:04X}: not read)"
        else:
            text += f"({node['guid']}: {inner})"
    elif node["type"] == "COMPRESSION":
        inner = " ".join(section_summary(c) for c in node.get("children", []))
        text += f"({node['compression']}{': ' + inner if inner else ': not read'})"
    return text


def print_nodes(nodes: list[dict], depth: int, names: Optional[GuidNames]) -> None:
    pad = "  " * depth
    for node in nodes:
        at = f" at 0x{node['offset']:X}" if node.get("offset") is not None else ""
        if node["kind"] == "volume":
            named = f" {node['guid']}," if "guid" in node else ""
            what = f" {node['format']}" if "format" in node else ""
            print(f"{pad}volume{named}{what} (file system {node['file_system']}){at}, {node['size']} bytes,"
                  f" attributes 0x{node['attributes']:08X}")
            if "not_read" in node:
                print(f"{pad}  not read: {node['not_read']}")
            print_nodes(node.get("children", []), depth + 1, names)
        elif node["kind"] == "file":
            sections = node.get("children")
            shown = node.get("name") or ("(pad file)" if node["type_code"] == FILE_TYPE_PAD else "(no name)")
            listed = f", sections {' '.join(section_summary(s) for s in sections)}" if sections else ""
            print(f"{pad}{shown:<20} {node['guid']} {node['type']} {node['size']} bytes, state 0x{node['state']:02X}"
                  f"{listed}")
            for s in walk_sections(sections or []):
                if "expression" in s:
                    body = encode_steps(s["expression"])
                    print(f"{pad}  depends on: {expression_text(body, names)}")
                if "not_read" in s:
                    print(f"{pad}  not read: {s['not_read']}")
                if s["type"] == "FIRMWARE_VOLUME_IMAGE":
                    print_nodes(s["children"], depth + 1, names)
        else:
            print(f"{pad}{node['kind']}{at}, {node['size']} bytes" + (f": {node['not_read']}" if "not_read" in node
                                                                        else ""))


def walk_sections(sections: list[dict]):
    for s in sections:
        yield s
        if s["type"] != "FIRMWARE_VOLUME_IMAGE":
            yield from walk_sections(s.get("children", []))


def show(path: str, header_dirs: list[str], as_json: bool = False) -> int:
    names = GuidNames(header_dirs) if header_dirs else None
    with open(path, "rb") as f:
        data = f.read()
    nodes = read_image(data, path)
    if not any(n["kind"] == "volume" for n in nodes):
        raise ToolError(f"{path}: no volume signature")
    if as_json:
        print(json.dumps(nodes, indent=1))
        return 0
    print(f"{path}: {len(data)} bytes")
    print_nodes(nodes, 1, names)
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
    s.add_argument("--json", action="store_true", help="the whole tree as JSON: volumes, files, sections")
    args = parser.parse_args()
    try:
        if args.command == "build":
            return build(args.description, args.depfile, args.compress)
        return show(args.volume, args.header_dir, args.json)
    except BrokenPipeError:  # `show ... | head`
        sys.stderr.close()
        return 0
    except (ToolError, OSError, KeyError, json.JSONDecodeError) as e:
        print(f"fvtool: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
