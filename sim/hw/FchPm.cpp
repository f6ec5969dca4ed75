/*
 * Routes one index/data port pair to two banks of byte registers. The index port selects a
 * register and keeps it until rewritten, so software must write the index before using the data
 * port.
 */
#include "FchPm.h"

#include <cstdio>

namespace sim {

void FchPm::Reset() {
  index_ = 0;
  regs_ = resetRegs_;
  indirect_ = resetIndirect_;
}

uint8_t FchPm::Register(uint8_t index) const {
  if (index != kIndirectData) return regs_[index];
  // With 0x1E in 0xD8 and the enable bit set, this returns indirect_[0x1E].
  return (regs_[kIndirectEnable] & kIndirectEnableBit) != 0 ? indirect_[regs_[kIndirectIndex]] : 0;
}

void FchPm::SetRegister(uint8_t index, uint8_t value) {
  if (index == kIndirectData) {
    // While the window is closed the write is dropped.
    if ((regs_[kIndirectEnable] & kIndirectEnableBit) != 0) indirect_[regs_[kIndirectIndex]] = value;
  } else {
    regs_[index] = value;
  }
}

uint32_t FchPm::PortRead(uint16_t port, unsigned /*width*/) { return port == kIndexPort ? index_ : Register(index_); }

void FchPm::PortWrite(uint16_t port, unsigned /*width*/, uint32_t value) {
  if (port == kIndexPort) {
    index_ = uint8_t(value);
  } else {
    SetRegister(index_, uint8_t(value));
  }
}

std::string FchPm::DescribeAccess(uint16_t port, unsigned /*width*/, uint32_t value, bool write) const {
  char text[48];
  if (port == kIndexPort) {
    std::snprintf(text, sizeof text, "index 0x%02X", write ? value : index_);
  } else if (index_ == kIndirectIndex + 1) {
    // Names the inner register even while the window is closed.
    std::snprintf(text, sizeof text, "indirect register 0x%02X", regs_[kIndirectIndex]);
  } else {
    std::snprintf(text, sizeof text, "register 0x%02X", index_);
  }
  return text;
}

}  // namespace sim
