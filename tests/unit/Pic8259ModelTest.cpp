// The 8259 pair model on its own: initialisation words, masks, priorities, the
// cascade, edge and level triggering, end of interrupt, and INTR towards the
// processor.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "hw/Pic8259.h"

namespace {

struct Pic {
  // Both controllers initialised as the PC firmware does: vectors 0x08 and 0x70.
  explicit Pic(uint8_t masterBase = 0x08, uint8_t slaveBase = 0x70, uint8_t icw4 = 0x01) {
    pic.OnRequest([this] { ++requests; });
    pic.Reset();
    for (const auto& [command, data, base, icw3] :
         {std::tuple{0x20, 0x21, masterBase, 0x04}, std::tuple{0xA0, 0xA1, slaveBase, 0x02}}) {
      pic.PortWrite(uint16_t(command), 1, 0x11);
      pic.PortWrite(uint16_t(data), 1, base);
      pic.PortWrite(uint16_t(data), 1, uint8_t(icw3));
      pic.PortWrite(uint16_t(data), 1, icw4);
    }
  }
  void Unmask(uint16_t mask) {
    pic.PortWrite(0x21, 1, uint8_t(mask));
    pic.PortWrite(0xA1, 1, uint8_t(mask >> 8));
  }
  void Pulse(unsigned irq) {
    pic.SetIrqLine(irq, true);
    pic.SetIrqLine(irq, false);
  }

