#include "SmiCommandPort.h"

#include <cstdio>

namespace sim {

uint32_t SmiCommandPort::PortRead(uint16_t port, unsigned width) {
  if (port == kCommandPort && width == 2) return uint32_t(state_.data) << 8 | state_.command;
  if (width != 1) return 0xFFFFFFFFu;
  return port == kCommandPort ? state_.command : state_.data;
}

void SmiCommandPort::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  if (port == kDataPort && width == 1) {
    state_.data = uint8_t(value);
    return;
  }
  if (port != kCommandPort || (width != 1 && width != 2)) return;
  // Stored before the callback so it gets both halves: 0x12AB sends command 0xAB with data 0x12.
  if (width == 2) state_.data = uint8_t(value >> 8);
  state_.command = uint8_t(value);
  if (smi_) smi_(state_.command, state_.data);
}

std::string SmiCommandPort::DescribeAccess(uint16_t port, unsigned width, uint32_t value, bool write) const {
  if (port != kCommandPort || !write) return port == kCommandPort ? "command" : "data";
  const uint8_t data = width == 2 ? uint8_t(value >> 8) : state_.data;
  char text[32];
  std::snprintf(text, sizeof text, "SMI 0x%02X, data 0x%02X", value & 0xFF, data);
  return text;
}

}  // namespace sim
