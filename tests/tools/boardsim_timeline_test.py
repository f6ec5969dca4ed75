#!/usr/bin/python3
"""boardsim boot's trace and timeline as a person meets them: the accesses between the log's lines with board times,
the same as JSON lines, the timeline table, the Chrome trace events file, and the SVG picture as headless Chromium
draws it."""

import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

import boardsim_unittest

BOARDSIM = ""
GUARD_SECONDS = 120  # a hang guard, not a measure

# Every driver from the volume; the warning guard holds the boot at its prompt for 5 s of board time (x is ignored,
# o releases it).
BOOT = ["boot", "--profile", "warning-mark=1", "--profile", "keys=3s:x,2s:o"]
TIMED = re.compile(r"^\[ *(\d+\.\d{6})\] (.*)$")


def run(*args):
    done = subprocess.run([BOARDSIM, *args], capture_output=True, text=True, timeout=GUARD_SECONDS)
    if done.returncode != 0:
        raise AssertionError(f"boardsim {' '.join(args)}: exit {done.returncode}\n{done.stderr}")
    return done.stdout


def log_part(stdout):
    """The printed log: the lines before the timeline table."""
    lines = stdout.splitlines()
    return lines[:next(i for i, line in enumerate(lines) if line.startswith("-- boot timeline"))]


