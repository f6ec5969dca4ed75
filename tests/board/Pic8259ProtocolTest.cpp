// The legacy 8259 protocol that SbPlatformDxe installs, called as the
// compatibility support module would, against the state of the 8259 pair.
#include <gtest/gtest.h>

#include <vector>

#include <Protocol/Legacy8259.h>
#include <Protocol/PciIo.h>
#include "board/Board.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using sim::Out8;

// Boots a simulated board with the one driver, takes the legacy 8259 protocol it installs and
// checks each call by its status, the port writes it causes and the simulated controllers' state.
// PicBoard boots in its constructor, so a test starts after installation and calls ClearTrace to
// leave those writes out of a later PicTrace. Masks builds the four writes that show one mask and
// trigger set, the yardstick for calls that change or switch sets. The protocol keeps a legacy and
// a protected set, and the hardware shows that of the current mode. The last test adds a fake PCI
// device for the interrupt line query.
struct PicBoard : boardtest::BoardHarness {
  // Without the CPU protocol the timer is not set up: the 8259 pair is as its
  // installation left it.
  explicit PicBoard(bool withTimer = false) : BoardHarness(Profile(withTimer)) {
    // The boot has to come before the lookup, because the driver installs the protocol while it
    // runs.
    board.Boot({"SbPlatformDxe"});
    const sim::ProtocolEntry* entry = board.Core().Handles().FindFirst(facts::kLegacy8259Guid);
    EXPECT_NE(entry, nullptr);
    // A missing protocol is recorded as a failure and pic stays null. ASSERT_NE cannot stand here,
    // since it returns from the function and a constructor does not allow that.
    if (entry != nullptr) pic = static_cast<EFI_LEGACY_8259_PROTOCOL*>(entry->interface);
  }

  static sim::BoardProfile Profile(bool withTimer) {
    sim::BoardProfile p = sim::BoardProfile::Default();
    p.cpuArchProtocol = withTimer;
    return p;
  }

  // The 8259 ports' accesses from now on.
  void ClearTrace() { board.Ports().ClearTrace(); }
  std::vector<sim::PortAccess> PicTrace() const {
    std::vector<sim::PortAccess> out;
    for (const sim::PortAccess& a : board.Ports().Trace()) {
      // Command and mask ports of the master (0x20, 0x21) and slave (0xA0, 0xA1), then the two
      // trigger mode registers. Other devices' accesses drop out and the order is kept, so tests
      // can compare whole sequences.
      if (a.port == 0x20 || a.port == 0x21 || a.port == 0xA0 || a.port == 0xA1 || a.port == 0x4D0 || a.port == 0x4D1) {
        out.push_back(a);
      }
    }
    return out;
  }

  EFI_LEGACY_8259_PROTOCOL* pic = nullptr;
};

// The low byte covers IRQ 0-7 and goes to the master's port, the high byte IRQ 8-15 and the
// slave's. Masks(0xB8FA, 0x0C00) gives 0xFA to 0x21, 0xB8 to 0xA1, 0x00 to 0x4D0 and 0x0C to
// 0x4D1. The order matters, because traces are compared element by element.
std::vector<sim::PortAccess> Masks(uint16_t mask, uint16_t edgeLevel) {
  return {Out8(0x21, uint8_t(mask)), Out8(0xA1, uint8_t(mask >> 8)), Out8(0x4D0, uint8_t(edgeLevel)),
          Out8(0x4D1, uint8_t(edgeLevel >> 8))};
}

