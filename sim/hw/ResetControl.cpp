/*
 * Keeps the two bits that choose the reset kind and calls the handler when a write carries the
 * start bit.
 */
#include "ResetControl.h"

namespace sim {

namespace {

// Bit 3 outranks bit 1: 0x0E is full, 0x06 hard and 0x04 soft.
ResetControl::Kind KindOf(uint8_t written) {
  if ((written & ResetControl::kFullReset) != 0) return ResetControl::Kind::Full;
  return (written & ResetControl::kHardReset) != 0 ? ResetControl::Kind::Hard : ResetControl::Kind::Soft;
}

}  // namespace

const char* ResetControl::KindName(Kind kind) {
  switch (kind) {
    case Kind::Soft: return "soft";
    case Kind::Hard: return "hard";
    case Kind::Full: return "full";
  }
  return "?";
}

std::string ResetControl::DescribeAccess(uint16_t, unsigned, uint32_t value, bool write) const {
  const auto byte = uint8_t(value);
  if (write && (byte & kStart) != 0) return std::string(KindName(KindOf(byte))) + " reset";
  if ((byte & kFullReset) != 0) return "full reset chosen";
  return (byte & kHardReset) != 0 ? "hard reset chosen" : "soft reset chosen";
}

uint32_t ResetControl::PortRead(uint16_t, unsigned) { return value_; }

void ResetControl::PortWrite(uint16_t, unsigned, uint32_t value) {
  const auto written = uint8_t(value);
  // Stored before the handler runs, so Value() already shows the new choice there, without the
  // start bit.
  value_ = written & (kHardReset | kFullReset);
  if ((written & kStart) == 0 || !handler_) return;
  handler_(KindOf(written), written);
}

}  // namespace sim
