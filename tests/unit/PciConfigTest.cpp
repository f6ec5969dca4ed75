// The board's PCI configuration space as software reaches it: through the
// 0xCF8/0xCFC ports with their byte lanes and through the root bridge protocol's
// packed addresses; write masks, unclaimed functions and power-on values.
#include <DriverSupportLib/BootScript.h>
#include <gtest/gtest.h>

#include "board/Board.h"

namespace {

class PciConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    board.Activate();
    sim::PciFunction& f = board.Pci().Add(0, 0x05, 2);
    f.Define(0x00, 4, 0x12341022);
    f.Define(0x10, 4, 0x44332211);
    f.Define(0x40, 1, 0x81);
    f.SetWriteMask(0x40, 1, 0xF0);
  }

  uint32_t In(uint16_t port, unsigned width) { return board.Ports().In(port, width); }
  void Select(uint32_t address) { board.Ports().Out(0xCF8, 4, address); }

  EFI_STATUS RbRead(UINT32 width, UINT64 address, UINTN count, void* buffer) {
    auto* rb = board.RootBridge().Protocol();
    return rb->Pci.Read(rb, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH(width), address, count, buffer);
  }
  EFI_STATUS RbWrite(UINT32 width, UINT64 address, UINTN count, void* buffer) {
    auto* rb = board.RootBridge().Protocol();
    return rb->Pci.Write(rb, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH(width), address, count, buffer);
  }

  sim::Board board;
};

constexpr uint32_t kFn0502Reg10 = 0x80000000u | 0x05u << 11 | 2u << 8 | 0x10;

TEST_F(PciConfig, DataPortsServeTheSelectedDwordByLane) {
  Select(kFn0502Reg10);
  EXPECT_EQ(In(0xCFC, 4), 0x44332211u);
  EXPECT_EQ(In(0xCFC, 1), 0x11u);
  EXPECT_EQ(In(0xCFD, 1), 0x22u);
  EXPECT_EQ(In(0xCFE, 1), 0x33u);
  EXPECT_EQ(In(0xCFF, 1), 0x44u);
  EXPECT_EQ(In(0xCFC, 2), 0x2211u);
  EXPECT_EQ(In(0xCFE, 2), 0x4433u);
  EXPECT_EQ(In(0xCF8, 4), kFn0502Reg10) << "the address register reads back";

  board.Ports().Out(0xCFE, 1, 0xAB);
  EXPECT_EQ(board.Pci().Find(0, 5, 2)->Read(0x10, 4), 0x44AB2211u);

  // The low two bits of the address register do not choose the lane.
  Select(kFn0502Reg10 | 3);
  EXPECT_EQ(In(0xCFC, 1), 0x11u);
}

TEST_F(PciConfig, NothingAnswersWithoutTheEnableBitOrAtAnUnclaimedFunction) {
  Select(kFn0502Reg10 & ~0x80000000u);
  EXPECT_EQ(In(0xCFC, 4), 0xFFFFFFFFu);
  board.Ports().Out(0xCFC, 4, 0);
  EXPECT_EQ(board.Pci().Find(0, 5, 2)->Read(0x10, 4), 0x44332211u);

  Select(0x80000000u | 0x06u << 11);
  EXPECT_EQ(In(0xCFC, 4), 0xFFFFFFFFu);
  EXPECT_EQ(In(0xCFD, 1), 0xFFu);
  board.Ports().Out(0xCFC, 4, 0);
  EXPECT_EQ(board.Pci().Find(0, 6, 0), nullptr) << "a write creates no function";
}

TEST_F(PciConfig, WritesKeepReadOnlyBitsAndResetRestoresPowerOnValues) {
  sim::PciFunction& f = *board.Pci().Find(0, 5, 2);
  f.Write(0x00, 4, 0);     // vendor and device ID
  f.Write(0x40, 1, 0x0F);  // only the high nibble is writable
  f.Write(0x10, 4, 0xCAFEF00D);
  EXPECT_EQ(f.Read(0x00, 4), 0x12341022u);
  EXPECT_EQ(f.Read(0x40, 1), 0x01u);
  EXPECT_EQ(f.Read(0x10, 4), 0xCAFEF00Du);

  board.Pci().Reset();
  EXPECT_EQ(f.Read(0x40, 1), 0x81u);
  EXPECT_EQ(f.Read(0x10, 4), 0x44332211u);
}

TEST_F(PciConfig, BoardProfileSetsTheSmbusRevision) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  std::string error;
  ASSERT_TRUE(profile.Set("smbus-revision", "0x16", &error)) << error;
  EXPECT_FALSE(profile.Set("smbus-revision", "0x100", &error));
  sim::Board custom(profile);
  custom.Ports().Out(0xCF8, 4, 0x8000A008);
  EXPECT_EQ(custom.Ports().In(0xCFC, 1), 0x16u);
  EXPECT_EQ(custom.Ports().In(0xCFC, 4), 0x0C050016u) << "the revision below the SMBus class code";
}

TEST_F(PciConfig, RootBridgeTakesThePackedAddress) {
  UINT64 value = 0;
  ASSERT_EQ(RbRead(EfiPciWidthUint8, 0x140008, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, board.Profile().smbusRevision);

  value = 0x5A5A;
  ASSERT_EQ(RbWrite(EfiPciWidthUint16, 0x00050212, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(board.Pci().Find(0, 5, 2)->Read(0x10, 4), 0x5A5A2211u);

  // An extended register, when non-zero, replaces the 8-bit one.
  value = 0;
  ASSERT_EQ(RbRead(EfiPciWidthUint32, 0x0000001000050200ull, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x5A5A2211u);

  // Two elements: consecutive registers, or one register twice for a FIFO.
  UINT8 bytes[2] = {};
  ASSERT_EQ(RbRead(EfiPciWidthUint8, 0x00050210, 2, bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(bytes[1], 0x22);
  ASSERT_EQ(RbRead(EfiPciWidthFifoUint8, 0x00050210, 2, bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes[1], 0x11);

  value = 0;
  ASSERT_EQ(RbRead(EfiPciWidthUint32, 0x00060000, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xFFFFFFFFu) << "unclaimed function";
}

TEST_F(PciConfig, RootBridgeRefusesAddressesNoBusHas) {
  board.Pci().ClearTrace();
  UINT64 value = 0x01;
  // Device 0xA4 and function 8 do not exist; a dword at 0xFE runs past the end.
  EXPECT_EQ(RbWrite(EfiPciWidthUint8, 0x00A40004, 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RbWrite(EfiPciWidthUint8, 0x00050804, 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RbRead(EfiPciWidthUint32, 0x000502FE, 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RbRead(EfiPciWidthUint8, 0x000502FF, 2, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RbRead(EfiPciWidthMaximum, 0x00050210, 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RbRead(EfiPciWidthUint8, 0x00050210, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(board.Pci().Trace().empty()) << "a refused access reaches no register";
}

}  // namespace

TEST(Q35Config, EveryFunctionCarriesQemusSubsystemIds) {
  sim::PciConfigSpace pci;
  sim::Q35Chipset::Install(pci);
  // Host bridge, LPC bridge, SATA and SMBus controllers: vendor 0x1AF4, device 0x1100.
  for (const auto& [device, function] :
       {std::pair{0x00, 0}, std::pair{0x1F, 0}, std::pair{0x1F, 2}, std::pair{0x1F, 3}}) {
    EXPECT_EQ(pci.Read(0, uint8_t(device), uint8_t(function), 0x2C, 4), 0x11001AF4u)
        << "0:" << std::hex << device << "." << function;
  }
}