TEST(Legacy8259, InstallationInitialisesBothControllersMasked) {
  PicBoard t;
  ASSERT_NE(t.pic, nullptr);
  // Each controller's mask is put back after its initialisation words, which clear it.
  std::vector<sim::PortAccess> expected = {Out8(0x20, 0x11), Out8(0x21, 0x58), Out8(0x21, 0x04), Out8(0x21, 0x01),
                                           Out8(0x21, 0xFF), Out8(0xA0, 0x11), Out8(0xA1, 0x70), Out8(0xA1, 0x02),
                                           Out8(0xA1, 0x01), Out8(0xA1, 0xFF)};
  // Once both controllers are initialised, the full set is written again, together with the
  // trigger modes.
  const auto masks = Masks(0xFFFF, 0x0000);
  expected.insert(expected.end(), masks.begin(), masks.end());
  EXPECT_EQ(t.PicTrace(), expected);

  EXPECT_TRUE(t.board.Pic().Initialised(false));
  EXPECT_TRUE(t.board.Pic().Initialised(true));
  EXPECT_EQ(t.board.Pic().VectorBase(false), 0x58);
  EXPECT_EQ(t.board.Pic().VectorBase(true), 0x70);
  EXPECT_EQ(t.board.Pic().Mask(), 0xFFFF);
  EXPECT_EQ(t.board.Pic().EdgeLevel(), 0x0000);
  EXPECT_FALSE(t.board.Processor().InterruptFlag()) << "left as it was found";

  // A vector is the controller's base plus the line's number within that controller: IRQ 7 gives
  // 0x58 + 7 = 0x5F, IRQ 15 gives 0x70 + 7 = 0x77. The pairs are the first and last line of each
  // controller.
  for (const auto& [irq, vector] : {std::pair<EFI_8259_IRQ, UINT8>{Efi8259Irq0, 0x58},
                                    {Efi8259Irq7, 0x5F},
                                    {Efi8259Irq8, 0x70},
                                    {Efi8259Irq15, 0x77}}) {
    UINT8 got = 0;
    EXPECT_EQ(t.pic->GetVector(t.pic, irq, &got), EFI_SUCCESS);
    EXPECT_EQ(got, vector) << irq;
  }
  // A marker value, so that a refused call that still wrote a vector would show.
  UINT8 untouched = 0xAB;
  EXPECT_EQ(t.pic->GetVector(t.pic, EFI_8259_IRQ(16), &untouched), EFI_INVALID_PARAMETER);
  EXPECT_EQ(untouched, 0xAB);
}

TEST(Legacy8259, InstallationKeepsTheInterruptFlagItFound) {
  // With the CPU protocol the flag ends up set, without it clear. A driver that left it the same
  // way in both cases would fail one of the two tests.
  PicBoard t(true);
  EXPECT_TRUE(t.board.Processor().InterruptFlag());
}

