#!/usr/bin/env python3
"""Writes the seed corpus of every fuzzer (corpus/<target>/): small inputs that
each mean something, laid out the way the fuzzers read their bytes.

The structured fuzzers read their input through libFuzzer's data provider:
texts and byte strings from the front, numbers and choices from the back (the
last byte first). Seed.front() and Seed.back() build the two ends.
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent / "corpus"


class Seed:
    def __init__(self):
        self.front_bytes = bytearray()
        self.back_bytes = bytearray()  # in the order they are taken

    def front(self, data):
        self.front_bytes += data
        return self

    def text(self, s):
        """A string the provider ends at a backslash and another byte."""
        self.front_bytes += s.replace(b"\\", b"\\\\") + b"\\;"
        return self

    def number(self, value, width):
        """width bytes taken from the back, the most significant first."""
        for i in reversed(range(width)):
            self.back_bytes.append((value >> (8 * i)) & 0xFF)
        return self

    def u8(self, *values):
        for v in values:
            self.number(v, 1)
        return self

    def build(self):
        return bytes(self.front_bytes) + bytes(reversed(self.back_bytes))


def write(target, name, data):
    d = HERE / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def plain_seeds():
    for name, data in {
        "code-match": b"\x04331 331 ",
        "case-blind": b"\x05size=SIZE=",
        "fourth-differs": b"\x05size=sizX=",
        "nul-compared": b"\x03a\x00cA\x00C",
    }.items():
        write("ftp_reply", name, data)
    for name, data in {
        "entering-passive": b"227 Entering Passive Mode (192,168,1,20,195,80)\r\n",
        "blanks-after-commas": b"227 Entering Passive Mode (10, 0, 0, 1, 4, 1)\r\n",
        "field-above-255": b"227 Entering Passive Mode (300,1,1,1,1,1)\r\n",
        "no-parentheses": b"227 =127,0,0,1,195,80\r\n",
        "comma-before": b"227 Entering, Passive Mode (127,0,0,1,195,80)\r\n",
        "five-fields": b"227 (1,2,3,4,5)\r\n",
        "only-cr": b"\r\n",
        "two-lists": b"227 (9,9,9,9,9,9) (1,2,3,4,5,6)\r\n",
    }.items():
        write("ftp_passive_reply", name, data)
    for name, data in {
        "listing": b"250-Listing a.bin\r\n modify=20260101000000;size=12;type=file; a.bin\r\n250 End\r\n",
        "upper-case": b"250-Listing\r\n SIZE=4096;type=file; x\r\n250 End\r\n",
        "size-zero": b"250-Listing\r\n size=0;type=file; empty\r\n250 End\r\n",
        "wraps": b"250-Listing\r\n size=4294967297;type=file; big\r\n250 End\r\n",
        "no-fact": b"500 Unknown command.\r\n",
        "fact-at-the-edge": b"xx size=",
    }.items():
        write("ftp_size_fact", name, data)
    for name, data in {
        "nested": b"pub/fw/image.bin",
        "leading-slash": b"/image.bin",
        "no-slash": b"image.bin",
        "trailing-slash": b"pub/fw/",
        "long-name": b"d/" + b"n" * 300,
    }.items():
        write("ftp_path", name, data)


def format_seed(fmt, char_bits, size=200, numbers=(), widths=(), text=b"", text8=b"", other=b"", guid=b""):
    """The format fuzzer's layout: size, 16 numbers, 16 width choices and three
    text lengths from the back; the texts, a GUID and the format from the front."""
    unit = char_bits // 8
    other_unit = 2 if unit == 1 else 1
    s = Seed()
    s.number(size - 1, 2)
    nums = list(numbers) + [0] * (16 - len(numbers))
    for n in nums:
        s.number(n & 0xFFFFFFFFFFFFFFFF, 8)
    ws = list(widths) + [0] * (16 - len(widths))
    for w in ws:
        s.u8(w)
    enc = (lambda t, u: t if u == 1 else t.decode("latin-1").encode("utf-16-le"))
    for t, u in ((text, unit), (text8, 1), (other, other_unit)):
        s.u8(len(t))
        s.front(enc(t, u))
    s.front(guid.ljust(16, b"\x00"))
    s.front(enc(fmt, unit))
    return s.build()


def format_seeds():
    guid = struct.pack("<IHH8B", 0x0EF26927, 0x17AA, 0x4C36, 0xB4, 0xEA, 0xB5, 0xA3, 0xB6, 0x4F, 0x0E, 0x52)
    for bits in (8, 16):
        target = "format%d" % bits
        write(target, "commands", format_seed(b"USER %s\r\n", bits, text=b"tester"))
        write(target, "numbers", format_seed(b"%d %i %x %X %ld %lx %lX|%05d|%4d|%04x", bits,
                                             numbers=[-2147483648, 7, 0xFFFFFFFF, 255, -1, -1, 0xABCDEF, -42, 7, 7]))
        write(target, "star-width", format_seed(b"%0*d|%*x|%*d", bits, numbers=[8, 42, 6, 0xBEEF, -5, 1],
                                                widths=[1, 0, 1, 0, 1, 0]))
        write(target, "texts", format_seed(b"%s-%a-%S-%c", bits, numbers=[0, 0, 0, 0x41],
                                           text=b"own", text8=b"narrow", other=b"other"))
        write(target, "guid-status", format_seed(b"%g %G %r %r %r %r", bits,
                                                 numbers=[0, 0, (1 << 63) | 20, (1 << 63) | 31,
                                                          (1 << 63) | (1 << 61) | 2, 4], guid=guid))
        write(target, "cut-short", format_seed(b"%G and more text after it", bits, size=10, guid=guid))
        write(target, "unknown-directive", format_seed(b"5%u %5.2d %l%", bits))


def hob_seeds():
    # Count, then per HOB: GUID or not, (type), length/8 from the back; the body
    # from the front.
    name = struct.pack("<IHH8B", 0x8FD3CAF5, 0x7B14, 0x4DC2, 0x83, 0x26, 0x74, 0x03, 0x5B, 0x12, 0x4A, 0xC0)
    s = Seed().u8(4)
    s.u8(0, 0x01 - 1, 7).front(b"\x00" * 48)        # a PHIT-like HOB, 56 bytes
    s.u8(1, 4).front(name + b"\x01" + b"\x00" * 7)  # a GUID HOB with a flag byte, 32 bytes
    s.u8(0, 0x03 - 1, 6).front(b"\x11" * 40)        # a resource HOB, 48 bytes
    s.u8(1, 3).front(name)                          # a GUID HOB with no data, 24 bytes
    write("hob_walk", "pi-list", s.build())
    s = Seed().u8(3)
    s.u8(1, 1).front(b"")                           # a GUID HOB too short for a name
    s.u8(1, 2).front(name[:8])                      # and one that holds half a name
    s.u8(0, 0x02 - 1, 0)                            # a zero length ends the walk
    write("hob_walk", "short-and-zero", s.build())


def setup_seeds():
    image = bytearray(i * 7 + 3 & 0xFF for i in range(482))
    write("setup_map", "full", Seed().u8(0, 0).front(bytes(image)).build())
    image[73] = 0
    image[76] = 1
    write("setup_map", "both-rules", Seed().u8(0, 0).front(bytes(image)).build())
    # A short variable (100 bytes) and a long one (600 bytes).
    write("setup_map", "short", Seed().u8(0, 1).number(100, 2).front(bytes(image[:100])).build())
    write("setup_map", "long", Seed().u8(0, 1).number(600, 2).front(bytes(image) + b"\xEE" * 118).build())
    write("setup_map", "absent", Seed().u8(0xE8, 0).build())


def session_seed(path, listing, data_chunks, final_reply_pick=11, buffer_size=512):
    """A whole download: every call succeeds, the canned reply of each step is
    picked, the file comes in data_chunks, the final reply arrives during the
    look for the end of the data."""
    s = Seed()
    s.u8(0).number(buffer_size, 2)              # command buffer size
    s.text(b"tester").text(b"secret").text(path)
    s.u8(1, 1)                                  # with a progress record and a callback
    s.u8(0)                                     # CreateInstance's pool
    s.u8(0, 0)                                  # the two sockets
    s.u8(0, 0)                                  # SetRemote, Connect
    s.u8(0)                                     # the command buffer
    s.u8(0, 0)                                  # the greeting
    s.u8(0, 0, 1)                               # USER: send, receive "331 "
    s.u8(0, 0, 2)                               # PASS: "230 "
    if b"/" in path:
        s.u8(0, 0, 3)                           # CWD: "250 "
    s.u8(0, 0, listing)                         # MLST: the listing
    s.u8(0)                                     # the file's buffer
    s.u8(0, 0, 7)                               # TYPE I: "200 "
    s.u8(0, 0, 8)                               # PASV: "227 "
    s.u8(0, 0)                                  # data SetRemote, Connect
    s.u8(0, 0, 9)                               # RETR: "150 "
    s.u8(0, 0)                                  # the final-reply event and receive
    for chunk in data_chunks:
        s.u8(0, 0, 1).text(chunk)               # no final reply yet; a chunk of data
    s.u8(0xC0, final_reply_pick)                # the final reply comes in
    s.u8(0xF0, 1)                               # the data connection is closed by the server
    s.u8(0, 0, 0)                               # closing the data connection
    s.u8(0, 0, 0)                               # QUIT
    return s.build()


def session_seeds():
    write("ftp_session", "download-with-cwd", session_seed(b"pub/a.bin", 4, [b"0123456789", b"abcdef"]))
    write("ftp_session", "download-no-cwd", session_seed(b"a.bin", 4, [b"0123456789abcdef"]))
    write("ftp_session", "empty-file", session_seed(b"/empty", 5, []))
    write("ftp_session", "final-reply-refused", session_seed(b"a.bin", 4, [b"01234567"], final_reply_pick=9))
    write("ftp_session", "small-buffer", session_seed(b"a.bin", 4, [b"0123456789abcdef"], buffer_size=9))


if __name__ == "__main__":
    plain_seeds()
    format_seeds()
    hob_seeds()
    setup_seeds()
    session_seeds()
