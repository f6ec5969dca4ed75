// SbPlatformDxe's range comparisons at their edges: the flash window from the smallest ROM range start to the
// largest, up to the 4 GB boundary and never past it; GUID HOBs that end where their data would begin.
#include <gtest/gtest.h>

#include <Guid/IoApicIdHob.h>
#include <Guid/XhciSubsystemIdHob.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using boardtest::BoardHarness;
using boardtest::ProfileWith;

constexpr uint64_t kFourGigabytes = 0x100000000ull;
constexpr uint32_t kMmioType = 3;
constexpr uint64_t kRuntimeUc = 0x8000000000000001ull;

// The ROM range start register at its largest (the window is the last 64 KB below 4 GB), at the start of the upper
// half, and one below it: the window always ends exactly at 4 GB, and only it is claimed there.
TEST(RangeEdges, TheFlashWindowRunsFromTheRomRangeStartToFourGigabytes) {
  struct Case {
    const char* romStart;
    uint64_t base;
  };
  for (const Case& c : {Case{"0xFFFF", 0xFFFF0000}, Case{"0x8000", 0x80000000}, Case{"0x7FFF", 0x7FFF0000}}) {
    BoardHarness t(ProfileWith({{"rom-range-start", c.romStart}}));
    t.Boot({"SbPlatformDxe"});
    const uint64_t length = kFourGigabytes - c.base;
    char range[64];
    std::snprintf(range, sizeof range, "MemoryMappedIo 0x%llX+0x%llX", static_cast<unsigned long long>(c.base),
                  static_cast<unsigned long long>(length));
    EXPECT_NE(t.LogLine(std::string("GCD AddMemorySpace ") + range + ": EFI_SUCCESS"), std::string::npos)
        << c.romStart << "\n"
        << t.board.Log().Text();
    EXPECT_NE(t.LogLine(std::string("GCD AllocateMemorySpace ") + range), std::string::npos) << c.romStart;
    const sim::GcdMap& map = t.board.Core().Dxe().Memory();
    const sim::GcdEntry* window = map.Find(c.base);
    ASSERT_NE(window, nullptr) << c.romStart;
    EXPECT_EQ(window->base, c.base) << c.romStart;
    EXPECT_EQ(window->type, kMmioType) << c.romStart;
    EXPECT_NE(window->image, nullptr) << c.romStart << ": claimed";
    EXPECT_EQ(window->attributes, kRuntimeUc) << c.romStart;
    const sim::GcdEntry* last = map.Find(kFourGigabytes - 1);
    ASSERT_NE(last, nullptr) << c.romStart;
    EXPECT_EQ(last->image, window->image) << c.romStart << ": up to the last byte below 4 GB";
    const sim::GcdEntry* below = map.Find(c.base - 1);
    EXPECT_TRUE(below == nullptr || below->image == nullptr) << c.romStart << ": nothing below the window";
    const sim::GcdEntry* above = map.Find(kFourGigabytes);
    EXPECT_TRUE(above == nullptr || above->type == 0) << c.romStart << ": nothing at 4 GB or above";
  }
}

// A GUID HOB of exactly its 24-byte header carries no data: its "value" would be the next HOB's bytes. One with a
// byte of data has one. The I/O APIC ID: programmed only from a HOB with its byte; the XHCI subsystem value: taken
// only from a HOB with its dword.
TEST(RangeEdges, AGuidHobThatEndsWhereItsDataWouldStartHasNone) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool ioApicProgrammed;
  };
  for (const Case& c : {Case{"no data", {}, false}, Case{"one byte", {3}, true}}) {
    sim::BoardProfile profile = ProfileWith({{"ioapic-hob", "absent"}, {"xhci-hob", "absent"}});
    profile.hobs.push_back({kIoApicIdHobGuid, c.data});
    BoardHarness t(profile);
    t.Boot({"SbPlatformDxe"});
    const auto writes = t.MmioWrites({facts::kIoApicSelect, facts::kIoApicData});
    EXPECT_EQ(!writes.empty(), c.ioApicProgrammed) << c.what;
  }
  // The XHCI value needs four bytes after the header; with none, the controller's own device ID is used.
  for (const bool withData : {false, true}) {
    sim::BoardProfile profile = ProfileWith({{"xhci-hob", "absent"}});
    profile.hobs.push_back(
        {XHCI_SUBSYSTEM_ID_HOB_GUID, withData ? std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12} : std::vector<uint8_t>{}});
    BoardHarness t(profile);
    t.Boot({"SbPlatformDxe"});
    uint64_t subsystem = 0;
    for (const sim::PciAccess& a : t.board.Pci().Trace()) {
      if (a.kind == sim::PciAccess::Kind::Write && a.address == (facts::kXhci0 | 0x2C)) subsystem = a.value;
    }
    EXPECT_EQ(subsystem >> 16, withData ? 0x1234u : 0x7814u) << (withData ? "a dword" : "no data");
  }
}

}  // namespace
