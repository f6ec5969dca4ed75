// The buses refuse an access of a width the device does not decode: the access
// reaches no device and the board stops, naming device, address and width.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "board/Board.h"

namespace {

TEST(BusWidth, ADeviceRefusesWidthsItDoesNotDecodeAndTheBoardSaysWhich) {
  struct Case {
    const char* what;
    std::function<void(sim::Board&)> access;
    const char* said;
  };
  const Case cases[] = {
      {"word to the master 8259's mask", [](sim::Board& b) { b.Ports().Out(0x21, 2, 0x0000); },
       "8259 pair refuses a 16-bit write at port 0x0021"},
      {"dword from the PIT", [](sim::Board& b) { b.Ports().In(0x40, 4); },
       "8254 interval timer refuses a 32-bit read at port 0x0040"},
      {"byte to the I/O APIC window", [](sim::Board& b) { b.Mmio().Write(0xFEC00010, 1, 0); },
       "I/O APIC refuses a 8-bit write at 0xFEC00010"},
      {"word to the I/O APIC select", [](sim::Board& b) { b.Mmio().Write(0xFEC00000, 2, 0); },
       "I/O APIC refuses a 16-bit write at 0xFEC00000"},
      {"qword from the I/O APIC window", [](sim::Board& b) { b.Mmio().Read(0xFEC00010, 8); },
       "I/O APIC refuses a 64-bit read at 0xFEC00010"},
  };
  for (const Case& c : cases) {
    sim::Board board;
    board.BeginBoot();
    const uint16_t mask = board.Pic().Mask();
    board.RunInBoot([&] { c.access(board); });
    const sim::BootResult result = board.EndBoot();
    EXPECT_EQ(result.end, sim::BootEnd::Halted) << c.what;
    EXPECT_EQ(result.reason, std::string("bus: ") + c.said) << c.what;
    EXPECT_EQ(board.Pic().Mask(), mask) << c.what << ": nothing reached the device";
  }
  // What the devices decode goes through.
  sim::Board board;
  board.BeginBoot();
  board.RunInBoot([&] {
    board.Ports().Out(0x21, 1, 0xFE);
    board.Mmio().Write(0xFEC00000, 4, 0);
    board.Mmio().Write(0xFEC00010, 4, 0x05000000);
  });
  EXPECT_EQ(board.SbIoApic().Id(), 5);
  // The select also takes its byte, as the platform driver writes it.
  board.RunInBoot([&] {
    board.Mmio().Write(0xFEC00000, 1, 0);
    board.Mmio().Write(0xFEC00010, 4, 0x06000000);
  });
  EXPECT_EQ(board.SbIoApic().Id(), 6);
  EXPECT_EQ(board.EndBoot().end, sim::BootEnd::Completed);
}

}  // namespace
