// The PM1 control register: word and byte access, the write-only sleep enable.
#include <gtest/gtest.h>

#include "hw/Pm1Control.h"

namespace {

TEST(Pm1ControlModel, WordAndByteAccessWithSleepEnableWriteOnly) {
  sim::Pm1Control pm1;
  pm1.PortWrite(0x804, 2, 0x3C01);
  EXPECT_EQ(pm1.Value(), 0x1C01);
  EXPECT_EQ(pm1.PortRead(0x804, 2), 0x1C01u);
  EXPECT_EQ(pm1.PortRead(0x804, 1), 0x01u);
  EXPECT_EQ(pm1.PortRead(0x805, 1), 0x1Cu);
  pm1.PortWrite(0x805, 1, 0x02);
  EXPECT_EQ(pm1.Value(), 0x0201);
  pm1.PortWrite(0x804, 1, 0x00);
  EXPECT_EQ(pm1.Value(), 0x0200);
}

}  // namespace
