// The board's one trace and timeline: every port, MMIO, PCI configuration and
// MSR access between the log's lines, with its board time, the image whose code
// made it and what the device made of it; each driver's entry and
// notifications as spans of board time.
#include <gtest/gtest.h>

#include <Protocol/Legacy8259.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "board/Board.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using Space = sim::TracedAccess::Space;
using Kind = sim::BootLogEntry::Kind;

struct TracedBoard : boardtest::BoardHarness {
  explicit TracedBoard(const sim::BoardProfile& profile = sim::BoardProfile::Default(), bool tracing = true)
      : BoardHarness(profile) {
    board.Record().SetTracing(tracing);
  }

  // The log's entries as text, "IMAGE|..." for an access, "log|..." for a line.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    const sim::BootLog& log = board.Log();
    for (const sim::BootLogEntry& e : log.Entries()) {
      if (e.kind == Kind::Line) {
        out.push_back("log|" + log.Lines()[e.index]);
      } else {
        const sim::TracedAccess& a = log.Accesses()[e.index];
        out.push_back(std::string(e.image) + "|" + sim::Describe(a) + "|" + a.device + "|" + a.meaning);
      }
    }
    return out;
  }
  // Index of the first entry holding every fragment (npos: none).
  size_t Find(std::initializer_list<std::string> fragments, size_t from = 0) const {
    const auto entries = Entries();
    for (size_t i = from; i < entries.size(); ++i) {
      if (std::all_of(fragments.begin(), fragments.end(),
                      [&](const std::string& f) { return entries[i].find(f) != std::string::npos; })) {
        return i;
      }
    }
    return std::string::npos;
  }
  size_t Count(Space space) const {
    return size_t(std::count_if(board.Log().Accesses().begin(), board.Log().Accesses().end(),
                                [&](const sim::TracedAccess& a) { return a.space == space; }));
  }
};

constexpr size_t npos = std::string::npos;