TEST(Legacy8259, EnableAndDisableChangeOnlyTheCurrentModesSet) {
  PicBoard t;
  t.ClearTrace();
  ASSERT_EQ(t.pic->EnableIrq(t.pic, Efi8259Irq0, 0), EFI_SUCCESS);
  // Protected mode is current after installation. Clearing bit 0 of 0xFFFF gives 0xFFFE, and all
  // four registers are written although one bit changed.
  EXPECT_EQ(t.PicTrace(), Masks(0xFFFE, 0x0000));
  // The starting values differ from the expected ones, so an output that GetMask leaves unwritten
  // fails the checks.
  UINT16 legacyMask = 0, legacyEdge = 0xAAAA, protectedMask = 0, protectedEdge = 0xAAAA;
  t.pic->GetMask(t.pic, &legacyMask, &legacyEdge, &protectedMask, &protectedEdge);
  EXPECT_EQ(legacyMask, 0xFFFF);
  EXPECT_EQ(legacyEdge, 0x0000);
  EXPECT_EQ(protectedMask, 0xFFFE);
  EXPECT_EQ(protectedEdge, 0x0000);

  // The last argument asks for level triggering. IRQ 9 is bit 9: the trigger set becomes 0x0200,
  // seen as 0x02 in the high register, and the mask goes from 0xFFFE to 0xFDFE.
  ASSERT_EQ(t.pic->EnableIrq(t.pic, Efi8259Irq9, 1), EFI_SUCCESS);
  EXPECT_EQ(t.board.Pic().EdgeLevel(), 0x0200);
  EXPECT_EQ(t.board.Ports().In(0x4D1, 1), 0x02u);
  EXPECT_EQ(t.board.Pic().Mask(), 0xFDFE);
  ASSERT_EQ(t.pic->DisableIrq(t.pic, Efi8259Irq9), EFI_SUCCESS);
  EXPECT_EQ(t.board.Pic().Mask(), 0xFFFE);
  EXPECT_EQ(t.board.Pic().EdgeLevel(), 0x0200) << "the trigger mode stays";
  // Enabling again as edge-triggered clears the level bit.
  t.pic->EnableIrq(t.pic, Efi8259Irq9, 0);
  EXPECT_EQ(t.board.Pic().EdgeLevel(), 0x0000);

  t.ClearTrace();
  EXPECT_EQ(t.pic->EnableIrq(t.pic, EFI_8259_IRQ(16), 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.pic->DisableIrq(t.pic, EFI_8259_IRQ(16)), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(t.PicTrace().empty());
}

TEST(Legacy8259, ModeSwitchShowsTheOtherSetWithoutReprogrammingVectors) {
  PicBoard t;
  // Makes the two sets differ, protected 0xFFFE against legacy 0xFFFF, so that the mode switch
  // shows in the ports.
  t.pic->EnableIrq(t.pic, Efi8259Irq0, 0);
  t.ClearTrace();
  // Null pointers mean that the stored legacy set is shown as it is.
  ASSERT_EQ(t.pic->SetMode(t.pic, Efi8259LegacyMode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.PicTrace(), Masks(0xFFFF, 0x0000));
  UINT8 vector = 0;
  t.pic->GetVector(t.pic, Efi8259Irq0, &vector);
  EXPECT_EQ(vector, 0x58);

  // In legacy mode the calls work on the legacy set.
  UINT16 mask = 0xB8FA, edgeLevel = 0x0C00;
  t.ClearTrace();
  ASSERT_EQ(t.pic->SetMode(t.pic, Efi8259LegacyMode, &mask, &edgeLevel), EFI_SUCCESS);
  EXPECT_EQ(t.PicTrace(), Masks(0xB8FA, 0x0C00));
  // Bit 1 is already set in 0xB8FA (0xFA is 1111 1010), so the legacy mask is expected to keep its
  // value.
  t.pic->DisableIrq(t.pic, Efi8259Irq1);
  UINT16 legacyMask = 0, protectedMask = 0;
  t.pic->GetMask(t.pic, &legacyMask, nullptr, &protectedMask, nullptr);
  EXPECT_EQ(legacyMask, 0xB8FA);
  EXPECT_EQ(protectedMask, 0xFFFE);

  t.ClearTrace();
  EXPECT_EQ(t.pic->SetMode(t.pic, Efi8259MaxMode, &mask, &edgeLevel), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(t.PicTrace().empty());
  ASSERT_EQ(t.pic->SetMode(t.pic, Efi8259ProtectedMode, nullptr, nullptr), EFI_SUCCESS);
  // The protected set comes back as it was before legacy mode, with IRQ 0 still enabled.
  EXPECT_EQ(t.PicTrace(), Masks(0xFFFE, 0x0000));
}

TEST(Legacy8259, SetMaskStoresWhatItIsGivenAndShowsTheCurrentMode) {
  PicBoard t;
  // Just two of the four values are given; a null pointer leaves its stored value alone. The new
  // legacy mask is stored but stays out of the ports, because protected mode is current.
  UINT16 legacyMask = 0x1234, protectedEdge = 0x0600;
  t.ClearTrace();
  ASSERT_EQ(t.pic->SetMask(t.pic, &legacyMask, nullptr, nullptr, &protectedEdge), EFI_SUCCESS);
  EXPECT_EQ(t.PicTrace(), Masks(0xFFFF, 0x0600));
  UINT16 got[4] = {};
  t.pic->GetMask(t.pic, &got[0], &got[1], &got[2], &got[3]);
  EXPECT_EQ(got[0], 0x1234);
  EXPECT_EQ(got[1], 0x0000);
  EXPECT_EQ(got[2], 0xFFFF);
  EXPECT_EQ(got[3], 0x0600);
}

TEST(Legacy8259, VectorBaseReprogramsOnlyAControllerWhoseBaseChanges) {
  PicBoard t;
  t.ClearTrace();
  // These are the bases set at installation, so neither controller is touched.
  EXPECT_EQ(t.pic->SetVectorBase(t.pic, 0x58, 0x70), EFI_SUCCESS);
  EXPECT_TRUE(t.PicTrace().empty());
  EXPECT_EQ(t.pic->SetVectorBase(t.pic, 0x58, 0x08), EFI_SUCCESS);
  EXPECT_EQ(t.PicTrace(), (std::vector<sim::PortAccess>{Out8(0xA0, 0x11), Out8(0xA1, 0x08), Out8(0xA1, 0x02),
                                                        Out8(0xA1, 0x01), Out8(0xA1, 0xFF)}));
  EXPECT_EQ(t.board.Pic().VectorBase(true), 0x08);
  UINT8 vector = 0;
  t.pic->GetVector(t.pic, Efi8259Irq12, &vector);
  EXPECT_EQ(vector, 0x0C);
}

// Initialisation clears an 8259's mask: after new vector bases the hardware must
// still show the current mode's set, in either mode.
TEST(Legacy8259, NewVectorBasesKeepTheCurrentModesMaskInTheHardware) {
  PicBoard t;
  ASSERT_EQ(t.pic->EnableIrq(t.pic, Efi8259Irq0, 0), EFI_SUCCESS);
  ASSERT_EQ(t.pic->EnableIrq(t.pic, Efi8259Irq12, 0), EFI_SUCCESS);
  ASSERT_EQ(t.board.Pic().Mask(), 0xEFFE);

  struct Case {
    UINT8 master;
    UINT8 slave;
  };
  // The cases build on each other from 0x58/0x70: the first changes the master's base alone, the
  // second the slave's alone, the third both. The mask 0xEFFE has a cleared bit in each half, so a
  // lost half would show.
  for (const Case& c : {Case{0x08, 0x70}, Case{0x08, 0x10}, Case{0x20, 0x28}}) {
    ASSERT_EQ(t.pic->SetVectorBase(t.pic, c.master, c.slave), EFI_SUCCESS);
    EXPECT_EQ(t.board.Pic().VectorBase(false), c.master);
    EXPECT_EQ(t.board.Pic().VectorBase(true), c.slave);
    EXPECT_EQ(t.board.Pic().Mask(), 0xEFFE) << std::hex << int(c.master) << " " << int(c.slave);
  }

  UINT16 legacyMask = 0xB8FA;
  ASSERT_EQ(t.pic->SetMode(t.pic, Efi8259LegacyMode, &legacyMask, nullptr), EFI_SUCCESS);
  // The bases were 0x20 and 0x28, so both controllers are initialised again and both mask bytes
  // have to be put back from the legacy set.
  ASSERT_EQ(t.pic->SetVectorBase(t.pic, 0x08, 0x70), EFI_SUCCESS);
  EXPECT_EQ(t.board.Pic().Mask(), 0xB8FA) << "the legacy set in legacy mode";
}

// An interrupt that nobody ends holds the controllers; EndOfInterrupt releases it,
// the slave first for IRQ 8-15.
TEST(Legacy8259, EndOfInterruptReleasesTheControllersInService) {
  PicBoard t(true);
  // IRQ 2 is the cascade input. While it is masked at the master, no slave interrupt reaches the
  // processor.
  t.pic->EnableIrq(t.pic, Efi8259Irq2, 0);
  t.pic->EnableIrq(t.pic, Efi8259Irq3, 0);
  t.pic->EnableIrq(t.pic, Efi8259Irq12, 0);
  // No handler sits on these vectors: the processor takes them and nothing ends them.
  t.board.RunInBoot([&] { t.board.Pic().SetIrqLine(12, true); });
  EXPECT_EQ(t.board.CpuArchitecture().Taken(0x74), 1u);
  EXPECT_EQ(t.board.Pic().InService(), 0x1004) << "IRQ 12 and the cascade";

  t.ClearTrace();
  ASSERT_EQ(t.pic->EndOfInterrupt(t.pic, Efi8259Irq12), EFI_SUCCESS);
  EXPECT_EQ(t.PicTrace(), (std::vector<sim::PortAccess>{Out8(0xA0, 0x20), Out8(0x20, 0x20)}));
  EXPECT_EQ(t.board.Pic().InService(), 0);

  // The IRQ 12 line is still raised but edge-triggered, so it makes no second request and bit 3
  // stands alone. The cascade had to be ended first, as IRQ 2 in service holds back the
  // lower-priority IRQ 3.
  t.board.RunInBoot([&] { t.board.Pic().SetIrqLine(3, true); });
  EXPECT_EQ(t.board.Pic().InService(), 0x0008);
  t.ClearTrace();
  ASSERT_EQ(t.pic->EndOfInterrupt(t.pic, Efi8259Irq3), EFI_SUCCESS);
  EXPECT_EQ(t.PicTrace(), (std::vector<sim::PortAccess>{Out8(0x20, 0x20)}));
  EXPECT_EQ(t.board.Pic().InService(), 0);

  t.ClearTrace();
  EXPECT_EQ(t.pic->EndOfInterrupt(t.pic, EFI_8259_IRQ(16)), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(t.PicTrace().empty());
}

// Every IRQ on its own: those of the slave (IRQ 8, its first line, included) end
// at the slave and then at the master, the master's at the master only.
TEST(Legacy8259, EndOfInterruptReachesTheSlaveForEverySlaveIrq) {
  PicBoard t(true);
  for (unsigned irq = 0; irq < 16; ++irq) {
    t.ClearTrace();
    ASSERT_EQ(t.pic->EndOfInterrupt(t.pic, EFI_8259_IRQ(irq)), EFI_SUCCESS) << irq;
    // IRQ 7 and IRQ 8 are the edge cases on either side of this boundary.
    const bool slave = irq >= 8;
    const std::vector<sim::PortAccess> expected = slave
                                                      ? std::vector<sim::PortAccess>{Out8(0xA0, 0x20), Out8(0x20, 0x20)}
                                                      : std::vector<sim::PortAccess>{Out8(0x20, 0x20)};
    EXPECT_EQ(t.PicTrace(), expected) << "IRQ " << irq;
  }

  // IRQ 8 in service holds the slave and the cascade until it is ended.
  t.pic->EnableIrq(t.pic, Efi8259Irq2, 0);
  t.pic->EnableIrq(t.pic, Efi8259Irq8, 0);
  t.board.RunInBoot([&] { t.board.Pic().SetIrqLine(8, true); });
  // Bit 8 plus bit 2.
  ASSERT_EQ(t.board.Pic().InService(), 0x0104) << "IRQ 8 and the cascade";
  ASSERT_EQ(t.pic->EndOfInterrupt(t.pic, Efi8259Irq8), EFI_SUCCESS);
  EXPECT_EQ(t.board.Pic().InService(), 0);
}

// A PCI device as the bus driver publishes it: its configuration space behind
// the PCI I/O protocol's Pci.Read.
struct FakePciDevice {
  EFI_PCI_IO_PROTOCOL protocol{};
  UINT8 config[256] = {};
  EFI_STATUS readStatus = EFI_SUCCESS;
  std::vector<UINT32> reads;
};
// FakeConfigRead finds its device here and ignores its protocol argument, so this has to be set
// before any read and one device can be in use at a time.
FakePciDevice* gDevice;

EFI_STATUS EFIAPI FakeConfigRead(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                                 void* buffer) {
  // Anything but a single byte inside the configuration space is refused and left out of reads.
  if (width != EfiPciIoWidthUint8 || count != 1 || offset >= sizeof gDevice->config) return EFI_INVALID_PARAMETER;
  // Recorded before the status check, so a read that is made to fail still counts as an attempt.
  gDevice->reads.push_back(offset);
  if (EFI_ERROR(gDevice->readStatus)) return gDevice->readStatus;
  *static_cast<UINT8*>(buffer) = gDevice->config[offset];
  return EFI_SUCCESS;
}

TEST(Legacy8259, InterruptLineIsTheDevicesConfigurationByte) {
  PicBoard t;
  FakePciDevice device;
  gDevice = &device;
  device.protocol.Pci.Read = FakeConfigRead;
  // 0x3C is the interrupt line register of the PCI configuration header.
  device.config[0x3C] = 0x0B;
  EFI_HANDLE handle = nullptr;
  t.board.RunInBoot([&] { t.board.Core().Handles().Install(&handle, EFI_PCI_IO_PROTOCOL_GUID, &device.protocol); });

  UINT8 line = 0;
  EXPECT_EQ(t.pic->GetInterruptLine(t.pic, handle, &line), EFI_SUCCESS);
  EXPECT_EQ(line, 0x0B) << "the IRQ number as stored, not a vector";
  EXPECT_EQ(device.reads, std::vector<UINT32>{0x3C});

  // A failed read gives its status and no byte.
  device.readStatus = EFI_DEVICE_ERROR;
  // A marker that the failed read must leave in place.
  line = 0xEE;
  EXPECT_EQ(t.pic->GetInterruptLine(t.pic, handle, &line), EFI_DEVICE_ERROR);
  EXPECT_EQ(line, 0xEE);

  // A handle without the PCI I/O protocol.
  EFI_HANDLE other = nullptr;
  int dummy = 0;
  t.board.Core().Handles().Install(&other, EFI_GUID{0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}}, &dummy);
  EXPECT_EQ(t.pic->GetInterruptLine(t.pic, other, &line), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.pic->GetInterruptLine(t.pic, nullptr, &line), EFI_INVALID_PARAMETER);

  // No place for the answer: refused before the device is asked.
  device.readStatus = EFI_SUCCESS;
  // With reads working again and the list empty, an empty list afterwards proves that the call was
  // refused before any read.
  device.reads.clear();
  EXPECT_EQ(t.pic->GetInterruptLine(t.pic, handle, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(device.reads.empty());
  // The device is a local of this test, so the global must not keep its address.
  gDevice = nullptr;
}

}  // namespace
