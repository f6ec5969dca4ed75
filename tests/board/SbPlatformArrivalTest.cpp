// SbPlatformDxe's work on the first PCI device arrival, as the PCI bus driver
// publishes the board's devices after the drivers ran: the SATA blob placed at
// 0x30000 from the firmware volume, the halt when it cannot be, the southbridge
// revision probe and the SATA image fix-up, and that the work is done once.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/Faults.h"
#include "core/Guid.h"
#include "modules/FirmwareVolume.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using boardtest::BoardHarness;
using boardtest::ProfileWith;

// PI boot-script opcode and memory type.
constexpr uint16_t kPciReadWrite = 5;
constexpr uint32_t kReservedMemoryType = 0;
// The embedded-image lookup for the SATA controller.
constexpr uint32_t kImageSelector = 0x20;
constexpr uint16_t kImageVendor = 0x1022;
constexpr uint16_t kImageDeviceVariant2 = 0x8804;
constexpr uint16_t kImageDeviceOther = 0x8803;
constexpr uint8_t kPmMarkerEnable = 0xC8;

std::string File(const char* guid, const std::string& source) { return std::string(guid) + ":" + source; }

// Bytes counting up from 0, wrapping at 256: the content of the board's blobs.
bool BlobAtFixedAddress(size_t size) {
  const auto* at = reinterpret_cast<const uint8_t*>(facts::kSataBlobAddress);
  for (size_t i = 0; i < size; ++i) {
    if (at[i] != uint8_t(i)) return false;
  }
  return true;
}

size_t XhciWrites(sim::Board& board) {
  size_t n = 0;
  for (const sim::PciAccess& a : board.Pci().Trace()) {
    if (a.kind == sim::PciAccess::Kind::Write && (a.address & 0xFFFF0000u) == 0x00100000u) ++n;
  }
  return n;
}

bool Recorded(sim::Board& board, uint32_t address, uint16_t opcode) {
  for (const sim::BootScriptEntry& e : board.BootScript().Entries()) {
    if (e.address == address && e.opcode == opcode) return true;
  }
  return false;
}

// A board whose Setup asks for the given SATA mode and blob.
struct ArrivalBoard : BoardHarness {
  explicit ArrivalBoard(std::initializer_list<std::pair<std::string, std::string>> profile, uint8_t sataMode = 1,
                        uint8_t blobSelect = 0)
      : BoardHarness(ProfileWith(profile)) {
    board.SetSetupByte(facts::kSataMode, sataMode);
    board.SetSetupByte(facts::kSataBlobSelect, blobSelect);
  }
  const sim::FixedPages* Blob() {
    const auto& fixed = board.Core().FixedAllocations();
    auto it = fixed.find(facts::kSataBlobAddress);
    return it == fixed.end() ? nullptr : &it->second;
  }
};

TEST(SbPlatformArrival, OnlySataModeOneLoadsTheBlobAndWatchesForTheImage) {
  for (const uint8_t mode : {0, 1, 2}) {
    ArrivalBoard t({{"smbus-revision", "0x15"}}, mode);
    const sim::BootResult result = t.Boot({"SbPlatformDxe"});
    EXPECT_EQ(result.end, sim::BootEnd::Completed) << int(mode);
    EXPECT_EQ(t.Blob() != nullptr, mode == 1) << int(mode);
    EXPECT_EQ(t.board.EmbeddedImages().Lookups().size(), mode == 1 ? 1u : 0u) << int(mode);
    // The rest of the work runs in every mode.
    EXPECT_GT(XhciWrites(t.board), 0u) << int(mode);
    EXPECT_TRUE(Recorded(t.board, facts::kNbMmioPairs | 0x80, 4)) << int(mode);
    EXPECT_TRUE(Recorded(t.board, facts::kDevice14Function4Command, kPciReadWrite)) << int(mode);
  }
}