TEST(BootTrace, EveryKindOfAccessBetweenTheLinesWithItsImageAndDevice) {
  // The revision probe runs in SATA mode 1 with option 292 set.
  TracedBoard t;
  t.board.SetSetupByte(facts::kSataMode, 1);
  t.board.SetSetupByte(facts::kSbOpt292, 1);
  t.Boot({"SbRevisionDxe", "SbPlatformDxe", "ApuTuneDxe", "CaseOpenDxe"});

  // The 8259 initialisation, in order, inside SbPlatformDxe's entry and before
  // the protocol it makes possible.
  const size_t start = t.Find({"log|start SbPlatformDxe"});
  const size_t icw1 = t.Find({"SbPlatformDxe|out8 0x0020 <- 0x11|8259 pair|master: ICW1 0x11"});
  const size_t icw2 = t.Find({"SbPlatformDxe|out8 0x0021 <- ", "|master: ICW2 vector base"}, icw1);
  const size_t icw3 = t.Find({"SbPlatformDxe|out8 0x0021 <- 0x04|8259 pair|master: ICW3 0x04"}, icw2);
  const size_t icw4 = t.Find({"SbPlatformDxe|out8 0x0021 <- 0x01|8259 pair|master: ICW4 0x01"}, icw3);
  const size_t slave = t.Find({"SbPlatformDxe|out8 0x00A0 <- 0x11|8259 pair|slave: ICW1 0x11"}, icw4);
  const size_t installed = t.Find({"log|  install Legacy8259Protocol"});
  const size_t exit = t.Find({"log|exit SbPlatformDxe"});
  ASSERT_NE(icw1, npos);
  EXPECT_LT(start, icw1);
  EXPECT_LT(icw1, icw2);
  EXPECT_LT(icw2, icw3);
  EXPECT_LT(icw3, icw4);
  EXPECT_LT(icw4, slave);
  EXPECT_NE(slave, npos);
  EXPECT_LT(slave, installed);
  EXPECT_LT(installed, exit);
  EXPECT_NE(t.Find({"SbPlatformDxe|out8 0x0021 <- 0xFF|8259 pair|master: OCW1 mask 0xFF"}, icw4), npos);

  // MMIO: the I/O APIC's ID through select and data, the HPET's ID.
  const size_t select = t.Find({"SbPlatformDxe|wr8 0xFEC00000 <- 0x00|I/O APIC|select 0x00 (ID)"});
  EXPECT_NE(select, npos);
  EXPECT_NE(t.Find({"SbPlatformDxe|wr32 0xFEC00010 <- ", "|I/O APIC|data: ID"}, select), npos);
  EXPECT_NE(t.Find({"SbPlatformDxe|rd32 0xFED00000 -> 0x10228201|HPET|+0x0"}), npos);
  // PCI configuration through the root bridge and PCI I/O: the LPC bridge at
  // entry, the XHCI subsystem IDs in the arrival notification.
  EXPECT_NE(t.Find({"SbPlatformDxe|pci rd16 00:14.3+0x6C -> ", "|LPC bridge|register 0x6C"}), npos);
  EXPECT_NE(t.Find({"SbPlatformDxe|pci wr32 00:10.0+0x", "|XHCI controller|"}, t.Find({"log|PCI bus: publishing"})),
            npos);
  // Through the 0xCF8/0xCFC ports: one port access, decoded, not a second entry.
  const size_t address =
      t.Find({"SbRevisionDxe|out32 0x0CF8 <- 0x8000A008|PCI configuration ports|address 00:14.0 "
              "register 0x08"});
  ASSERT_NE(address, npos);
  EXPECT_NE(t.Find({"SbRevisionDxe|in8 0x0CFC -> ", "|data: SMBus controller 00:14.0 register 0x08"}, address), npos);
  EXPECT_EQ(t.Find({"SbRevisionDxe|pci "}), npos);
  // MSRs: the P-state registers the tuning driver records.
  for (const char* msr : {"rdmsr 0xC0010064 -> 0x", "rdmsr 0xC0010067 -> 0x"}) {
    EXPECT_NE(t.Find({std::string("ApuTuneDxe|") + msr, "|processor|P-state "}), npos) << msr;
  }
  // The hardware monitor's index/data pair.
  EXPECT_NE(t.Find({"CaseOpenDxe|out8 0x0296 <- 0x80|hardware monitor|bank select 0x80 (bank 0)"}), npos);
  EXPECT_NE(t.Find({"CaseOpenDxe|out8 0x0295 <- 0x42|hardware monitor|index 0x42"}), npos);
  EXPECT_NE(t.Find({"CaseOpenDxe|in8 0x0296 -> ", "|hardware monitor|bank 0 register 0x42"}), npos);

  // Nothing the buses saw is missing, and the board times never go back.
  EXPECT_EQ(t.Count(Space::Port), t.board.Ports().Trace().size());
  EXPECT_EQ(t.Count(Space::Mmio), t.board.Mmio().Trace().size());
  EXPECT_GE(t.Count(Space::Msr), 8u);
  uint64_t last = 0;
  for (const sim::BootLogEntry& e : t.board.Log().Entries()) {
    EXPECT_GE(e.time, last);
    last = e.time;
  }
}

