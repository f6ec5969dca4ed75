// The buses refuse an access of a width the device does not decode: the access
// reaches no device and the board stops, naming device, address and width.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iterator>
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

// Where each device answers and the widths the part decodes there; every other
// width stops the boot. Read and write alike.
struct WidthCase {
  const char* device;  // as the board names it
  bool io;             // port, else memory
  uint64_t address;
  unsigned width;  // bytes
  bool accepted;
};

constexpr WidthCase kFchBoardWidths[] = {
    // The configuration address only as a dword; the data window by lane, word or
    // dword, never past the dword that 0xCF8 selects.
    {"PCI configuration ports", true, 0xCF8, 4, true},
    {"PCI configuration ports", true, 0xCF8, 2, false},
    {"PCI configuration ports", true, 0xCF8, 1, false},
    {"PCI configuration ports", true, 0xCFA, 2, false},
    {"PCI configuration ports", true, 0xCFA, 1, false},
    {"PCI configuration ports", true, 0xCFB, 1, false},
    {"PCI configuration ports", true, 0xCFC, 4, true},
    {"PCI configuration ports", true, 0xCFC, 2, true},
    {"PCI configuration ports", true, 0xCFC, 1, true},
    {"PCI configuration ports", true, 0xCFD, 4, false},
    {"PCI configuration ports", true, 0xCFD, 2, true},
    {"PCI configuration ports", true, 0xCFD, 1, true},
    {"PCI configuration ports", true, 0xCFE, 4, false},
    {"PCI configuration ports", true, 0xCFE, 2, true},
    {"PCI configuration ports", true, 0xCFE, 1, true},
    {"PCI configuration ports", true, 0xCFF, 4, false},
    {"PCI configuration ports", true, 0xCFF, 2, false},
    {"PCI configuration ports", true, 0xCFF, 1, true},
    // The reset register inside the configuration ports is a byte.
    {"reset control", true, 0xCF9, 2, false},
    // The PM index/data pair: bytes.
    {"FCH PM registers", true, 0xCD6, 1, true},
    {"FCH PM registers", true, 0xCD6, 2, false},
    {"FCH PM registers", true, 0xCD6, 4, false},
    {"FCH PM registers", true, 0xCD7, 1, true},
    {"FCH PM registers", true, 0xCD7, 2, false},
    // PM1 control: the word, or either of its bytes.
    {"PM1 control", true, 0x804, 2, true},
    {"PM1 control", true, 0x804, 1, true},
    {"PM1 control", true, 0x804, 4, false},
    {"PM1 control", true, 0x805, 1, true},
    {"PM1 control", true, 0x805, 2, false},
    // The POST code display latches a byte.
    {"POST code port", true, 0x80, 1, true},
    {"POST code port", true, 0x80, 2, false},
    {"POST code port", true, 0x80, 4, false},
    // Software SMI: command and data bytes, or both as a word at the command port.
    {"SMI command ports", true, 0xB2, 1, true},
    {"SMI command ports", true, 0xB2, 2, true},
    {"SMI command ports", true, 0xB2, 4, false},
    {"SMI command ports", true, 0xB3, 1, true},
    {"SMI command ports", true, 0xB3, 2, false},
    // HPET: 64-bit registers, taken whole or by aligned dword halves.
    {"HPET", false, 0xFED00000, 8, true},
    {"HPET", false, 0xFED00000, 4, true},
    {"HPET", false, 0xFED00000, 2, false},
    {"HPET", false, 0xFED00000, 1, false},
    {"HPET", false, 0xFED00004, 4, true},
    {"HPET", false, 0xFED00004, 8, false},
    {"HPET", false, 0xFED00002, 4, false},
    {"HPET", false, 0xFED000F0, 8, true},
    {"HPET", false, 0xFED003F8, 8, true},
    // The PM registers' memory window: bytes, words, dwords inside the block.
    {"FCH PM registers (memory window)", false, 0xFED80300, 1, true},
    {"FCH PM registers (memory window)", false, 0xFED80300, 2, true},
    {"FCH PM registers (memory window)", false, 0xFED80300, 4, true},
    {"FCH PM registers (memory window)", false, 0xFED80300, 8, false},
    {"FCH PM registers (memory window)", false, 0xFED803FC, 4, true},
    {"FCH PM registers (memory window)", false, 0xFED803FE, 2, true},
    {"FCH PM registers (memory window)", false, 0xFED803FE, 4, false},
    {"FCH PM registers (memory window)", false, 0xFED803FF, 1, true},
    {"FCH PM registers (memory window)", false, 0xFED803FF, 2, false},
    // The one register byte of the processor the board has.
    {"APU register byte", false, 0xE00C5188, 1, true},
    {"APU register byte", false, 0xE00C5188, 2, false},
    {"APU register byte", false, 0xE00C5188, 4, false},
};

// On q35 nothing decodes 0xCD6/0xCD7, so no width is refused there.
constexpr WidthCase kQ35BoardWidths[] = {
    {"q35 ports 0xCD6-0xCD7", true, 0xCD6, 1, true},
    {"q35 ports 0xCD6-0xCD7", true, 0xCD6, 2, true},
    {"q35 ports 0xCD6-0xCD7", true, 0xCD6, 4, true},
    {"q35 ports 0xCD6-0xCD7", true, 0xCD7, 1, true},
};

std::string Refusal(const WidthCase& c, bool write) {
  char text[160];
  if (c.io) {
    std::snprintf(text, sizeof text, "bus: %s refuses a %u-bit %s at port 0x%04llX", c.device, 8 * c.width,
                  write ? "write" : "read", static_cast<unsigned long long>(c.address));
  } else {
    std::snprintf(text, sizeof text, "bus: %s refuses a %u-bit %s at 0x%llX", c.device, 8 * c.width,
                  write ? "write" : "read", static_cast<unsigned long long>(c.address));
  }
  return text;
}

void CheckWidths(const sim::BoardProfile& profile, const WidthCase* first, const WidthCase* last) {
  for (const WidthCase* c = first; c != last; ++c) {
    for (bool write : {false, true}) {
      const std::string what = Refusal(*c, write).substr(5) + (c->accepted ? " (taken)" : " (refused)");
      sim::Board board(profile);
      board.BeginBoot();
      board.RunInBoot([&] {
        if (c->io && write) board.Ports().Out(uint16_t(c->address), c->width, 0);
        if (c->io && !write) board.Ports().In(uint16_t(c->address), c->width);
        if (!c->io && write) board.Mmio().Write(c->address, c->width, 0);
        if (!c->io && !write) board.Mmio().Read(c->address, c->width);
      });
      const sim::BootResult result = board.EndBoot();
      if (c->accepted) {
        EXPECT_EQ(result.end, sim::BootEnd::Completed) << what << ": " << result.reason;
      } else {
        EXPECT_EQ(result.end, sim::BootEnd::Halted) << what;
        EXPECT_EQ(result.reason, Refusal(*c, write)) << what;
      }
    }
  }
}

TEST(BusWidth, EachDeviceTakesTheWidthsItsPartDecodes) {
  CheckWidths(sim::BoardProfile::Default(), std::begin(kFchBoardWidths), std::end(kFchBoardWidths));
  sim::BoardProfile q35;
  std::string error;
  ASSERT_TRUE(sim::BoardProfile::Named("ovmf-q35", &q35, &error)) << error;
  CheckWidths(q35, std::begin(kQ35BoardWidths), std::end(kQ35BoardWidths));
}

}  // namespace