// One byte of the command register named by 0x00A40004: bit 0 set, nothing
// cleared, recorded as an 8-bit read-write entry.
TEST(SbPlatformArrival, IoDecodeBitIsSetInOneSavedByte) {
  ArrivalBoard t({}, 0);
  ASSERT_EQ(t.Boot({"SbPlatformDxe"}).end, sim::BootEnd::Completed);
  std::vector<sim::BootScriptEntry> entries;
  for (const sim::BootScriptEntry& e : t.board.BootScript().Entries()) {
    if (e.address == facts::kDevice14Function4Command) entries.push_back(e);
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].opcode, kPciReadWrite);
  EXPECT_EQ(entries[0].width, facts::kBootScriptWidth8);
  EXPECT_EQ(entries[0].data, 0x01u);
  EXPECT_EQ(entries[0].mask, 0xFFu) << "no bit cleared";
}

// The probe sets bit 5 of power-management register 0xC8 and keeps the rest, and
// selects index 0x1E of the second block through 0xD8.
TEST(SbPlatformArrival, RevisionProbeSetsOneBitAndSelectsTheMarker) {
  struct Case {
    uint8_t before;
    uint8_t after;
  };
  for (const Case& c : {Case{0xDF, 0xFF}, Case{0x00, 0x20}}) {
    ArrivalBoard t({{"smbus-revision", "0x15"}, {"pm-variant-marker", "0x23"}});
    t.board.PmRegisters().Define(kPmMarkerEnable, c.before);
    ASSERT_EQ(t.Boot({"SbPlatformDxe"}).end, sim::BootEnd::Completed);
    EXPECT_EQ(t.board.PmRegisters().Register(kPmMarkerEnable), c.after) << int(c.before);
    EXPECT_EQ(t.board.PmRegisters().Register(0xD8), 0x1E) << int(c.before);
  }
}

TEST(SbPlatformArrival, SetupChoosesTheBlobFile) {
  struct Case {
    uint8_t select;
    size_t size;  // of the file's raw section on the default board
  };
  for (const Case& c : {Case{0, 10000}, Case{5, 8192}, Case{1, 8192}}) {
    ArrivalBoard t({}, 1, c.select);
    ASSERT_EQ(t.Boot({"SbPlatformDxe"}).end, sim::BootEnd::Completed) << int(c.select);
    ASSERT_NE(t.Blob(), nullptr);
    EXPECT_EQ(t.Blob()->type, kReservedMemoryType);
    EXPECT_EQ(t.Blob()->pages, 3u) << int(c.select);
    EXPECT_TRUE(BlobAtFixedAddress(c.size)) << int(c.select);
    const char* wanted = c.select != 0 ? facts::kSataBlobSelectedFile : facts::kSataBlobDefaultFile;
    EXPECT_NE(t.LogLine(std::string("FV ReadSection ") + wanted), std::string::npos) << t.board.Log().Text();
  }
}

// Always one page more than the whole pages of the blob.
TEST(SbPlatformArrival, BlobPagesAtThePageEdges) {
  struct Case {
    size_t size;
    uint64_t pages;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {4095, 1}, {4096, 2}, {4097, 2}, {8191, 2}, {8192, 3}, {10000, 3}, {12288, 4}};
  for (const Case& c : cases) {
    ArrivalBoard t({{"fv-file", File(facts::kSataBlobDefaultFile, "bytes=" + std::to_string(c.size))}});
    ASSERT_EQ(t.Boot({"SbPlatformDxe"}).end, sim::BootEnd::Completed) << c.size;
    ASSERT_NE(t.Blob(), nullptr) << c.size;
    EXPECT_EQ(t.Blob()->pages, c.pages) << c.size;
    EXPECT_TRUE(BlobAtFixedAddress(c.size)) << c.size;
  }
}

