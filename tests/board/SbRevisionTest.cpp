// SbRevisionDxe on the simulated board: the variant probe seen on the port trace,
// the Setup and gating-protocol rules, the entry status, and which marker ends up
// on the driver's image handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/Board.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"
#include "core/Guid.h"

namespace {

using sim::In8;
using sim::Out32;
using sim::Out8;

using facts::kLoadedImageGuid;
using facts::kSataMode;
using facts::kSbOpt077;
using facts::kSbOpt292;
using facts::kSetupGuid;
constexpr const EFI_GUID& kGatingGuid = facts::kGatingProtocolGuid;
constexpr const EFI_GUID& kVariant1Guid = facts::kVariant1MarkerGuid;
constexpr const EFI_GUID& kVariant2Guid = facts::kVariant2MarkerGuid;

struct RevisionBoard : boardtest::BoardHarness {
  RevisionBoard(uint8_t smbusRevision, uint8_t marker, sim::BoardProfile profile = sim::BoardProfile::Default())
      : BoardHarness(With(std::move(profile), smbusRevision, marker)) {}

  static sim::BoardProfile With(sim::BoardProfile p, uint8_t smbusRevision, uint8_t marker) {
    p.smbusRevision = smbusRevision;
    p.pmVariantMarker = marker;
    return p;
  }

  // Sets the three options the driver reads (the default board has all three 0).
  void Options(uint8_t sataMode, uint8_t opt077, uint8_t opt292) {
    board.SetSetupByte(kSataMode, sataMode);
    board.SetSetupByte(kSbOpt077, opt077);
    board.SetSetupByte(kSbOpt292, opt292);
  }

  // One boot of the driver, with the gating protocol published first when asked.
  EFI_STATUS Run(bool gatingProtocol = false) {
    board.BeginBoot();
    if (gatingProtocol) {
      EFI_HANDLE handle = nullptr;
      board.Core().Handles().Install(&handle, kGatingGuid, &gatingInterface);
    }
    const EFI_STATUS status = board.RunImage("SbRevisionDxe").status;
    board.EndBoot();
    return status;
  }

  // 0 when no marker is installed, else the variant whose marker is. A marker
  // must sit on the driver's image handle, with no interface.
  int Marker() {
    int found = 0;
    for (int variant : {1, 2}) {
      const EFI_GUID& guid = variant == 1 ? kVariant1Guid : kVariant2Guid;
      for (EFI_HANDLE handle : board.Core().Handles().HandlesWith(guid)) {
        EXPECT_NE(board.Core().Handles().Find(handle, kLoadedImageGuid), nullptr) << "not on an image handle";
        EXPECT_EQ(board.Core().Handles().Find(handle, guid)->interface, nullptr);
        EXPECT_EQ(found, 0) << "more than one marker";
        found = variant;
      }
    }
    return found;
  }

