// SbPlatformDxe's chipset work on the board: the fixed ranges it claims in the
// GCD maps, the USB port disables and TPM decode, the XHCI subsystem IDs and the
// northbridge's MMIO routing around the southbridge window, each write recorded
// in the S3 script and restored by a replay after power loss.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using boardtest::BoardHarness;
using boardtest::ProfileWith;

constexpr uint64_t kRuntimeUc = 0x8000000000000001ull;
constexpr uint32_t kMmioType = 3;
constexpr uint32_t kReservedType = 1;
constexpr uint32_t kIoType = 2;
// PI boot-script opcodes.
constexpr uint16_t kPciWrite = 4;
constexpr uint16_t kPciReadWrite = 5;

uint64_t PciRead(sim::Board& board, uint32_t packed, unsigned width) {
  sim::PciFunction* f = board.Pci().Find(uint8_t(packed >> 24), uint8_t(packed >> 16), uint8_t(packed >> 8));
  EXPECT_NE(f, nullptr) << std::hex << packed;
  return f != nullptr ? f->Read(uint16_t(packed & 0xFF), width) : ~0ull;
}

void PciPoke(sim::Board& board, uint32_t packed, unsigned width, uint64_t value) {
  board.Pci()
      .Find(uint8_t(packed >> 24), uint8_t(packed >> 16), uint8_t(packed >> 8))
      ->Poke(uint16_t(packed & 0xFF), width, value);
}

// PCI writes to one function, in order, as (register, value).
std::vector<std::pair<uint8_t, uint64_t>> WritesTo(const sim::Board& board, uint32_t function) {
  std::vector<std::pair<uint8_t, uint64_t>> out;
  for (const sim::PciAccess& a : const_cast<sim::Board&>(board).Pci().Trace()) {
    if (a.kind == sim::PciAccess::Kind::Write && (a.address & 0xFFFFFF00u) == function) {
      out.push_back({uint8_t(a.address & 0xFF), a.value});
    }
  }
  return out;
}

std::vector<sim::BootScriptEntry> ScriptAt(sim::Board& board, uint32_t address) {
  std::vector<sim::BootScriptEntry> out;
  for (const sim::BootScriptEntry& e : board.BootScript().Entries()) {
    if (e.address == address) out.push_back(e);
  }
  return out;
}

// The driver's image handle: the one the legacy 8259 protocol sits on.
EFI_HANDLE DriverHandle(sim::Board& board) {
  EFI_HANDLE handle = nullptr;
  board.Core().Handles().FindFirst(
      EFI_GUID{0x38321DBA, 0x4FE0, 0x4E17, {0x8A, 0xEC, 0x41, 0x30, 0x55, 0xEA, 0xED, 0xC1}}, &handle);
  return handle;
}

// --- Chipset resource reservation --------------------------------------------------------

struct Range {
  uint64_t base;
  uint64_t length;
  bool io;
  uint32_t type;
};

// The southbridge's fixed ranges with the flash window as the default board's
// LPC bridge places it (ROM range start 0xFF80).
const Range kChipsetRanges[] = {
    {0xFF800000, 0x800000, false, kMmioType},
    {0x800, 0xA0, true, kIoType},
    {0xC00, 2, true, kIoType},
    {0xC50, 2, true, kIoType},
    {0xCD0, 2, true, kIoType},
    {0xCD4, 2, true, kIoType},
    {0xCD6, 2, true, kIoType},
    {0xCD8, 8, true, kIoType},
    {0xB00, 0x10, true, kIoType},
    {0xFED80000, 0x10000, false, kMmioType},
    {0xFEC00000, 0x1000, false, kReservedType},
    {0xFEC10000, 0x1000, false, kMmioType},
    {0xFED00000, 0x1000, false, kMmioType},
    {0xFED40000, 0x5000, false, kMmioType},
};