TEST(SbPlatformArrival, ABlobThatCannotBePlacedHaltsTheBoot) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> profile;
    bool pagesTaken;
  };
  const Case cases[] = {
      {"file missing", {{"fv-file", File(facts::kSataBlobDefaultFile, "absent")}}, false},
      {"no raw section", {}, false},
      {"pages at 0x30000 taken", {}, true},
  };
  for (const Case& c : cases) {
    sim::BoardProfile profile = sim::BoardProfile::Default();
    for (const auto& [key, value] : c.profile) {
      std::string error;
      ASSERT_TRUE(profile.Set(key, value, &error)) << error;
    }
    if (std::string(c.what) == "no raw section") {
      // The file is there, with a user-interface section only.
      const EFI_GUID name = *sim::ParseGuid(facts::kSataBlobDefaultFile);
      std::erase_if(profile.firmwareFiles, [&](const sim::FirmwareFile& f) { return sim::SameGuid(f.name, name); });
      profile.firmwareFiles.push_back({name, 0x02, {{0x15, {'S', 0, 0, 0}}}});
    }
    BoardHarness t(profile);
    t.board.SetSetupByte(facts::kSataMode, 1);
    t.board.BeginBoot();
    if (c.pagesTaken) {
      EFI_PHYSICAL_ADDRESS at = facts::kSataBlobAddress + 0x1000;
      ASSERT_EQ(t.board.Core().AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
    }
    ASSERT_EQ(t.board.RunImage("SbPlatformDxe").status, EFI_SUCCESS) << c.what;
    t.board.PublishPciDevices();
    const sim::BootResult result = t.board.EndBoot();
    EXPECT_EQ(result.end, sim::BootEnd::Halted) << c.what;
    EXPECT_NE(result.reason.find("0x0006800E"), std::string::npos) << c.what << ": " << result.reason;
    const auto& reports = t.board.StatusCodes().Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().type, EFI_PROGRESS_CODE) << c.what;
    EXPECT_EQ(reports.back().value, facts::kSataBlobHaltProgress) << c.what;
    // The XHCI IDs and the MMIO routing came before the blob; nothing after it ran.
    EXPECT_GT(XhciWrites(t.board), 0u) << c.what;
    EXPECT_TRUE(Recorded(t.board, facts::kNbMmioPairs | 0x80, 4)) << c.what;
    EXPECT_FALSE(Recorded(t.board, facts::kDevice14Function4Command, kPciReadWrite)) << c.what;
  }
}

// The revision probe runs whatever the SATA mode: on a newer southbridge it sets
// the marker enable bit and selects the marker; an older one is not touched.
TEST(SbPlatformArrival, TheRevisionProbeRunsInEverySataMode) {
  for (const uint8_t mode : {0, 1, 2}) {
    for (const char* revision : {"0x14", "0x15"}) {
      ArrivalBoard t({{"smbus-revision", revision}}, mode);
      t.board.PmRegisters().Define(facts::kPmMarkerEnable, 0x00);
      t.board.PmRegisters().Define(facts::kPmMarkerSelect, 0x00);
      ASSERT_EQ(t.Boot({"SbPlatformDxe"}).end, sim::BootEnd::Completed) << int(mode) << " " << revision;
      const bool newer = std::string(revision) == "0x15";
      EXPECT_EQ(t.board.PmRegisters().Register(facts::kPmMarkerEnable), newer ? facts::kPmMarkerEnableBit : 0)
          << "mode " << int(mode) << ", revision " << revision;
      EXPECT_EQ(t.board.PmRegisters().Register(facts::kPmMarkerSelect), newer ? facts::kPmMarkerSelectValue : 0)
          << "mode " << int(mode) << ", revision " << revision;
    }
  }
}

