#include "FchPm.h"

namespace sim {

void FchPm::Reset() {
  index_ = 0;
  regs_ = resetRegs_;
  indirect_ = resetIndirect_;
}

uint8_t FchPm::Register(uint8_t index) const {
  if (index != kIndirectData) return regs_[index];
  return (regs_[kIndirectEnable] & kIndirectEnableBit) != 0 ? indirect_[regs_[kIndirectIndex]] : 0;
}

void FchPm::SetRegister(uint8_t index, uint8_t value) {
  if (index == kIndirectData) {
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

}  // namespace sim