// The map entry holding the whole range, owned by owner, or a failure.
::testing::AssertionResult Claimed(sim::Board& board, const Range& r, EFI_HANDLE owner) {
  const sim::GcdMap& map = r.io ? board.Core().Dxe().Io() : board.Core().Dxe().Memory();
  const sim::GcdEntry* e = map.Find(r.base);
  if (e == nullptr || e->base > r.base || e->base + e->length < r.base + r.length) {
    return ::testing::AssertionFailure() << std::hex << r.base << " not held by one map entry";
  }
  if (e->image != owner) return ::testing::AssertionFailure() << std::hex << r.base << " not owned by the driver";
  // The driver claims for itself, not for a device.
  if (e->device != nullptr) return ::testing::AssertionFailure() << std::hex << r.base << " claimed for a device";
  if (e->type != r.type) return ::testing::AssertionFailure() << std::hex << r.base << " has type " << e->type;
  if (!r.io && e->attributes != kRuntimeUc) {
    return ::testing::AssertionFailure() << std::hex << r.base << " has attributes " << e->attributes;
  }
  return ::testing::AssertionSuccess();
}

TEST(SbPlatformReservation, EveryChipsetRangeIsClaimedUncachedForTheDriver) {
  BoardHarness t;
  ASSERT_EQ(t.Boot({"SbPlatformDxe"}).Image("SbPlatformDxe").status, EFI_SUCCESS);
  const EFI_HANDLE driver = DriverHandle(t.board);
  ASSERT_NE(driver, nullptr);
  for (const Range& r : kChipsetRanges) EXPECT_TRUE(Claimed(t.board, r, driver));
  // What lies between the ranges is left to others.
  EXPECT_EQ(t.board.Core().Dxe().Memory().Find(0xFEC01000)->image, nullptr);
  EXPECT_EQ(t.board.Core().Dxe().Io().Find(0xCD2)->image, nullptr);
  EXPECT_EQ(t.board.Core().Dxe().Io().Find(0x550)->type, 0u) << "0x550 only when Setup asks";
}

// Each range added and claimed exactly as the table has it, in its order: no range
// larger or smaller, none added or claimed twice.
TEST(SbPlatformReservation, EachRangeIsAddedAndClaimedAtItsExactSize) {
  BoardHarness t;
  ASSERT_EQ(t.Boot({"SbPlatformDxe"}).Image("SbPlatformDxe").status, EFI_SUCCESS);
  std::vector<std::string> expected;
  for (const Range& r : kChipsetRanges) {
    const char* type = r.io ? "Io" : r.type == kReservedType ? "Reserved" : "MemoryMappedIo";
    char range[64];
    std::snprintf(range, sizeof range, "%s 0x%llX+0x%llX", type, static_cast<unsigned long long>(r.base),
                  static_cast<unsigned long long>(r.length));
    expected.push_back(std::string(r.io ? "AddIoSpace " : "AddMemorySpace ") + range + ": EFI_SUCCESS");
    expected.push_back(std::string(r.io ? "AllocateIoSpace " : "AllocateMemorySpace ") + range + ": EFI_SUCCESS");
  }
  std::vector<std::string> calls;
  for (const std::string& line : t.board.Log().Lines()) {
    const size_t at = line.find("GCD A");
    if (at == std::string::npos) continue;
    std::string call = line.substr(at + 4);
    const size_t owner = call.find(" for handle #");
    if (owner != std::string::npos) call.erase(owner, call.find(':') - owner);
    calls.push_back(call);
  }
  EXPECT_EQ(calls, expected);
}

TEST(SbPlatformReservation, TheFlashWindowStartsWhereTheLpcBridgeSays) {
  struct Case {
    const char* romStart;
    uint64_t base;
    uint64_t length;
  };
  const Case cases[] = {
      {"0xFF00", 0xFF000000, 0x01000000},
      {"0xFF80", 0xFF800000, 0x00800000},
      {"0xFFC0", 0xFFC00000, 0x00400000},
  };
  for (const Case& c : cases) {
    BoardHarness t(ProfileWith({{"rom-range-start", c.romStart}}));
    t.Boot({"SbPlatformDxe"});
    EXPECT_TRUE(Claimed(t.board, {c.base, c.length, false, kMmioType}, DriverHandle(t.board))) << c.romStart;
    const sim::GcdEntry* below = t.board.Core().Dxe().Memory().Find(c.base - 1);
    EXPECT_EQ(below->image, nullptr) << c.romStart << ": nothing below the window";
    EXPECT_EQ(t.board.Pci().Trace().front(), (sim::PciAccess{sim::PciAccess::Kind::Read, facts::kLpcRomRangeStart, 2,
                                                             std::stoull(c.romStart, nullptr, 16)}))
        << "the ROM range start is the driver's first PCI access";
  }
}