// What the devices of the board's other boots make of their accesses.
TEST(BootTrace, DevicesSayWhatAnAccessMeans) {
  struct Case {
    const char* what;
    std::vector<std::string> images;
    std::vector<std::pair<std::string, std::string>> profile;
    bool request;  // a tuning request in "TORVELIX"
    const char* expected;
    std::vector<size_t> setupOnes = {};  // Setup bytes set to 1
  };
  const Case cases[] = {
      {"the tuning driver's reset",
       {"ApuTuneDxe"},
       {},
       true,
       "ApuTuneDxe|out8 0x0CF9 <- 0x0E|reset control|full reset"},
      {"the reset register read first",
       {"ApuTuneDxe"},
       {},
       true,
       "ApuTuneDxe|in8 0x0CF9 -> 0x00|reset control|soft reset chosen"},
      {"the AHCI ready-to-boot SMI",
       {"DrivePasswordDxe"},
       {},
       false,
       "DrivePasswordDxe|out8 0x00B2 <- 0xD4|SMI command ports|SMI 0xD4, data 0x01"},
      {"the soft off that P asks for at the prompt",
       {"HwmGuardDxe"},
       {{"cmos", "0x64:0x44"}, {"keys", "1s:p"}},
       false,
       "HwmGuardDxe|out16 0x0804 <- 0x3400|PM1 control|sleep type 5, SLP_EN"},
      {"the PM registers' memory window",
       {"HwmGuardDxe"},
       {{"cmos", "0x64:0x44"}, {"keys", "1s:o"}},
       false,
       "HwmGuardDxe|rd8 0xFED803BE -> 0x00|FCH PM registers (memory window)|PM register 0xBE"},
      {"the variant marker behind the PM block's own index",
       {"SbRevisionDxe"},
       {{"smbus-revision", "0x15"}, {"pm-variant-marker", "0x23"}},
       false,
       "SbRevisionDxe|in8 0x0CD7 -> 0x23|FCH PM registers|indirect register 0x1E",
       {facts::kSataMode, facts::kSbOpt292}},
  };
  for (const Case& c : cases) {
    sim::BoardProfile profile = sim::BoardProfile::Default();
    std::string error;
    for (const auto& [key, value] : c.profile) EXPECT_TRUE(profile.Set(key, value, &error)) << error;
    TracedBoard t(profile);
    t.board.SetSetupByte(facts::kHwmGuardEnable, 1);
    t.board.SetSetupByte(facts::kHwmGuardTimeout, 1);
    for (size_t offset : c.setupOnes) t.board.SetSetupByte(offset, 1);
    if (c.request) t.board.Variables().Put(u"TORVELIX", facts::kSetupGuid, facts::kPersistent, {0x01, 0x03});
    t.Boot(c.images);
    EXPECT_NE(t.Find({c.expected}), npos) << c.what;
  }
}

// The I/O APIC's register names, at the edges of the redirection table.
TEST(BootTrace, IoApicRegistersByName) {
  TracedBoard t;
  t.Boot({});
  const std::pair<uint8_t, const char*> cases[] = {
      {0x00, "ID"},
      {0x02, "arbitration"},
      {0x0F, "register 0x0F"},
      {0x10, "redirection 0 low"},
      {0x11, "redirection 0 high"},
      {0x3E, "redirection 23 low"},
      {0x3F, "redirection 23 high"},
      {0x40, "register 0x40"},
  };
  for (const auto& [index, name] : cases) {
    t.board.RunInBoot([&] {
      t.board.Mmio().Write(facts::kIoApicSelect, 1, index);
      t.board.Mmio().Read(facts::kIoApicData, 4);
    });
    const auto entries = t.Entries();
    ASSERT_GE(entries.size(), 2u);
    char select[16];
    std::snprintf(select, sizeof select, "0x%02X", index);
    EXPECT_EQ(entries[entries.size() - 2],
              std::string("|wr8 0xFEC00000 <- ") + select + "|I/O APIC|select " + select + " (" + name + ")");
    EXPECT_EQ(entries.back().substr(entries.back().rfind('|') + 1), std::string("data: ") + name);
  }
}