  std::vector<sim::PortAccess> PciPortTrace() const {
    return PortTrace(facts::kPciAddressPort, facts::kPciLastDataPort);
  }
  std::vector<sim::PortAccess> PmTrace() const { return PortTrace(facts::kPmIndexPort, facts::kPmDataPort); }
  int gatingInterface = 0;
};

// The revision read: the SMBus controller's byte at register 8 through lane 0.
std::vector<sim::PortAccess> RevisionRead(uint8_t revision) { return {Out32(0xCF8, 0x8000A008), In8(0xCFC, revision)}; }

TEST(SbRevision, ProbeReadsThePmMarkerOnlyFromRevision0x15) {
  struct Case {
    uint8_t revision;
    uint8_t marker;
    int variant;
  };
  for (const Case& c : {Case{0x14, 0x23, 0}, Case{0x00, 0x23, 0}, Case{0x15, 0x23, 2}, Case{0x15, 0x00, 1},
                        Case{0x16, 0x22, 1}, Case{0x39, 0x23, 2}}) {
    SCOPED_TRACE(testing::Message() << "revision 0x" << std::hex << int(c.revision) << ", marker 0x" << int(c.marker));
    RevisionBoard t(c.revision, c.marker);
    t.Options(1, 0, 1);
    t.board.PmRegisters().Define(0xC8, 0x41);

    EXPECT_EQ(t.Run(), EFI_SUCCESS);
    EXPECT_EQ(t.PciPortTrace(), RevisionRead(c.revision));
    if (c.variant == 0) {
      EXPECT_TRUE(t.PmTrace().empty()) << "no power-management access below revision 0x15";
      EXPECT_EQ(t.board.PmRegisters().Register(0xC8), 0x41);
    } else {
      // Bit 5 of 0xC8 set by index, read, index, write; then 0x1E to the 0xD8
      // index and the marker read back through 0xD9.
      const std::vector<sim::PortAccess> expected = {Out8(0xCD6, 0xC8), In8(0xCD7, 0x41),    Out8(0xCD6, 0xC8),
                                                     Out8(0xCD7, 0x61), Out8(0xCD6, 0xD8),   Out8(0xCD7, 0x1E),
                                                     Out8(0xCD6, 0xD9), In8(0xCD7, c.marker)};
      EXPECT_EQ(t.PmTrace(), expected);
      EXPECT_EQ(t.board.PmRegisters().Register(0xC8), 0x61);
      EXPECT_EQ(t.board.PmRegisters().Register(0xD8), 0x1E);
    }
    EXPECT_EQ(t.Marker(), c.variant);
  }
}

// The marker register opens behind bit 5 of PM register 0xC8 only: with the bit
// clear, 0xD9 shows no marker and takes no write, so a probe that did not set
// the bit would take the second variant for the first.
TEST(SbRevision, TheMarkerShowsOnlyBehindItsEnableBit) {
  struct Case {
    uint8_t c8;
    uint8_t read;
  };
  for (const Case& c : {Case{0x41, 0x00}, Case{0xDF, 0x00}, Case{0x20, 0x23}, Case{0x61, 0x23}}) {
    RevisionBoard t(0x15, 0x23);
    sim::PortBus& ports = t.board.Ports();
    ports.Out(0xCD6, 1, 0xC8);
    ports.Out(0xCD7, 1, c.c8);
    ports.Out(0xCD6, 1, 0xD8);
    ports.Out(0xCD7, 1, 0x1E);
    ports.Out(0xCD6, 1, 0xD9);
    EXPECT_EQ(ports.In(0xCD7, 1), c.read) << std::hex << int(c.c8);
    ports.Out(0xCD7, 1, 0x55);
    ports.Out(0xCD6, 1, 0xC8);
    ports.Out(0xCD7, 1, 0x20);
    ports.Out(0xCD6, 1, 0xD9);
    EXPECT_EQ(ports.In(0xCD7, 1), c.read == 0 ? 0x23 : 0x55)
        << std::hex << int(c.c8) << ": a write lands only behind the bit";
  }
}

// The probe runs before the gating tests, so its register writes happen whatever
// they decide; every one of these entries succeeds.
TEST(SbRevision, GatingProtocolAndSetupOptionsDecideWhetherTheMarkerIsInstalled) {
  struct Case {
    bool gating;
    uint8_t opt077;
    uint8_t opt292;
    uint8_t marker;
    int expected;
  };
  const Case cases[] = {
      {false, 0, 1, 0x23, 2},                          // absent: SbOpt077 not looked at
      {false, 7, 1, 0x00, 1}, {false, 2, 0, 0x23, 0},  // SbOpt292 must be 1
      {false, 0, 2, 0x00, 0}, {true, 2, 1, 0x23, 2},   // present: SbOpt077 must be 2 as well
      {true, 2, 1, 0x00, 1},  {true, 1, 1, 0x23, 0},  {true, 0, 1, 0x00, 0}, {true, 2, 0, 0x23, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gating " << c.gating << ", SbOpt077 " << int(c.opt077) << ", SbOpt292 "
                                    << int(c.opt292) << ", marker 0x" << std::hex << int(c.marker));
    RevisionBoard t(0x15, c.marker);
    t.Options(1, c.opt077, c.opt292);

    EXPECT_EQ(t.Run(c.gating), EFI_SUCCESS);
    EXPECT_EQ(t.PmTrace().size(), 8u) << "the probe ran";
    EXPECT_EQ(t.board.PmRegisters().Register(0xC8) & 0x20, 0x20);
    EXPECT_EQ(t.Marker(), c.expected);
  }
}

TEST(SbRevision, WithoutSataMode1OrAReadableSetupTheDriverTouchesNothingAndAsksToBeUnloaded) {
  struct Case {
    const char* what;
    int setupSize;  // -1: no Setup variable
    uint8_t sataMode;
  };
  for (const Case& c : {Case{"SataMode 0", 482, 0}, Case{"SataMode 2", 482, 2}, Case{"no Setup", -1, 1},
                        Case{"Setup larger than 482 bytes", 500, 1}, Case{"Setup ending before SataMode", 74, 1}}) {
    SCOPED_TRACE(c.what);
    sim::BoardProfile profile = sim::BoardProfile::Default();
    profile.setup.clear();
    RevisionBoard t(0x15, 0x23, profile);
    if (c.setupSize >= 0) {
      std::vector<uint8_t> setup(size_t(c.setupSize), 0);
      if (setup.size() > kSataMode) setup[kSataMode] = c.sataMode;
      if (setup.size() > kSbOpt292) setup[kSbOpt292] = 1;
      t.board.Variables().Put(u"Setup", kSetupGuid, kVariablePersistent, setup);
    }

    EXPECT_EQ(t.Run(true), EFI_UNSUPPORTED);
    EXPECT_TRUE(t.PciPortTrace().empty());
    EXPECT_TRUE(t.PmTrace().empty());
    EXPECT_EQ(t.Marker(), 0);
    EXPECT_TRUE(t.board.Core().Handles().HandlesWith(kLoadedImageGuid).empty())
        << "an image whose entry returns an error is unloaded: its image handle is gone";
    EXPECT_EQ(t.board.Setup().has_value(), c.setupSize >= 0) << "Setup is never created";
  }
}

}  // namespace