// A ROM range start of 0 leaves no flash window: it is left out, and the other
// thirteen ranges are added and claimed as on any board.
TEST(SbPlatformReservation, AnEmptyFlashWindowIsLeftOutAndTheRestIsClaimed) {
  BoardHarness t(ProfileWith({{"rom-range-start", "0"}}));
  EXPECT_EQ(t.Boot({"SbPlatformDxe"}).Image("SbPlatformDxe").status, EFI_SUCCESS);
  const EFI_HANDLE driver = DriverHandle(t.board);
  ASSERT_NE(driver, nullptr) << "the start-up goes on";
  for (const Range& r : kChipsetRanges) {
    if (r.base == 0xFF800000) continue;
    EXPECT_TRUE(Claimed(t.board, r, driver));
  }
  EXPECT_EQ(t.LogLine("0x0+0x0"), std::string::npos) << "no call for an empty range\n" << t.board.Log().Text();
  EXPECT_EQ(t.board.Core().Dxe().Memory().Find(0xFF800000)->image, nullptr);
  EXPECT_EQ(t.board.Core().Dxe().Memory().Find(0)->image, nullptr);
}

// A claim that really fails still ends the reservation there: the ranges after it
// are not even added.
TEST(SbPlatformReservation, AFailedClaimStillEndsTheReservation) {
  struct Case {
    const char* service;
    size_t failedRange;
  };
  for (const Case& c : {Case{"AllocateMemorySpace", 0}, Case{"AllocateIoSpace", 1}}) {
    BoardHarness t;
    t.board.InjectedFaults().FailNth(c.service, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(t.Boot({"SbPlatformDxe"}).Image("SbPlatformDxe").status, EFI_SUCCESS) << c.service;
    for (size_t i = 0; i < std::size(kChipsetRanges); ++i) {
      const Range& r = kChipsetRanges[i];
      const sim::GcdEntry* e = (r.io ? t.board.Core().Dxe().Io() : t.board.Core().Dxe().Memory()).Find(r.base);
      if (i < c.failedRange) {
        EXPECT_EQ(e->image, DriverHandle(t.board)) << c.service << ": claimed, though no attributes are set";
        EXPECT_EQ(e->attributes, 0u) << c.service;
      } else if (i == c.failedRange) {
        EXPECT_NE(e->type, 0u) << c.service << ": added before its claim";
        EXPECT_EQ(e->image, nullptr) << c.service;
      } else {
        EXPECT_EQ(e->type, 0u) << c.service << std::hex << ": " << r.base << " added";
      }
    }
  }
}

TEST(SbPlatformReservation, Io550IsAddedInASecondCallOnlyWhenSetupAsks) {
  for (const uint8_t reserve : {0, 1, 0x80}) {
    BoardHarness t;
    t.board.SetSetupByte(facts::kIo550Reserve, reserve);
    t.Boot({"SbPlatformDxe"});
    const sim::GcdEntry* e = t.board.Core().Dxe().Io().Find(0x550);
    const bool asked = reserve != 0;
    EXPECT_EQ(e->image != nullptr, asked) << int(reserve);
    EXPECT_EQ(t.LogLine("GCD AddIoSpace Io 0x550+0x2") != std::string::npos, asked) << int(reserve);
    if (asked) {
      EXPECT_TRUE(Claimed(t.board, {0x550, 2, true, kIoType}, DriverHandle(t.board)));
      EXPECT_EQ(e->length, 2u);
      // After the fourteen: the TPM window's attributes come before it.
      EXPECT_LT(t.LogLine("GCD SetMemorySpaceAttributes 0x8000000000000001 0xFED40000+0x5000"),
                t.LogLine("GCD AddIoSpace Io 0x550+0x2"));
    }
  }
}

// --- USB port disables and TPM decode -------------------------------------------------------

TEST(SbPlatformRegisters, UsbPortsDisabledInSetupAreSetInTheirController) {
  struct Case {
    const char* what;
    std::vector<size_t> disabledPorts;  // Setup offsets set to 0
    uint32_t controller;
    uint8_t before;
    uint8_t after;
  };
  const Case cases[] = {
      {"USB 1 ports 2 and 4",
       {facts::kUsb1Port0Enable + 2, facts::kUsb1Port0Enable + 4},
       facts::kUsb1PortDisable,
       0x01,
       0x15},
      {"USB 2 port 0", {facts::kUsb1Port0Enable + 5}, facts::kUsb2PortDisable, 0x00, 0x01},
      {"USB 3 port 3", {facts::kUsb1Port0Enable + 13}, facts::kUsb3PortDisable, 0x40, 0x48},
      {"USB 4 port 1", {facts::kUsb4Port0Enable + 1}, facts::kUsb4PortDisable, 0x00, 0x02},
  };
  const uint32_t controllers[] = {facts::kUsb1PortDisable, facts::kUsb2PortDisable, facts::kUsb3PortDisable,
                                  facts::kUsb4PortDisable};
  for (const Case& c : cases) {
    BoardHarness t;
    for (size_t offset : c.disabledPorts) t.board.SetSetupByte(offset, 0);
    PciPoke(t.board, c.controller, 1, c.before);
    t.Boot({"SbPlatformDxe"});
    EXPECT_EQ(PciRead(t.board, c.controller, 1), c.after) << c.what;
    for (uint32_t other : controllers) {
      const bool written = !WritesTo(t.board, other & 0xFFFFFF00u).empty();
      EXPECT_EQ(written, other == c.controller) << c.what << std::hex << ": " << other;
    }
    const auto script = ScriptAt(t.board, c.controller);
    ASSERT_EQ(script.size(), 1u) << c.what;
    EXPECT_EQ(script[0].opcode, kPciReadWrite) << c.what;
    EXPECT_EQ(script[0].width, 0u) << c.what;
    EXPECT_EQ(script[0].data, uint64_t(c.after & ~c.before)) << c.what;
    EXPECT_EQ(script[0].mask & 0xFF, 0xFFu) << c.what << ": other bits kept";
  }
}

// Every port enable on its own: disabling it sets its bit, and only its bit, in its
// own controller; no other controller is touched.
TEST(SbPlatformRegisters, EachUsbPortEnableReachesItsOwnBitOnly) {
  struct Controller {
    uint32_t address;
    size_t firstEnable;
    unsigned ports;
  };
  const Controller controllers[] = {
      {facts::kUsb1PortDisable, facts::kUsb1Port0Enable, 5},
      {facts::kUsb2PortDisable, facts::kUsb1Port0Enable + 5, 5},
      {facts::kUsb3PortDisable, facts::kUsb1Port0Enable + 10, 4},
      {facts::kUsb4PortDisable, facts::kUsb4Port0Enable, 2},
  };
  for (const Controller& c : controllers) {
    for (unsigned port = 0; port < c.ports; ++port) {
      BoardHarness t;
      t.board.SetSetupByte(c.firstEnable + port, 0);
      t.Boot({"SbPlatformDxe"});
      for (const Controller& other : controllers) {
        const auto writes = WritesTo(t.board, other.address & 0xFFFFFF00u);
        if (other.address != c.address) {
          EXPECT_TRUE(writes.empty()) << std::hex << c.address << " port " << port << ": " << other.address
                                      << " written";
          continue;
        }
        EXPECT_EQ(PciRead(t.board, c.address, 1), 1u << port) << std::hex << c.address << " port " << port;
      }
    }
  }
}

TEST(SbPlatformRegisters, AllPortsEnabledLeavesTheUsbControllersAlone) {
  BoardHarness t;
  t.Boot({"SbPlatformDxe"});
  for (uint32_t c :
       {facts::kUsb1PortDisable, facts::kUsb2PortDisable, facts::kUsb3PortDisable, facts::kUsb4PortDisable}) {
    EXPECT_TRUE(WritesTo(t.board, c & 0xFFFFFF00u).empty()) << std::hex << c;
    EXPECT_TRUE(ScriptAt(t.board, c).empty()) << std::hex << c;
  }
}

TEST(SbPlatformRegisters, TpmDecodeFollowsSetupAndKeepsTheOtherBits) {
  struct Case {
    uint8_t enable;
    uint8_t before;
    uint8_t after;
    uint64_t data;
  };
  for (const Case& c : {Case{1, 0x00, 0x05, 0x05}, Case{0, 0xFF, 0xFA, 0x00}, Case{7, 0x80, 0x85, 0x05}}) {
    BoardHarness t;
    t.board.SetSetupByte(facts::kTpmDecodeEnable, c.enable);
    PciPoke(t.board, facts::kLpcTpmDecode, 1, c.before);
    t.Boot({"SbPlatformDxe"});
    EXPECT_EQ(PciRead(t.board, facts::kLpcTpmDecode, 1), c.after) << int(c.enable);
    const auto script = ScriptAt(t.board, facts::kLpcTpmDecode);
    ASSERT_EQ(script.size(), 1u);
    EXPECT_EQ(script[0].opcode, kPciReadWrite);
    EXPECT_EQ(script[0].width, 0u) << "one byte";
    EXPECT_EQ(script[0].data, c.data);
    EXPECT_EQ(script[0].mask & 0xFF, c.enable != 0 ? 0xFFu : 0xFAu);
    // The register is read and written one byte wide; its neighbour is not touched.
    size_t accesses = 0;
    for (const sim::PciAccess& a : t.board.Pci().Trace()) {
      if ((a.address & 0xFFFFFFFCu) != (facts::kLpcTpmDecode & 0xFFFFFFFCu)) continue;
      ++accesses;
      EXPECT_EQ(a.address, facts::kLpcTpmDecode) << int(c.enable);
      EXPECT_EQ(a.width, 1u) << int(c.enable);
    }
    EXPECT_EQ(accesses, 2u) << "read, then write";
  }
}

// --- XHCI subsystem IDs -------------------------------------------------------------------

TEST(SbPlatformRegisters, XhciSubsystemIdsComeFromTheHobOrTheDeviceId) {
  struct Case {
    const char* hob;
    uint32_t function0;
  };
  const uint32_t svid = facts::kSubsystemVendorId;
  const Case cases[] = {
      {"0x12345678", 0x12340000u | svid},
      {"absent", 0x78140000u | svid},
      {"0xFFFFFFFF", 0x78140000u | svid},  // a HOB value of all ones counts as none
  };
  for (const Case& c : cases) {
    BoardHarness t(ProfileWith({{"xhci-hob", c.hob}}));
    t.Boot({"SbPlatformDxe"});
    EXPECT_EQ(PciRead(t.board, facts::kXhci0 | 0x2C, 4), c.function0) << c.hob;
    EXPECT_EQ(PciRead(t.board, facts::kXhci1 | 0x2C, 4), 0x78140000u | svid) << c.hob << ": never from the HOB";
    EXPECT_EQ(PciRead(t.board, facts::kXhci0 | 0x4C, 4) & 0x100, 0x100u) << "bit 8 set again";
  }
}

TEST(SbPlatformRegisters, XhciSubsystemWriteIsFramedByIndirectRegisterFour) {
  BoardHarness t(ProfileWith({{"xhci-hob", "0x12345678"}, {"xhci-id", "0xABCD1022"}}));
  t.Boot({"SbPlatformDxe"});
  const uint32_t svid = facts::kSubsystemVendorId;
  using W = std::vector<std::pair<uint8_t, uint64_t>>;
  EXPECT_EQ(WritesTo(t.board, facts::kXhci0),
            (W{{0x48, 4}, {0x4C, 0x000}, {0x2C, 0x12340000u | svid}, {0x48, 4}, {0x4C, 0x100}}));
  EXPECT_EQ(WritesTo(t.board, facts::kXhci1),
            (W{{0x48, 4}, {0x4C, 0x000}, {0x2C, 0xABCD0000u | svid}, {0x48, 4}, {0x4C, 0x100}}));
  // Every write is in the script as a plain 32-bit write, in the same order.
  std::vector<std::pair<uint8_t, uint64_t>> recorded;
  for (const sim::BootScriptEntry& e : t.board.BootScript().Entries()) {
    if ((e.address & 0xFFFFFF00u) != facts::kXhci0) continue;
    EXPECT_EQ(e.opcode, kPciWrite);
    EXPECT_EQ(e.width, 2u);
    recorded.push_back({uint8_t(e.address & 0xFF), e.values.at(0)});
  }
  EXPECT_EQ(recorded, WritesTo(t.board, facts::kXhci0));
}

// Bit 8 of indirect register 4 is cleared and set again on whatever the register
// holds: every other bit keeps its value, from all ones and from all zeros.
TEST(SbPlatformRegisters, XhciIndirectRegisterKeepsItsOtherBits) {
  using W = std::vector<std::pair<uint8_t, uint64_t>>;
  struct Case {
    uint32_t start;
    uint64_t cleared;
    uint64_t set;
  };
  for (const Case& c : {Case{0xFFFFFFFFu, 0xFFFFFEFFu, 0xFFFFFFFFu}, Case{0, 0, 0x100}}) {
    BoardHarness t(ProfileWith({{"xhci-hob", "0x12345678"}, {"xhci-id", "0xABCD1022"}}));
    for (uint32_t function : {facts::kXhci0, facts::kXhci1}) {
      t.board.Pci().Find(0, uint8_t(function >> 16), uint8_t(function >> 8))->Define(0x4C, 4, c.start);
    }
    t.Boot({"SbPlatformDxe"});
    const uint32_t svid = facts::kSubsystemVendorId;
    EXPECT_EQ(WritesTo(t.board, facts::kXhci0),
              (W{{0x48, 4}, {0x4C, c.cleared}, {0x2C, 0x12340000u | svid}, {0x48, 4}, {0x4C, c.set}}))
        << std::hex << c.start;
    EXPECT_EQ(WritesTo(t.board, facts::kXhci1),
              (W{{0x48, 4}, {0x4C, c.cleared}, {0x2C, 0xABCD0000u | svid}, {0x48, 4}, {0x4C, c.set}}))
        << std::hex << c.start;
  }
}

// --- MMIO routing around the southbridge window ------------------------------------------

TEST(SbPlatformRegisters, MmioRoutingIsSplitAroundTheSouthbridgeWindow) {
  using W = std::vector<std::pair<uint8_t, uint64_t>>;
  // Window inputs 0xFEC1 (LPC), 0xFED8, 0xFEC0, 0xFED0, 0xFED8: [0xFEC0, 0xFED8].
  const W window = {{0x88, 0x00FEC003}, {0x8C, 0x00FED880}};
  auto with = [&](W pair0, bool pair1 = true) {
    if (pair1) pair0.insert(pair0.end(), window.begin(), window.end());
    return pair0;
  };
  struct Case {
    const char* what;
    const char* pair0;
    const char* inputs;
    W writes;
  };
  const Case cases[] = {
      {"spanning the window", "0xC000,0xFFFF", "0xFEC1,0xFED8,0xFEC0,0xFED0,0xFED8",
       with({{0x80, 0x00C00003},
             {0x84, 0x00FEBF00},
             {0x88, 0x00FEC003},
             {0x8C, 0x00FED880},
             {0x90, 0x00FED903},
             {0x94, 0x00FFFF00}},
            false)},
      {"wholly below", "0xC000,0xDFFF", "0xFEC1,0xFED8,0xFEC0,0xFED0,0xFED8",
       with({{0x80, 0x00C00003}, {0x84, 0x00DFFF00}})},
      {"running into it", "0xC000,0xFEC8", "0xFEC1,0xFED8,0xFEC0,0xFED0,0xFED8",
       with({{0x80, 0x00C00003}, {0x84, 0x00FEBF00}})},
      {"starting inside it", "0xFEC8,0xFFFF", "0xFEC1,0xFED8,0xFEC0,0xFED0,0xFED8",
       with({{0x80, 0x00FED903}, {0x84, 0x00FFFF00}})},
      // The two placements left open: switched off inside, kept as it is above.
      {"wholly inside it: switched off", "0xFEC4,0xFED0", "0xFEC1,0xFED8,0xFEC0,0xFED0,0xFED8",
       with({{0x80, 0x00FEC400}, {0x84, 0x00FED000}})},
      {"wholly above it: kept", "0xFF00,0xFFFF", "0xFEC1,0xFED8,0xFEC0,0xFED0,0xFED8",
       with({{0x80, 0x00FF0003}, {0x84, 0x00FFFF00}})},
      {"no window at all", "0xC000,0xFFFF", "0,0,0,0,0", with({{0x80, 0x00C00003}, {0x84, 0x00FFFF00}}, false)},
      // A window from 0 is still routed: only hi decides whether pair 1 is written.
      {"a window starting at 0",
       "0xC000,0xFFFF",
       "0,0xFED8,0xFEC0,0xFED0,0xFED8",
       {{0x80, 0x00FED903}, {0x84, 0x00FFFF00}, {0x88, 0x00000003}, {0x8C, 0x00FED880}}},
      // The inputs are compared as unsigned 16-bit values, in any order.
      {"inputs in another order", "0xC000,0xDFFF", "0xFED8,0xFEC0,0xFED8,0xFEC1,0xFED0",
       with({{0x80, 0x00C00003}, {0x84, 0x00DFFF00}})},
  };
  for (const Case& c : cases) {
    BoardHarness t(ProfileWith({{"nb-mmio-pair0", c.pair0}, {"sb-window", c.inputs}}));
    t.Boot({"SbPlatformDxe"});
    EXPECT_EQ(WritesTo(t.board, facts::kNbMmioPairs), c.writes) << c.what;
    // Each write is recorded as it is made.
    std::vector<std::pair<uint8_t, uint64_t>> recorded;
    for (const sim::BootScriptEntry& e : t.board.BootScript().Entries()) {
      if ((e.address & 0xFFFFFF00u) == facts::kNbMmioPairs && e.opcode == kPciWrite) {
        recorded.push_back({uint8_t(e.address & 0xFF), e.values.at(0)});
      }
    }
    EXPECT_EQ(recorded, c.writes) << c.what;
  }
}

// --- S3 resume -------------------------------------------------------------------------------

// What the driver programs survives S3: the devices lose power and come back at
// their power-on values, and the replayed script gives each register back.
TEST(SbPlatformResume, TheScriptRestoresEveryRegisterTheDriverProgrammed) {
  BoardHarness t(ProfileWith({{"xhci-hob", "0x12345678"}}));
  t.board.SetSetupByte(facts::kUsb1Port0Enable + 1, 0);
  t.board.SetSetupByte(facts::kUsb4Port0Enable, 0);
  t.board.SetSetupByte(facts::kTpmDecodeEnable, 1);
  ASSERT_EQ(t.Boot({"SbPlatformDxe"}).end, sim::BootEnd::Completed);

  struct Register {
    uint32_t address;
    unsigned width;
    bool differsFromPowerOn;
  };
  // 0x80 keeps its power-on value (pair 0 starts below the window) and 0x4C ends
  // with bit 8 set, as it powers on.
  const Register registers[] = {
      {facts::kUsb1PortDisable, 1, true},     {facts::kUsb4PortDisable, 1, true},
      {facts::kLpcTpmDecode, 1, true},        {facts::kXhci0 | 0x2C, 4, true},
      {facts::kXhci1 | 0x2C, 4, true},        {facts::kXhci0 | 0x4C, 4, false},
      {facts::kNbMmioPairs | 0x80, 4, false}, {facts::kNbMmioPairs | 0x84, 4, true},
      {facts::kNbMmioPairs | 0x88, 4, true},  {facts::kNbMmioPairs | 0x8C, 4, true},
      {facts::kNbMmioPairs | 0x90, 4, true},  {facts::kNbMmioPairs | 0x94, 4, true},
  };
  std::vector<uint64_t> programmed;
  for (const Register& r : registers) programmed.push_back(PciRead(t.board, r.address, r.width));

  const sim::ReplayReport report = t.board.S3Resume();
  // The one entry no bus can carry: device 0xA4 does not exist.
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_NE(report.skipped[0].find("no such PCI device"), std::string::npos) << report.skipped[0];

  // Power lost without a script: the power-on values.
  BoardHarness fresh(ProfileWith({{"xhci-hob", "0x12345678"}}));
  for (size_t i = 0; i < std::size(registers); ++i) {
    const Register& r = registers[i];
    EXPECT_EQ(PciRead(t.board, r.address, r.width), programmed[i]) << std::hex << r.address;
    EXPECT_EQ(PciRead(fresh.board, r.address, r.width) != programmed[i], r.differsFromPowerOn) << std::hex << r.address;
  }
}

}  // namespace