TEST(BootTrace, AnAccessBelongsToTheImageWhoseCodeMadeIt) {
  // The board's own code calls SbPlatformDxe's 8259 protocol: no image runs,
  // but the accesses are that image's code.
  TracedBoard t;
  t.Boot({"SbPlatformDxe"});
  const sim::ProtocolEntry* entry = t.board.Core().Handles().FindFirst(facts::kLegacy8259Guid);
  ASSERT_NE(entry, nullptr);
  auto* pic = static_cast<EFI_LEGACY_8259_PROTOCOL*>(entry->interface);
  const size_t before = t.board.Log().Entries().size();
  // The legacy mask is kept for legacy mode; the protected one is programmed.
  t.board.RunInBoot([&] {
    EXPECT_STREQ(t.board.Record().RunningImage(), "");
    UINT16 mask = 0xFFFF, edge = 0, protectedMask = 0xFFF0, protectedEdge = 0;
    EXPECT_EQ(pic->SetMask(pic, &mask, &edge, &protectedMask, &protectedEdge), EFI_SUCCESS);
  });
  const auto entries = t.Entries();
  ASSERT_GT(entries.size(), before);
  for (size_t i = before; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].rfind("SbPlatformDxe|", 0), 0u) << entries[i];
  }
  EXPECT_NE(t.Find({"SbPlatformDxe|out8 0x0021 <- 0xF0|8259 pair|master: OCW1 mask 0xF0"}, before), npos);
  // Where no image's code calls, the board's own accesses have no image.
  t.board.RunInBoot([&] { t.board.Ports().Out(0x80, 1, 0x12); });
  EXPECT_EQ(t.Entries().back(), "|out8 0x0080 <- 0x12|POST code port|POST code 0x12");
  // A word at the SMI command port carries the data byte in its high half.
  t.board.RunInBoot([&] { t.board.Ports().Out(0xB2, 2, 0x0112); });
  EXPECT_NE(t.Find({"|out16 0x00B2 <- 0x0112|SMI command ports|SMI 0x12, data 0x01"}), npos);
  // The reset kind alone starts nothing.
  t.board.RunInBoot([&] { t.board.Ports().Out(0xCF9, 1, 0x08); });
  EXPECT_EQ(t.Entries().back(), "|out8 0x0CF9 <- 0x08|reset control|full reset chosen");
}

TEST(BootTrace, NothingIsRecordedUnlessAskedAndTheLinesAreTheSame) {
  const std::vector<std::string> images = {"SbPlatformDxe", "CaseOpenDxe"};
  TracedBoard quiet(sim::BoardProfile::Default(), false);
  quiet.Boot(images);
  TracedBoard traced;
  traced.Boot(images);
  EXPECT_TRUE(quiet.board.Log().Accesses().empty());
  EXPECT_EQ(quiet.board.Log().Entries().size(), quiet.board.Log().Lines().size());
  EXPECT_FALSE(traced.board.Log().Accesses().empty());
  // (SB_USB_POINT holds an address of this process, different each run.)
  auto lines = [](const sim::BootLog& log) {
    std::vector<std::string> out = log.Lines();
    std::erase_if(out, [](const std::string& l) { return l.find("SB_USB_POINT") != std::string::npos; });
    return out;
  };
  EXPECT_EQ(lines(quiet.board.Log()), lines(traced.board.Log()));
}