def read_png(path):
    """Width, height and rows of (r, g, b) of an 8-bit RGB or RGBA PNG without interlacing."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise AssertionError(f"PNG kind not read here: depth {depth}, colour {colour}, interlace {interlace}")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


class TraceAndTimeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="boardsim-timeline-")
        cls.json_lines = os.path.join(cls.tmp, "boot.jsonl")
        cls.chrome = os.path.join(cls.tmp, "boot.json")
        cls.svg = os.path.join(cls.tmp, "boot.svg")
        cls.traced = run(*BOOT, "--trace", "--trace-json", cls.json_lines, "--timeline", cls.chrome)
        cls.pictured = run(*BOOT, "--timeline", cls.svg)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def timed_log(self):
        lines = log_part(self.traced)
        timed = [TIMED.match(line) for line in lines]
        self.assertTrue(all(timed), [line for line, m in zip(lines, timed) if not m][:3])
        return [(float(m.group(1)), m.group(2)) for m in timed]

    def index(self, entries, fragment, start=0):
        for i in range(start, len(entries)):
            if fragment in entries[i][1]:
                return i
        self.fail(f"no line with {fragment!r}")

    def test_trace_between_the_lines_with_board_time_image_and_device(self):
        log = self.timed_log()
        times = [t for t, _ in log]
        self.assertEqual(times, sorted(times), "board time never goes back")
        start = self.index(log, "start SbPlatformDxe")
        icw1 = self.index(log, "  [SbPlatformDxe] out8 0x0020 <- 0x11  8259 pair: master: ICW1 0x11", start)
        icw4 = self.index(log, "  [SbPlatformDxe] out8 0x0021 <- 0x01  8259 pair: master: ICW4 0x01", icw1)
        installed = self.index(log, "install Legacy8259Protocol", icw4)
        self.assertLess(installed, self.index(log, "exit SbPlatformDxe", start))
        for fragment in ("  [SbPlatformDxe] wr8 0xFEC00000 <- 0x00  I/O APIC: select 0x00 (ID)",
                         "  [SbPlatformDxe] rd32 0xFED00000 -> 0x10228201  HPET: +0x0",
                         "  [SbPlatformDxe] pci rd16 00:14.3+0x6C -> 0xFF80  LPC bridge: register 0x6C",
                         "  [ApuTuneDxe] rdmsr 0xC0010064 -> ",
                         "  [CaseOpenDxe] out8 0x0295 <- 0x4E  hardware monitor: index 0x4E (bank select)",
                         "  [HwmGuardDxe] rd8 0xFED803BE -> "):
            self.index(log, fragment)
        # The XHCI subsystem IDs when the PCI devices are published, after the drivers.
        self.index(log, "  [SbPlatformDxe] pci wr32 00:10.0+0x", self.index(log, "PCI bus: publishing"))
        held = log[self.index(log, "boot goes on after the prompt held it")][0]
        trigger = log[self.index(log, "prompt trigger installed")][0]
        self.assertGreaterEqual(held - trigger, 5.0)
        self.assertLess(held - trigger, 5.1)

    def test_json_lines_hold_the_same_log_and_trace(self):
        with open(self.json_lines) as f:
            records = [json.loads(line) for line in f]
        printed = self.timed_log()
        self.assertEqual(len(records), len(printed))
        for record, (seconds, text) in zip(records, printed):
            self.assertEqual(round(record["time_ns"] / 1e9, 6), seconds)
            if record["kind"] == "log":
                self.assertEqual(record["text"], text)
            else:
                self.assertEqual(record["kind"], "access")
                shown = f"  [{record['image'] or 'board'}] {record['text']}  {record['device']}"
                self.assertTrue(text.startswith(shown), (text, shown))
        msr = [r for r in records if r["kind"] == "access" and r["space"] == "msr"]
        self.assertTrue(msr)
        self.assertEqual({(r["image"], r["op"], r["device"]) for r in msr}, {("ApuTuneDxe", "read", "processor")})
        self.assertIn({"address": "0xC0010064", "meaning": "P-state 0"},
                      [{"address": r["address"], "meaning": r["meaning"]} for r in msr])
        spaces = {r["space"] for r in records if r["kind"] == "access"}
        self.assertEqual(spaces, {"port", "mmio", "pci", "msr"})

    def test_the_table_names_the_driver_that_holds_the_boot(self):
        lines = self.traced.splitlines()
        table = lines[lines.index(next(l for l in lines if l.startswith("-- boot timeline"))):]
        table = table[:next(i for i, l in enumerate(table) if l.startswith("-- GCD"))]
        rows = {}
        for line in table[2:]:
            m = re.match(r"^  (\S+) +(entry|notify \S+|interrupt vector \S+) +(\d+) +([\d.]+) +([\d.]+) +([\d.]+)$", line)
            if m:
                rows[(m.group(1), m.group(2))] = (int(m.group(3)), float(m.group(5)), float(m.group(6)))
        for image in ("CaseOpenDxe", "SbPlatformDxe", "ApuTuneDxe", "HwmGuardDxe", "DrivePasswordDxe"):
            self.assertEqual(rows[(image, "entry")][0], 1, image)
        count, took, own = rows[("HwmGuardDxe", "notify HwmPromptTrigger")]
        self.assertEqual(count, 1)
        self.assertGreaterEqual(took, 5000.0)
        self.assertLess(rows[("HwmGuardDxe", "entry")][1], 1.0)
        self.assertTrue(any(re.match(r"^  HwmGuardDxe +prompt +1 +(\d+\.\d+)$", l) and
                            float(l.split()[-1]) >= 4900 for l in table), table)
        self.assertIn("  held longest by HwmGuardDxe: ", "\n".join(table))

    def test_chrome_trace_events(self):
        with open(self.chrome) as f:
            events = json.load(f)["traceEvents"]
        names = {e["tid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
        for image in ("CaseOpenDxe", "SbPlatformDxe", "HwmGuardDxe"):
            self.assertIn(image, names.values())
        slices = [e for e in events if e["ph"] == "X"]
        for e in slices:
            self.assertGreaterEqual(e["ts"], 0)
            self.assertGreaterEqual(e["dur"], 0)
            self.assertIn(e["tid"], names)
        prompt = [e for e in slices if names[e["tid"]] == "HwmGuardDxe" and e["name"] == "notify HwmPromptTrigger"]
        self.assertEqual(len(prompt), 1)
        self.assertGreaterEqual(prompt[0]["dur"], 5e6)
        waits = [e for e in slices if e["cat"] == "wait" and e["name"] == "prompt"]
        self.assertEqual(len(waits), 1)
        self.assertEqual(names[waits[0]["tid"]], "HwmGuardDxe")
        self.assertGreaterEqual(waits[0]["ts"], prompt[0]["ts"])
        self.assertLessEqual(waits[0]["ts"] + waits[0]["dur"], prompt[0]["ts"] + prompt[0]["dur"] + 0.001)

    def test_the_picture_in_a_browser(self):
        chromium = shutil.which("chromium")
        self.assertIsNotNone(chromium, "chromium is needed (scripts/install-deps.sh installs it)")
        svg = ET.parse(self.svg).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        width, height = int(svg.get("width")), int(svg.get("height"))
        png = os.path.join(self.tmp, "boot.png")
        args = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", f"--user-data-dir={os.path.join(self.tmp, 'profile')}",
                f"--window-size={width},{height}", f"--screenshot={png}", "file://" + self.svg]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        subprocess.run(args, capture_output=True, timeout=GUARD_SECONDS, check=True)
        w, h, pixels = read_png(png)
        self.assertEqual((w, h), (width, height))

        # The rows: each image's label, and right of the labels its bars.
        labels = {}
        for text in svg.iter(ns + "text"):
            m = re.match(r"^(\w+Dxe) \d+\.\d{3} ms$", text.text or "")
            if m:
                labels[m.group(1)] = float(text.get("y"))
        for image in ("CaseOpenDxe", "SbPlatformDxe", "ApuTuneDxe", "HwmGuardDxe", "DrivePasswordDxe"):
            self.assertIn(image, labels)
        # Where board time 0 is: the first line of the time axis.
        plot_left = int(min(float(line.get("x1")) for line in svg.iter(ns + "line")))
        ys = sorted(labels.values())
        band = int(ys[1] - ys[0])
        def drawn(image, colour=None):
            """Columns of the plot in the row's band with any pixel that is not the background (or is colour)."""
            top = int(labels[image] - band * 0.75)
            columns = set()
            for y in range(max(top, 0), min(top + band, h)):
                for x in range(plot_left, w):
                    r, g, b = pixels[y][x]
                    if colour is None:
                        near = max(r, g, b) - min(r, g, b) > 60 or max(r, g, b) < 200
                    else:
                        near = all(abs(c - d) <= 40 for c, d in zip((r, g, b), colour))
                    if near:
                        columns.add(x)
            return columns
        for image in labels:
            self.assertTrue(drawn(image), f"no bar drawn in the row of {image}")
        # HwmGuardDxe's prompt notification (green) and its prompt wait (red) run across most of the picture.
        plot = w - plot_left
        self.assertGreater(len(drawn("HwmGuardDxe", (0x3F, 0x9B, 0x4A))), plot * 0.6)
        self.assertGreater(len(drawn("HwmGuardDxe", (0xD6, 0x27, 0x28))), plot * 0.6)
        self.assertLess(len(drawn("CaseOpenDxe")), plot * 0.05)


if __name__ == "__main__":
    boardsim_unittest.main(__import__(__name__))