  sim::Pic8259 pic;
  int requests = 0;
};

TEST(Pic8259Model, NothingIsPresentedBeforeInitialisation) {
  sim::Pic8259 pic;
  pic.SetIrqLine(1, true);
  EXPECT_FALSE(pic.InterruptPending());
  EXPECT_FALSE(pic.Acknowledge().has_value());
  EXPECT_FALSE(pic.Initialised(false));
}

TEST(Pic8259Model, InitialisationSetsVectorsAndClearsTheMask) {
  Pic p(0x5D, 0x70);
  EXPECT_TRUE(p.pic.Initialised(false));
  EXPECT_TRUE(p.pic.Initialised(true));
  EXPECT_EQ(p.pic.VectorBase(false), 0x58) << "the low three bits are the IRQ's";
  EXPECT_EQ(p.pic.Mask(), 0x0000);
  EXPECT_EQ(p.pic.PortRead(0x21, 1), 0x00u);
  p.Unmask(0xFFF0);
  EXPECT_EQ(p.pic.PortRead(0x21, 1), 0xF0u);
  EXPECT_EQ(p.pic.PortRead(0xA1, 1), 0xFFu);
}

TEST(Pic8259Model, EdgeIsLatchedWhileMaskedAndPresentedOnUnmask) {
  Pic p;
  p.Unmask(0xFFFF);
  p.Pulse(0);
  EXPECT_FALSE(p.pic.InterruptPending());
  EXPECT_EQ(p.pic.Requests(), 0x0001);
  EXPECT_EQ(p.requests, 0);
  p.Unmask(0xFFFE);
  EXPECT_TRUE(p.pic.InterruptPending());
  EXPECT_GT(p.requests, 0) << "INTR rose on the unmask";
  EXPECT_EQ(p.pic.Acknowledge(), std::optional<uint8_t>(0x08));
  EXPECT_EQ(p.pic.Requests(), 0);
  EXPECT_EQ(p.pic.InService(), 0x0001);
  // A second edge while in service waits for the end of interrupt.
  p.Pulse(0);
  EXPECT_FALSE(p.pic.InterruptPending());
  p.pic.PortWrite(0x20, 1, 0x20);
  EXPECT_EQ(p.pic.InService(), 0);
  EXPECT_TRUE(p.pic.InterruptPending());
}

TEST(Pic8259Model, FixedPriorityAndNesting) {
  Pic p;
  p.Unmask(0x0000);
  p.Pulse(5);
  p.Pulse(3);
  EXPECT_EQ(p.pic.Acknowledge(), std::optional<uint8_t>(0x0B)) << "IRQ 3 before IRQ 5";
  EXPECT_FALSE(p.pic.InterruptPending()) << "IRQ 5 waits behind IRQ 3 in service";
  p.Pulse(1);
  EXPECT_EQ(p.pic.Acknowledge(), std::optional<uint8_t>(0x09)) << "a higher priority nests";
  // Non-specific EOI ends the highest in service (IRQ 1), specific EOI a chosen one.
  p.pic.PortWrite(0x20, 1, 0x20);
  EXPECT_EQ(p.pic.InService(), 0x0008);
  p.pic.PortWrite(0x20, 1, 0x63);
  EXPECT_EQ(p.pic.InService(), 0);
  EXPECT_EQ(p.pic.Acknowledge(), std::optional<uint8_t>(0x0D));
}

TEST(Pic8259Model, SlaveRequestsComeThroughTheCascade) {
  Pic p;
  p.Unmask(0xEFFB);  // IRQ 2 (cascade) and 12
  p.Pulse(12);
  ASSERT_TRUE(p.pic.InterruptPending());
  EXPECT_EQ(p.pic.Acknowledge(), std::optional<uint8_t>(0x74));
  EXPECT_EQ(p.pic.InService(), 0x1004);
  // OCW3 selects which register the command port reads.
  p.pic.PortWrite(0xA0, 1, 0x0B);
  EXPECT_EQ(p.pic.PortRead(0xA0, 1), 0x10u);
  p.pic.PortWrite(0xA0, 1, 0x0A);
  EXPECT_EQ(p.pic.PortRead(0xA0, 1), 0x00u);
  p.pic.PortWrite(0xA0, 1, 0x20);
  p.pic.PortWrite(0x20, 1, 0x20);
  EXPECT_EQ(p.pic.InService(), 0);
  // Masked at the master, the slave's request goes nowhere.
  p.Unmask(0xEFFF);
  p.Pulse(12);
  EXPECT_FALSE(p.pic.InterruptPending());
}

TEST(Pic8259Model, LevelTriggeredIrqRequestsWhileTheLineIsHigh) {
  Pic p;
  p.Unmask(0xF5FB);                 // IRQ 9 and 11 through the cascade
  p.pic.PortWrite(0x4D1, 1, 0x02);  // IRQ 9 level-triggered
  EXPECT_EQ(p.pic.EdgeLevel(), 0x0200);
  EXPECT_EQ(p.pic.PortRead(0x4D1, 1), 0x02u);
  p.Pulse(9);
  EXPECT_FALSE(p.pic.InterruptPending()) << "a level IRQ whose line fell asks for nothing";
  p.pic.SetIrqLine(9, true);
  EXPECT_EQ(p.pic.Acknowledge(), std::optional<uint8_t>(0x71));
  p.pic.PortWrite(0xA0, 1, 0x20);
  p.pic.PortWrite(0x20, 1, 0x20);
  EXPECT_TRUE(p.pic.InterruptPending()) << "still high: requests again";
  p.pic.SetIrqLine(9, false);
  EXPECT_FALSE(p.pic.InterruptPending());
}

TEST(Pic8259Model, AutoEoiLeavesNothingInService) {
  Pic p(0x08, 0x70, 0x03);
  p.Unmask(0x0000);
  p.Pulse(4);
  EXPECT_EQ(p.pic.Acknowledge(), std::optional<uint8_t>(0x0C));
  EXPECT_EQ(p.pic.InService(), 0);
}

// The slave answers on the cascade only as both controllers were told (master
// ICW3 bit 2, slave ID 2), and a controller delivers vectors only in 8086 mode.
TEST(Pic8259Model, CascadeAndModeFollowTheInitialisationWords) {
  struct Case {
    const char* what;
    uint8_t icw1, masterIcw3, slaveIcw3, icw4;
    std::optional<uint8_t> irq3, irq12;
  };
  const Case cases[] = {
      {"as the PC firmware does", 0x11, 0x04, 0x02, 0x01, 0x0B, 0x74},
      {"slave with another ID", 0x11, 0x04, 0x03, 0x01, 0x0B, std::nullopt},
      {"master without a cascade input", 0x11, 0x00, 0x02, 0x01, 0x0B, std::nullopt},
      {"ICW4 in 8080 mode", 0x11, 0x04, 0x02, 0x00, std::nullopt, std::nullopt},
      {"no ICW4 asked for", 0x10, 0x04, 0x02, 0x01, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    sim::Pic8259 pic;
    pic.Reset();
    for (const auto& [command, data, base, icw3] :
         {std::tuple{0x20, 0x21, 0x08, c.masterIcw3}, std::tuple{0xA0, 0xA1, 0x70, c.slaveIcw3}}) {
      pic.PortWrite(uint16_t(command), 1, c.icw1);
      pic.PortWrite(uint16_t(data), 1, uint8_t(base));
      pic.PortWrite(uint16_t(data), 1, icw3);
      // Without IC4 in ICW1 this byte is the mask (OCW1), as on the chip.
      pic.PortWrite(uint16_t(data), 1, (c.icw1 & 1) != 0 ? c.icw4 : 0x00);
    }
    pic.PortWrite(0x21, 1, 0xF3);  // IRQ 2 and 3
    pic.PortWrite(0xA1, 1, 0xEF);  // IRQ 12
    for (const auto& [irq, expected] : {std::pair{3u, c.irq3}, std::pair{12u, c.irq12}}) {
      pic.SetIrqLine(irq, true);
      pic.SetIrqLine(irq, false);
      EXPECT_EQ(pic.InterruptPending(), expected.has_value()) << c.what << ", IRQ " << irq;
      EXPECT_EQ(pic.Acknowledge(), expected) << c.what << ", IRQ " << irq;
      pic.PortWrite(0xA0, 1, 0x20);
      pic.PortWrite(0x20, 1, 0x20);
    }
  }
}

TEST(Pic8259Model, PollAcknowledgesTheHighestRequestWithoutAVector) {
  Pic p;
  p.Unmask(0xFFFF & ~0x0009);  // IRQ 0 and 3
  p.Pulse(3);
  p.Pulse(0);
  // Poll: 0x80 with the level; the request goes in service as with an acknowledge.
  p.pic.PortWrite(0x20, 1, 0x0C);
  EXPECT_EQ(p.pic.PortRead(0x20, 1), 0x80u);
  EXPECT_EQ(p.pic.InService(), 0x0001);
  EXPECT_EQ(p.pic.Requests(), 0x0008);
  // Only the read after the poll command is a poll: the next one reads the request register.
  EXPECT_EQ(p.pic.PortRead(0x20, 1), 0x08u);
  // IRQ 3 waits behind IRQ 0 in service: nothing to poll, until the end of interrupt.
  p.pic.PortWrite(0x20, 1, 0x0C);
  EXPECT_EQ(p.pic.PortRead(0x20, 1), 0x00u);
  p.pic.PortWrite(0x20, 1, 0x20);
  p.pic.PortWrite(0x20, 1, 0x0C);
  EXPECT_EQ(p.pic.PortRead(0x20, 1), 0x83u);
  EXPECT_EQ(p.pic.InService(), 0x0008);
}

TEST(Pic8259Model, Irq0To2And8And13AreAlwaysEdgeTriggered) {
  Pic p;
  p.pic.PortWrite(0x4D0, 1, 0xFF);
  p.pic.PortWrite(0x4D1, 1, 0xFF);
  EXPECT_EQ(p.pic.PortRead(0x4D0, 1), 0xF8u);
  EXPECT_EQ(p.pic.PortRead(0x4D1, 1), 0xDEu);
  EXPECT_EQ(p.pic.EdgeLevel(), 0xDEF8);
}

}  // namespace