// The warning prompt holds the boot 5 s of board time: its lines say when, and
// the timeline puts the time in HwmGuardDxe's notification, as a prompt wait.
TEST(BootTimeline, LinesCarryTheBoardTimeAndSpansShowWhoHeldTheBoot) {
  sim::BoardProfile profile = boardtest::ProfileWith({{"cmos", "0x64:0x44"}, {"keys", "3s:x,2s:o"}});
  TracedBoard t(profile, false);
  t.board.SetSetupByte(facts::kHwmGuardEnable, 1);
  t.board.SetSetupByte(facts::kHwmGuardTimeout, 5);
  t.Boot({"CaseOpenDxe", "HwmGuardDxe"});

  const sim::BootLog& log = t.board.Log();
  auto timeOf = [&](const std::string& fragment) -> int64_t {
    for (const sim::BootLogEntry& e : log.Entries()) {
      if (e.kind == Kind::Line && log.Lines()[e.index].find(fragment) != std::string::npos) return int64_t(e.time);
    }
    return -1;
  };
  EXPECT_EQ(timeOf("start CaseOpenDxe"), 0);
  const int64_t trigger = timeOf("prompt trigger installed");
  const int64_t goesOn = timeOf("boot goes on after the prompt held it");
  ASSERT_GE(trigger, 0);
  ASSERT_GT(goesOn, trigger);
  EXPECT_GE(goesOn - trigger, 5'000'000'000);
  EXPECT_LT(goesOn - trigger, 5'100'000'000);

  const auto& spans = t.board.Record().Spans();
  auto spanOf = [&](const std::string& image, sim::Recorder::SpanKind kind) -> const sim::Recorder::Span* {
    for (const auto& s : spans) {
      if (s.image == image && s.kind == kind) return &s;
    }
    return nullptr;
  };
  const auto* caseOpen = spanOf("CaseOpenDxe", sim::Recorder::SpanKind::Entry);
  const auto* guardEntry = spanOf("HwmGuardDxe", sim::Recorder::SpanKind::Entry);
  const auto* prompt = spanOf("HwmGuardDxe", sim::Recorder::SpanKind::Notify);
  ASSERT_NE(caseOpen, nullptr);
  ASSERT_NE(guardEntry, nullptr);
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(caseOpen->returned);
  EXPECT_EQ(caseOpen->what, "entry");
  EXPECT_EQ(prompt->what, "HwmPromptTrigger");
  EXPECT_EQ(uint64_t(trigger), prompt->start);
  EXPECT_GE(prompt->end - prompt->start, 5'000'000'000u);
  EXPECT_EQ(prompt->own, prompt->end - prompt->start) << "nothing nested in the prompt";
  EXPECT_LT(guardEntry->end - guardEntry->start, 1'000'000u);
  // The key polls make one prompt wait inside the notification.
  const auto& waits = t.board.Record().Waits();
  const auto wait =
      std::find_if(waits.begin(), waits.end(), [](const auto& w) { return w.kind == sim::Recorder::WaitKind::Prompt; });
  ASSERT_NE(wait, waits.end());
  EXPECT_STREQ(wait->image, "HwmGuardDxe");
  EXPECT_GE(wait->start, prompt->start);
  EXPECT_LE(wait->start + wait->length, prompt->end);
  EXPECT_GE(wait->length, 4'900'000'000u);
}

}  // namespace

namespace {

// A boot that ends inside a notification (the prompt's time limit powers the
// board off) leaves its span closed at that time, marked as not returned.
TEST(BootTimeline, ASpanTheBootEndedInDidNotReturn) {
  TracedBoard t(boardtest::ProfileWith({{"cmos", "0x64:0x44"}, {"rtc-time", "2026-05-04T23:59:30"}}), false);
  t.board.SetSetupByte(facts::kHwmGuardEnable, 1);
  t.board.SetSetupByte(facts::kHwmGuardTimeout, 1);
  EXPECT_EQ(t.Boot({"HwmGuardDxe"}).end, sim::BootEnd::PowerOff);
  const auto& spans = t.board.Record().Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_TRUE(spans[0].returned);
  EXPECT_EQ(spans[1].kind, sim::Recorder::SpanKind::Notify);
  EXPECT_FALSE(spans[1].returned);
  EXPECT_GE(spans[1].end - spans[1].start, 60'000'000'000u);
  EXPECT_EQ(spans[1].end, t.board.Nanoseconds());
  EXPECT_STREQ(t.board.Record().RunningImage(), "");
}

// The recorder on a clock of the test's own.
TEST(BootTimeline, OwnTimeLeavesOutNestedSpansAndNearWaitsJoin) {
  sim::BootLog log;
  uint64_t clock = 0;
  sim::Recorder recorder(log, clock);
  recorder.ImageLoaded("A", 0x1000, 0x2000);
  recorder.ImageLoaded("B", 0x2000, 0x3000);
  // Code ranges end before their end address.
  EXPECT_STREQ(recorder.ImageAt(reinterpret_cast<const void*>(0x0FFF)), nullptr);
  EXPECT_STREQ(recorder.ImageAt(reinterpret_cast<const void*>(0x1000)), "A");
  EXPECT_STREQ(recorder.ImageAt(reinterpret_cast<const void*>(0x1FFF)), "A");
  EXPECT_STREQ(recorder.ImageAt(reinterpret_cast<const void*>(0x2000)), "B");
  EXPECT_STREQ(recorder.ImageAt(reinterpret_cast<const void*>(0x3000)), nullptr);
  {
    sim::Recorder::Scope a(recorder, recorder.Intern("A"), sim::Recorder::SpanKind::Entry, "entry");
    clock += 100;
    recorder.Log("inside A");
    {
      sim::Recorder::Scope b(recorder, recorder.Intern("B"), sim::Recorder::SpanKind::Notify, "event");
      clock += 1000;
      recorder.Log("inside B");
      // Waits 10 ms apart stay two; closer, they are one.
      recorder.Waited(sim::Recorder::WaitKind::Stall, clock, 5);
      recorder.Waited(sim::Recorder::WaitKind::Stall, clock + 5 + 10'000'000, 5);
      recorder.Waited(sim::Recorder::WaitKind::Stall, clock + 20'000'010 - 1, 1);
    }
    clock += 10;
    recorder.Log("back in A");
  }
  recorder.Log("board");
  // An access is the calling code's image; inside a span the board opened
  // meanwhile (a timer that a clock access ran), that span's.
  recorder.SetTracing(true);
  {
    sim::Recorder::FromCode from(recorder, reinterpret_cast<const void*>(0x1800));
    recorder.Access({sim::TracedAccess::Space::Port, true, 1, 0x70, 0x80, "clock", {}});
    sim::Recorder::Scope b(recorder, recorder.Intern("B"), sim::Recorder::SpanKind::Notify, "timer");
    recorder.Access({sim::TracedAccess::Space::Port, true, 1, 0x80, 0x01, "POST code port", {}});
  }
  recorder.Access({sim::TracedAccess::Space::Port, true, 1, 0x80, 0x02, "POST code port", {}});
  ASSERT_EQ(log.Accesses().size(), 3u);
  std::vector<std::string> accessImages;
  for (const sim::BootLogEntry& e : log.Entries()) {
    if (e.kind == sim::BootLogEntry::Kind::Access) accessImages.push_back(e.image);
  }
  EXPECT_EQ(accessImages, (std::vector<std::string>{"A", "B", ""}));
  const auto& spans = recorder.Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_STREQ(spans[0].image, "A");
  EXPECT_EQ(spans[0].end - spans[0].start, 1110u);
  EXPECT_EQ(spans[0].own, 110u);
  EXPECT_EQ(spans[1].own, 1000u);
  EXPECT_EQ(spans[1].depth, 1u);
  EXPECT_TRUE(spans[0].returned);
  const auto& waits = recorder.Waits();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[1].start, 1100u + 5 + 10'000'000);
  EXPECT_EQ(waits[1].length, 10'000'005u);
  EXPECT_STREQ(waits[0].image, "B");
  // Lines carry the time and the image running when they were made.
  std::vector<std::pair<uint64_t, std::string>> lines;
  for (const sim::BootLogEntry& e : log.Entries()) {
    if (e.kind == sim::BootLogEntry::Kind::Line) lines.emplace_back(e.time, e.image);
  }
  EXPECT_EQ(lines, (std::vector<std::pair<uint64_t, std::string>>{{100, "A"}, {1100, "B"}, {1110, "A"}, {1110, ""}}));
}

}  // namespace
