#include "SuperIoHwm.h"

#include <cstdio>

namespace sim {

SuperIoHwm::SuperIoHwm() { Reset(); }

// Register contents and the case-open latch are left as they are.
void SuperIoHwm::Reset() {
  index_ = 0;
  bankSelect_ = 0x80;  // bank 0, high byte of the vendor ID selected
}

uint8_t SuperIoHwm::Register(uint8_t bank, uint8_t index) const {
  // Bank select is checked first because it is the same register in every bank.
  if (index == kBankSelect) return bankSelect_;
  if (bank == 0 && index == kCaseOpenStatus) {
    return uint8_t((banks_[0][index] & ~kCaseOpenLatchBit) | (caseOpenLatch_ ? kCaseOpenLatchBit : 0));
  }
  return banks_[bank & 0x0F][index];
}

void SuperIoHwm::SetRegister(uint8_t bank, uint8_t index, uint8_t value) {
  if (index == kBankSelect) {
    bankSelect_ = value;
    return;
  }
  banks_[bank & 0x0F][index] = value;
}

uint8_t SuperIoHwm::ReadRegister(uint8_t index) const { return Register(Bank(), index); }

void SuperIoHwm::WriteRegister(uint8_t index, uint8_t value) {
  if (index == kBankSelect) {
    bankSelect_ = value;
    return;
  }
  uint8_t& reg = banks_[Bank()][index];
  if (Bank() == 0 && index == kCaseOpenControl) {
    // Needs the old content, so it precedes the store; only a 1 to 0 change clears the latch.
    const bool falling = (reg & kCaseOpenClearBit) != 0 && (value & kCaseOpenClearBit) == 0;
    if (falling) caseOpenLatch_ = false;
  }
  if (Bank() == 0 && index == kCaseOpenStatus) {
    // The latch bit is read-only.
    value = uint8_t((value & ~kCaseOpenLatchBit) | (reg & kCaseOpenLatchBit));
  }
  reg = value;
}

uint32_t SuperIoHwm::PortRead(uint16_t port, unsigned /*width*/) {
  return port == kIndexPort ? index_ : ReadRegister(index_);
}

void SuperIoHwm::PortWrite(uint16_t port, unsigned /*width*/, uint32_t value) {
  if (port == kIndexPort) {
    index_ = uint8_t(value);
  } else {
    WriteRegister(index_, uint8_t(value));
  }
}

std::string SuperIoHwm::DescribeAccess(uint16_t port, unsigned /*width*/, uint32_t value, bool write) const {
  char text[64];
  if (port == kIndexPort) {
    std::snprintf(text, sizeof text, "index 0x%02X%s", write ? value : index_,
                  (write ? value : index_) == kBankSelect ? " (bank select)" : "");
  } else if (index_ == kBankSelect) {
    std::snprintf(text, sizeof text, "bank select 0x%02X (bank %u)", value, value & 0x0F);
  } else {
    std::snprintf(text, sizeof text, "bank %u register 0x%02X", Bank(), index_);
  }
  return text;
}

}  // namespace sim
