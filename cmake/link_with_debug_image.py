#!/usr/bin/python3
"""Links a firmware image, then its debug image: the same link with DWARF kept.

    link_with_debug_image.py --debug-image NAME.debug -- lld-link ARGS... /out:NAME.efi

The build's linker launcher. It runs the link it is given unchanged (the shipped
image carries no debug information, so its size stays what the budget counts),
then links the same objects again with /debug:dwarf into NAME.debug, a file
for debuggers only (gdb's add-symbol-file), never loaded.

lld-link writes its debug directory into .rdata, which these images merge into
.text, and the section table grows by the DWARF sections: in a plain debug link
the code would sit 0x100 bytes further in and the data 0x40 further still. So
the debug image is linked again at a base that puts its .text at the virtual
address the shipped image has it (same bytes, same offsets), and what lies past
the debug directory's bytes, .data, is given back the shipped image's address:
its section header and every DW_OP_addr that points into it (.text is cut back
to the shipped size, so the two do not overlap). With that, one
offset places the whole debug image: the load address minus the shipped image's
base (0x140000000):

    add-symbol-file NAME.debug -o 0xLOADED-0x140000000
"""

import os
import struct
import subprocess
import sys

DW_OP_ADDR = 0x03
DWARF_ADDRESS_SECTIONS = (".debug_info", ".debug_loc")


class Image:
    """The parts of a PE32+ image this needs: base and sections (by name)."""

    def __init__(self, data: bytes):
        self.data = data
        pe, = struct.unpack_from("<I", data, 0x3C)
        self.sections_count, = struct.unpack_from("<H", data, pe + 6)
        symbols, symbol_count = struct.unpack_from("<II", data, pe + 12)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        self.base, = struct.unpack_from("<Q", data, pe + 24 + 24)
        strings = symbols + 18 * symbol_count
        self.table = pe + 24 + optional_size
        self.sections = {}
        for i in range(self.sections_count):
            at = self.table + 40 * i
            raw_name = data[at:at + 8].rstrip(b"\0").decode()
            if raw_name.startswith("/"):  # a long name, in the COFF string table
                start = strings + int(raw_name[1:])
                raw_name = data[start:data.index(b"\0", start)].decode()
            vsize, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            self.sections[raw_name] = {"header": at, "rva": rva, "vsize": vsize, "raw_size": raw_size,
                                       "raw_at": raw_at}

    def va(self, name: str) -> int:
        return self.base + self.sections[name]["rva"]


def run(command: list) -> None:
    result = subprocess.run(command)
    if result.returncode != 0:
        sys.exit(result.returncode)


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def move_data_addresses(image: bytearray, parsed: Image, start: int, end: int, delta: int) -> int:
    """Every DW_OP_addr operand in [start, end) moved by delta; returns how many."""
    moved = 0
    for name in DWARF_ADDRESS_SECTIONS:
        section = parsed.sections.get(name)
        if not section:
            continue
        at, stop = section["raw_at"], section["raw_at"] + min(section["raw_size"], section["vsize"])
        i = at
        while True:
            i = image.find(bytes([DW_OP_ADDR]), i, stop - 8)
            if i < 0:
                break
            address, = struct.unpack_from("<Q", image, i + 1)
            if start <= address < end:
                struct.pack_into("<Q", image, i + 1, address + delta)
                moved += 1
                i += 9
            else:
                i += 1
    return moved


def main() -> int:
    args = sys.argv[1:]
    if len(args) < 4 or args[0] != "--debug-image" or args[2] != "--":
        print("usage: link_with_debug_image.py --debug-image OUT -- LINKER ARGS...", file=sys.stderr)
        return 2
    debug_path, link = args[1], args[3:]
    run(link)
    outs = [a for a in link if a.lower().startswith("/out:")]
    shipped = Image(read(outs[-1][5:]))
    scratch = debug_path + ".tmp"
    debug_link = [a for a in link if not a.lower().startswith("/out:")] + [
        "/debug:dwarf",
        # Variables and functions under their own names: gdb cannot demangle
        # the Microsoft C++ names this target gives them.
        "/mllvm:-dwarf-linkage-names=Abstract"]
    run(debug_link + [f"/out:{scratch}"])
    first = Image(read(scratch))
    base = shipped.va(".text") - first.sections[".text"]["rva"]
    run(debug_link + [f"/base:0x{base:X}", f"/out:{scratch}"])
    image = bytearray(read(scratch))
    debug = Image(bytes(image))
    if debug.va(".text") != shipped.va(".text"):
        print(f"{debug_path}: .text at 0x{debug.va('.text'):X}, the shipped image's at 0x{shipped.va('.text'):X}",
              file=sys.stderr)
        return 1
    # The debug directory's bytes at the end of .text are not the shipped code:
    # .text ends where the shipped one does, so that nothing overlaps the data.
    text = debug.sections[".text"]["header"]
    struct.pack_into("<I", image, text + 8, shipped.sections[".text"]["vsize"])
    struct.pack_into("<I", image, text + 16, shipped.sections[".text"]["raw_size"])
    if ".data" in shipped.sections:
        start, delta = debug.va(".data"), shipped.va(".data") - debug.va(".data")
        if delta:
            move_data_addresses(image, debug, start, start + debug.sections[".data"]["vsize"], delta)
            struct.pack_into("<I", image, debug.sections[".data"]["header"] + 12,
                             shipped.va(".data") - debug.base)
    with open(scratch, "wb") as f:
        f.write(image)
    os.replace(scratch, debug_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