// The volume is asked whether it holds the file, with no buffer, and then for the
// file's raw section: the whole file is never read.
TEST(SbPlatformArrival, TheVolumeIsAskedForTheFilesPresenceThenItsSection) {
  for (const uint8_t select : {0, 5}) {
    ArrivalBoard t({}, 1, select);
    ASSERT_EQ(t.Boot({"SbPlatformDxe"}).end, sim::BootEnd::Completed) << int(select);
    const std::string file = select != 0 ? facts::kSataBlobSelectedFile : facts::kSataBlobDefaultFile;
    std::vector<std::string> reads;
    for (const std::string& line : t.board.Log().Lines()) {
      const size_t at = line.find("FV ");
      if (at != std::string::npos) reads.push_back(line.substr(at, line.find(':', at) - at));
    }
    EXPECT_EQ(reads,
              (std::vector<std::string>{"FV ReadFile (size) " + file, "FV ReadSection " + file + " type 0x19 #0"}))
        << int(select);
  }
}

// A volume whose protocol cannot be had ends the search with that failure, and
// the boot halts for the blob, even when a later volume holds the file.
TEST(SbPlatformArrival, AVolumeThatCannotBeOpenedEndsTheSearch) {
  for (const bool fails : {false, true}) {
    sim::FirmwareVolume second;
    ArrivalBoard t({});
    const EFI_GUID file = *sim::ParseGuid(facts::kSataBlobDefaultFile);
    ASSERT_NE(t.board.Volume().FindFile(file), nullptr);
    second.AddFile(*t.board.Volume().FindFile(file));
    size_t secondReads = 0;
    second.onRead = [&](const sim::FirmwareVolumeRead&) { ++secondReads; };
    t.Start("SbPlatformDxe");
    t.board.RunInBoot([&] { second.Install(t.board.Core()); });
    if (fails) {
      sim::Faults& faults = t.board.InjectedFaults();
      faults.FailNth("HandleProtocol", faults.Calls("HandleProtocol") + 1, EFI_DEVICE_ERROR);
    }
    t.board.PublishPciDevices();
    const sim::BootResult result = t.board.EndBoot();
    EXPECT_EQ(result.end, fails ? sim::BootEnd::Halted : sim::BootEnd::Completed) << fails;
    EXPECT_EQ(t.Blob() != nullptr, !fails) << fails;
    EXPECT_EQ(secondReads, 0u) << fails << ": the board's own volume comes first";
    if (fails) {
      EXPECT_EQ(t.board.StatusCodes().Reports().back().value, facts::kSataBlobHaltProgress);
      EXPECT_EQ(t.LogLine("FV ReadFile"), std::string::npos) << "no volume was asked";
    }
  }
}

TEST(SbPlatformArrival, TheRevisionClassChoosesTheImageToFixUp) {
  struct Case {
    const char* revision;
    const char* marker;
    std::vector<uint16_t> lookups;
    bool markerEnabled;
  };
  const Case cases[] = {
      {"0x14", "0x23", {}, false},
      {"0x15", "0x00", {kImageDeviceOther}, true},
      {"0x15", "0x23", {kImageDeviceVariant2}, true},
      {"0x16", "0x41", {kImageDeviceOther}, true},
  };
  for (const Case& c : cases) {
    ArrivalBoard t({{"smbus-revision", c.revision}, {"pm-variant-marker", c.marker}, {"sata-device-id", "0x7804"}});
    ASSERT_EQ(t.Boot({"SbPlatformDxe"}).end, sim::BootEnd::Completed);
    std::vector<uint16_t> lookups;
    for (const auto& l : t.board.EmbeddedImages().Lookups()) {
      EXPECT_EQ(l.selector, kImageSelector);
      EXPECT_EQ(l.vendorId, kImageVendor);
      lookups.push_back(l.deviceId);
    }
    EXPECT_EQ(lookups, c.lookups) << c.revision << "/" << c.marker;
    for (uint16_t device : c.lookups) {
      EXPECT_EQ(t.board.EmbeddedImages().DeviceIdField(kImageSelector, kImageVendor, device), 0x7804)
          << "the image names the SATA controller's own device ID";
    }
    EXPECT_EQ((t.board.PmRegisters().Register(kPmMarkerEnable) & 0x20) != 0, c.markerEnabled) << c.revision;
  }
}

