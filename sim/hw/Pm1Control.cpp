/*
 * Merges byte and word writes into one 16-bit value and hands it to Written, which stores it and
 * signals a sleep request.
 */
#include "Pm1Control.h"

#include <cstdio>

namespace sim {

uint32_t Pm1Control::PortRead(uint16_t port, unsigned width) {
  if (port == kLastPort) return value_ >> 8;
  return width == 1 ? value_ & 0xFFu : value_;
}

void Pm1Control::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  if (port == kLastPort) {
    Written(uint16_t((value_ & 0x00FF) | (value & 0xFF) << 8));
  } else if (width == 1) {
    Written(uint16_t((value_ & 0xFF00) | (value & 0xFF)));
  } else {
    Written(uint16_t(value));
  }
}

void Pm1Control::Written(uint16_t value) {
  Set(value);
  // Set has already dropped SLP_EN, so only the handler sees it. Writing 0x3401 gives 0x1400 >>
  // 10, sleep type 5.
  if ((value & kSleepEnable) != 0 && sleep_) sleep_(uint8_t((value & kSleepType) >> kSleepTypeShift), value);
}

std::string Pm1Control::DescribeAccess(uint16_t port, unsigned width, uint32_t value, bool write) const {
  if (!write || port != kPort || width != 2) return {};
  char text[40];
  std::snprintf(text, sizeof text, "sleep type %u%s", (value & kSleepType) >> kSleepTypeShift,
                (value & kSleepEnable) ? ", SLP_EN" : "");
  return text;
}

}  // namespace sim
