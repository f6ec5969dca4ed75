// The I/O APIC's index/data window.
#include <gtest/gtest.h>

#include "hw/IoApic.h"

namespace {

// Selects a register through offset 0x00, then reads it at 0x10. The selection persists, so a
// later data write lands on the last index chosen.
uint32_t ReadRegister(sim::IoApic& apic, uint8_t index) {
  apic.MmioWrite(0x00, 1, index);
  return uint32_t(apic.MmioRead(0x10, 4));
}

TEST(IoApicModel, RegistersThroughTheWindow) {
  sim::IoApic apic;
  EXPECT_EQ(ReadRegister(apic, 0x00), 0u);
  // Bits 16-23 hold the highest entry number, 0x17 = 23.
  EXPECT_EQ(ReadRegister(apic, 0x01), 0x00170021u) << "24 entries";
  apic.MmioWrite(0x00, 1, 0x00);
  apic.MmioWrite(0x10, 4, 0x04FFFFFF);
  EXPECT_EQ(apic.Id(), 4);
  EXPECT_EQ(ReadRegister(apic, 0x00), 0x04000000u) << "only bits 24-31 hold";
  EXPECT_EQ(apic.Select(), 0x00);

  // Redirection entries come up masked; delivery status and remote IRR are read-only.
  EXPECT_EQ(ReadRegister(apic, 0x10), 0x00010000u);
  // Each entry takes two indexes from 0x10, so 0x10 + 2 * 23 = 0x3E is the last one's low half.
  EXPECT_EQ(ReadRegister(apic, 0x3E), 0x00010000u);
  apic.MmioWrite(0x00, 1, 0x12);
  // Bits 12 and 14 are the read-only ones, so 0x5031 reads back as 0x31.
  apic.MmioWrite(0x10, 4, 0x00005031);
  EXPECT_EQ(ReadRegister(apic, 0x12), 0x00000031u);
  apic.MmioWrite(0x00, 1, 0x13);
  apic.MmioWrite(0x10, 4, 0xFF000000);
  EXPECT_EQ(ReadRegister(apic, 0x13), 0xFF000000u);
  EXPECT_EQ(ReadRegister(apic, 0x40), 0u) << "past the table";

  apic.Reset();
  EXPECT_EQ(apic.Id(), 0);
  EXPECT_EQ(ReadRegister(apic, 0x12), 0x00010000u);
}

}  // namespace