TEST(SbPlatformArrival, AnImageModuleArrivingLaterIsFixedUpThen) {
  ArrivalBoard t({{"smbus-revision", "0x15"}, {"embedded-image", "0"}, {"sata-device-id", "0x7805"}});
  t.Start("SbPlatformDxe");
  t.board.PublishPciDevices();
  EXPECT_TRUE(t.board.EmbeddedImages().Lookups().empty());
  t.board.RunInBoot([&] { t.board.EmbeddedImages().Install(t.board.Core()); });
  EXPECT_EQ(t.board.EmbeddedImages().DeviceIdField(kImageSelector, kImageVendor, kImageDeviceOther), 0x7805);
  // The event stays: every later installation repeats the fix-up.
  t.board.RunInBoot([&] { t.board.EmbeddedImages().Install(t.board.Core()); });
  EXPECT_EQ(t.board.EmbeddedImages().Lookups().size(), 1u) << "lookups since the last installation";
  EXPECT_EQ(t.board.EndBoot().end, sim::BootEnd::Completed);
}

TEST(SbPlatformArrival, TheWorkIsDoneOnceWhateverArrivesLater) {
  ArrivalBoard t({{"smbus-revision", "0x15"}});
  t.Start("SbPlatformDxe");
  t.board.PublishPciDevices();
  const size_t writes = XhciWrites(t.board);
  const size_t entries = t.board.BootScript().Entries().size();
  ASSERT_GT(writes, 0u);
  ASSERT_NE(t.Blob(), nullptr);
  t.board.PublishPciDevices();  // a second bus, a second set of arrivals
  EXPECT_EQ(XhciWrites(t.board), writes);
  EXPECT_EQ(t.board.BootScript().Entries().size(), entries);
  EXPECT_EQ(t.board.EmbeddedImages().Lookups().size(), 1u);
  EXPECT_EQ(t.board.EndBoot().end, sim::BootEnd::Completed);
}

TEST(SbPlatformArrival, NothingHappensUntilTheFirstDeviceArrives) {
  ArrivalBoard t({{"smbus-revision", "0x15"}});
  t.Start("SbPlatformDxe");
  EXPECT_EQ(XhciWrites(t.board), 0u);
  EXPECT_EQ(t.Blob(), nullptr);
  EXPECT_FALSE(Recorded(t.board, facts::kDevice14Function4Command, kPciReadWrite));
  t.board.EndBoot();
}

}  // namespace

// --- The northbridge's MMIO routing at the edges of the southbridge window --------------------------------------

