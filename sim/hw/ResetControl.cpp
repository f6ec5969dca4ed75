/*
 * Keeps the bits that select the reset kind, then calls the handler if the start bit was written
 * too.
 */
#include "ResetControl.h"

namespace sim {

const char* ResetControl::KindName(Kind kind) {
  switch (kind) {
    case Kind::Soft: return "soft";
    case Kind::Hard: return "hard";
    case Kind::Full: return "full";
  }
  return "?";
}

uint32_t ResetControl::PortRead(uint16_t, unsigned) { return value_; }

void ResetControl::PortWrite(uint16_t, unsigned, uint32_t value) {
  const auto written = uint8_t(value);
  value_ = written & (kHardReset | kFullReset);
  if ((written & kStart) == 0 || !handler_) return;
  // The full bit wins over the hard one: 0x0E is Full, 0x06 Hard, 0x04 Soft.
  const Kind kind = (written & kFullReset) != 0 ? Kind::Full : (written & kHardReset) != 0 ? Kind::Hard : Kind::Soft;
  handler_(kind, written);
}

}  // namespace sim
