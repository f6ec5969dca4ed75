// The index/data and PCI configuration helpers, observed on the board's port
// trace: the order of the accesses is their contract.
#include <DriverSupportLib/HwAccess.h>
#include <gtest/gtest.h>

#include "host/SimHostInterface.h"
#include "board/Board.h"

extern "C" void SimImageBind(const SimHostInterface* host);

namespace {

using sim::In8;
using sim::Out32;
using sim::Out8;

// A register file behind an index/data pair.
class IndexedRegisters : public sim::PortDevice {
 public:
  uint8_t regs[256] = {};
  uint8_t index = 0;
  // Bytes through the pair; the word is for the 16-bit read-modify-write below.
  unsigned AcceptedWidths(uint16_t /*port*/) const override { return sim::kWidth8 | sim::kWidth16; }
  uint32_t PortRead(uint16_t port, unsigned) override { return port == 0x2E ? index : regs[index]; }
  void PortWrite(uint16_t port, unsigned, uint32_t value) override {
    if (port == 0x2E)
      index = uint8_t(value);
    else
      regs[index] = uint8_t(value);
  }
};

// Lets this test program call the library's primitives as an image would.
class RegisterAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    board.Ports().Map(0x2E, 0x2F, &device);
    SimImageBind(sim::Board::HostInterface());
  }

  sim::Board board;
  IndexedRegisters device;
};

TEST_F(RegisterAccess, IndexedModifyIsIndexReadIndexWriteAndSetBitsWin) {
  device.regs[0x46] = 0x5A;
  EXPECT_EQ(IndexedModify8(0x2E, 0x46, 0x21, 0x0F), 0x71);  // 0x5A & ~0x0F | 0x21; bit 0 both cleared and set
  const std::vector<sim::PortAccess> expected = {Out8(0x2E, 0x46), In8(0x2F, 0x5A), Out8(0x2E, 0x46), Out8(0x2F, 0x71)};
  EXPECT_EQ(board.Ports().Trace(), expected);
}

TEST_F(RegisterAccess, IndexedModifyWithOnlySetBitsKeepsTheRest) {
  device.regs[0x10] = 0xC3;
  EXPECT_EQ(IndexedModify8(0x2E, 0x10, 0x20, 0x00), 0xE3);
}

TEST_F(RegisterAccess, IndexedReadAndWriteGoIndexThenData) {
  device.regs[7] = 0x99;
  EXPECT_EQ(IndexedRead8(0x2E, 7), 0x99);
  EXPECT_EQ(IndexedWrite8(0x2E, 8, 0x42), 0x42);
  const std::vector<sim::PortAccess> expected = {Out8(0x2E, 7), In8(0x2F, 0x99), Out8(0x2E, 8), Out8(0x2F, 0x42)};
  EXPECT_EQ(board.Ports().Trace(), expected);
  EXPECT_EQ(device.regs[8], 0x42);
}

TEST_F(RegisterAccess, PciByteReadsFollowTheRegisterLane) {
  PciCf8Read8(0x140008);
  PciCf8Read8(0x14000B);
  PciCf8Read32(0x14000B);
  // The values read belong to whatever device answers; the ports and widths are the contract.
  const auto& trace = board.Ports().Trace();
  ASSERT_EQ(trace.size(), 6u);
  for (size_t i : {0u, 2u, 4u}) EXPECT_EQ(trace[i], Out32(0xCF8, 0x8000A008)) << i;
  auto isIn = [](const sim::PortAccess& a, uint16_t port, uint8_t width) {
    return a.kind == sim::PortAccess::Kind::In && a.port == port && a.width == width;
  };
  EXPECT_TRUE(isIn(trace[1], 0xCFC, 1));
  EXPECT_TRUE(isIn(trace[3], 0xCFF, 1));
  EXPECT_TRUE(isIn(trace[5], 0xCFC, 4));
}

TEST_F(RegisterAccess, PciSelectPacksBusDeviceFunction) {
  PciCf8Select(PciAddress(0x12, 0x1F, 7, 0xFF));
  ASSERT_EQ(board.Ports().Trace().size(), 1u);
  EXPECT_EQ(board.Ports().Trace()[0], Out32(0xCF8, 0x80000000u | 0x12u << 16 | 0x1Fu << 11 | 7u << 8 | 0xFCu));
}

TEST_F(RegisterAccess, PortModify16ReadsThenWrites) {
  board.Ports().Map(0x804, 0x805, &device);
  PortModify16(0x804, 0x0001, 0x1C00);
  ASSERT_EQ(board.Ports().Trace().size(), 2u);
  EXPECT_EQ(board.Ports().Trace()[0].kind, sim::PortAccess::Kind::In);
  EXPECT_EQ(board.Ports().Trace()[1].kind, sim::PortAccess::Kind::Out);
}

}  // namespace