namespace {

constexpr uint16_t kPciWrite = 4;

// A pair of the routing in 64 KB units, as the registers hold it (bits 31-8), with the base's enables.
struct Pair {
  uint16_t base, limit;
  uint8_t enables;
  bool operator==(const Pair&) const = default;
};

// What the arrival work left in pairs 0, 1 and 2 (nothing: not written), from the PCI writes and, the same, from
// the boot script. Every pair it writes or scripts has its base at or below its limit.
struct Routing {
  std::optional<Pair> pair[3];
  bool operator==(const Routing&) const = default;
};

void PrintTo(const Routing& r, std::ostream* os) {
  for (int i = 0; i < 3; ++i) {
    *os << " pair" << i << ":";
    if (r.pair[i]) {
      *os << std::hex << "[0x" << r.pair[i]->base << ",0x" << r.pair[i]->limit << " en " << int(r.pair[i]->enables)
          << "]" << std::dec;
    } else {
      *os << "-";
    }
  }
}

Routing RoutingOf(const std::vector<std::pair<uint8_t, uint64_t>>& writes, const std::string& what) {
  Routing r;
  for (int i = 0; i < 3; ++i) {
    const uint8_t baseRegister = uint8_t(0x80 + 8 * i);
    std::optional<uint64_t> base, limit;
    for (const auto& [reg, value] : writes) {
      if (reg == baseRegister) base = value;
      if (reg == baseRegister + 4) limit = value;
    }
    EXPECT_EQ(base.has_value(), limit.has_value()) << what << ": pair " << i << " written whole";
    if (!base || !limit) continue;
    EXPECT_EQ(*base >> 24, 0u) << what << ": address bits 39-32 written as zero";
    EXPECT_EQ(*limit >> 24, 0u) << what;
    r.pair[i] = Pair{uint16_t(*base >> 8), uint16_t(*limit >> 8), uint8_t(*base & 0xFF)};
    EXPECT_LE(r.pair[i]->base, r.pair[i]->limit) << what << ": pair " << i << " has its base above its limit";
  }
  return r;
}

// Each pair 0 that starts or ends exactly at an edge of the window [lo, hi], one unit outside it or at it, and
// windows from 0, to the top and of one unit. Pair 1 routes the window non-posted; pair 2 is what a pair 0 spanning
// the window had above it.
TEST(SbPlatformArrival, MmioPairsAtTheWindowsEdges) {
  // Window inputs: the LPC register and the four MMIO words.
  const char* kDefault = "0xFEC1,0xFED8,0xFEC0,0xFED0,0xFED8";   // [0xFEC0, 0xFED8]
  const char* kFromZero = "0,0xFED8,0xFEC0,0xFED0,0xFED8";       // [0, 0xFED8]
  const char* kToTheTop = "0xFEC1,0xFFFF,0xFEC0,0xFED0,0xFED8";  // [0xFEC0, 0xFFFF]
  const char* kOneUnit = "0xFED0,0xFED0,0xFED0,0xFED0,0xFED0";   // [0xFED0, 0xFED0]
  struct Case {
    const char* what;
    const char* inputs;
    uint16_t b0, l0;
    Routing routing;
  };
  const Pair pair1{0xFEC0, 0xFED8, 3};  // the default window, routed
  const Case cases[] = {
      // Pair 0 ending one unit below the window, at its first unit, at its last, one unit above it.
      {"below, ending just below", kDefault, 0xC000, 0xFEBF, {{Pair{0xC000, 0xFEBF, 3}, pair1, {}}}},
      {"ending at the first unit", kDefault, 0xC000, 0xFEC0, {{Pair{0xC000, 0xFEBF, 3}, pair1, {}}}},
      {"ending at the last unit", kDefault, 0xC000, 0xFED8, {{Pair{0xC000, 0xFEBF, 3}, pair1, {}}}},
      {"ending just above", kDefault, 0xC000, 0xFED9, {{Pair{0xC000, 0xFEBF, 3}, pair1, Pair{0xFED9, 0xFED9, 3}}}},
      // Pair 0 starting one unit below the window: what stays below it is that one unit.
      {"one unit below", kDefault, 0xFEBF, 0xFEBF, {{Pair{0xFEBF, 0xFEBF, 3}, pair1, {}}}},
      {"from just below to the first unit", kDefault, 0xFEBF, 0xFEC0, {{Pair{0xFEBF, 0xFEBF, 3}, pair1, {}}}},
      {"from just below to the last unit", kDefault, 0xFEBF, 0xFED8, {{Pair{0xFEBF, 0xFEBF, 3}, pair1, {}}}},
      {"from just below to just above",
       kDefault,
       0xFEBF,
       0xFED9,
       {{Pair{0xFEBF, 0xFEBF, 3}, pair1, Pair{0xFED9, 0xFED9, 3}}}},
      // Pair 0 starting at the first unit: inside (switched off) unless it runs past the last.
      {"the first unit alone", kDefault, 0xFEC0, 0xFEC0, {{Pair{0xFEC0, 0xFEC0, 0}, pair1, {}}}},
      {"the window exactly", kDefault, 0xFEC0, 0xFED8, {{Pair{0xFEC0, 0xFED8, 0}, pair1, {}}}},
      {"from the first unit to just above", kDefault, 0xFEC0, 0xFED9, {{Pair{0xFED9, 0xFED9, 3}, pair1, {}}}},
      // Pair 0 starting at the last unit.
      {"the last unit alone", kDefault, 0xFED8, 0xFED8, {{Pair{0xFED8, 0xFED8, 0}, pair1, {}}}},
      {"from the last unit to just above", kDefault, 0xFED8, 0xFED9, {{Pair{0xFED9, 0xFED9, 3}, pair1, {}}}},
      {"from the last unit to the top", kDefault, 0xFED8, 0xFFFF, {{Pair{0xFED9, 0xFFFF, 3}, pair1, {}}}},
      // Pair 0 starting one unit above the window: kept as it is.
      {"starting just above", kDefault, 0xFED9, 0xFED9, {{Pair{0xFED9, 0xFED9, 3}, pair1, {}}}},
      // A window from 0: nothing lies below it (lo - 1 would wrap to the top).
      {"window from 0, pair 0 from 0", kFromZero, 0x0000, 0xFFFF, {{Pair{0xFED9, 0xFFFF, 3}, Pair{0, 0xFED8, 3}, {}}}},
      {"window from 0, pair 0 at 0 alone", kFromZero, 0x0000, 0x0000, {{Pair{0, 0, 0}, Pair{0, 0xFED8, 3}, {}}}},
      // A window to the top: nothing lies above it (hi + 1 would wrap to 0).
      {"window to the top, pair 0 running into it",
       kToTheTop,
       0xC000,
       0xFFFF,
       {{Pair{0xC000, 0xFEBF, 3}, Pair{0xFEC0, 0xFFFF, 3}, {}}}},
      {"window to the top, pair 0 at its last unit",
       kToTheTop,
       0xFFFF,
       0xFFFF,
       {{Pair{0xFFFF, 0xFFFF, 0}, Pair{0xFEC0, 0xFFFF, 3}, {}}}},
      // A window of one unit, spanned by a pair 0 one unit wider on each side.
      {"one-unit window, spanned",
       kOneUnit,
       0xFECF,
       0xFED1,
       {{Pair{0xFECF, 0xFECF, 3}, Pair{0xFED0, 0xFED0, 3}, Pair{0xFED1, 0xFED1, 3}}}},
      {"one-unit window, pair 0 on it",
       kOneUnit,
       0xFED0,
       0xFED0,
       {{Pair{0xFED0, 0xFED0, 0}, Pair{0xFED0, 0xFED0, 3}, {}}}},
  };
  for (const Case& c : cases) {
    char pair0[32];
    std::snprintf(pair0, sizeof pair0, "0x%04X,0x%04X", c.b0, c.l0);
    const std::string what = std::string(c.what) + " (pair 0 " + pair0 + ")";
    BoardHarness t(ProfileWith({{"nb-mmio-pair0", pair0}, {"sb-window", c.inputs}}));
    t.Boot({"SbPlatformDxe"});
    std::vector<std::pair<uint8_t, uint64_t>> written, scripted;
    for (const sim::PciAccess& a : t.board.Pci().Trace()) {
      if (a.kind == sim::PciAccess::Kind::Write && (a.address & 0xFFFFFF00u) == facts::kNbMmioPairs) {
        written.push_back({uint8_t(a.address & 0xFF), a.value});
      }
    }
    for (const sim::BootScriptEntry& e : t.board.BootScript().Entries()) {
      if ((e.address & 0xFFFFFF00u) == facts::kNbMmioPairs && e.opcode == kPciWrite) {
        scripted.push_back({uint8_t(e.address & 0xFF), e.values.at(0)});
      }
    }
    EXPECT_EQ(RoutingOf(written, what), c.routing) << what;
    EXPECT_EQ(scripted, written) << what << ": each write scripted as it is made";
    // The limit of pair 1 alone carries the non-posted flag.
    for (const auto& [reg, value] : written) {
      EXPECT_EQ(value & 0xFF, reg == 0x8C      ? 0x80u
                              : (reg & 4) != 0 ? 0u
                                               : value & 3)
          << what << std::hex << " reg 0x" << int(reg);
    }
  }
}

}  // namespace
