// Super I/O hardware monitor behind the index/data pair 0x295/0x296: sixteen
// banks of 256 registers, the bank chosen by bits 0-3 of register 0x4E (which
// every bank shares). Bank 0 holds the chassis-intrusion latch: register 0x42
// bit 4 reads 1 once the case has been opened and stays set, on standby power,
// until software pulses register 0x46 bit 7 from 1 back to 0.
//
// The bank field is modelled four bits wide, although a three-bit field (bit 3
// reserved) is also described for this monitor: a driver that keeps bit 3 set
// while it means bank 2 lands in bank 10 here, as it would on a part that decodes
// four bits, while a driver that clears bit 3 selects the right bank on either
// kind of part. Both drivers that use the monitor clear bits 0-3.
#pragma once

#include <array>
#include <cstdint>

#include "PortBus.h"

namespace sim {

class SuperIoHwm : public PortDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x295;
  static constexpr uint16_t kDataPort = 0x296;
  static constexpr uint8_t kBankSelect = 0x4E;
  static constexpr uint8_t kCaseOpenStatus = 0x42;
  static constexpr uint8_t kCaseOpenLatchBit = 0x10;
  static constexpr uint8_t kCaseOpenControl = 0x46;
  static constexpr uint8_t kCaseOpenClearBit = 0x80;

  SuperIoHwm();

  // Byte registers only.
  unsigned AcceptedWidths(uint16_t /*port*/) const override { return kWidth8; }
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  // "index 0x4E (bank select)", "bank 0 register 0x42 -> 0x10"
  std::string DescribeAccess(uint16_t port, unsigned width, uint32_t value, bool write) const override;
  // The latch lives on standby power: a platform reset leaves it as it is.
  void Reset() override;

  // The intrusion switch closing: sets the latch.
  void OpenCase() { caseOpenLatch_ = true; }
  bool CaseOpenLatched() const { return caseOpenLatch_; }

  uint8_t Bank() const { return bankSelect_ & 0x0F; }
  // Direct register access for set-up and inspection, bypassing the ports.
  uint8_t Register(uint8_t bank, uint8_t index) const;
  void SetRegister(uint8_t bank, uint8_t index, uint8_t value);

 private:
  uint8_t ReadRegister(uint8_t index) const;
  void WriteRegister(uint8_t index, uint8_t value);

  uint8_t index_ = 0;
  uint8_t bankSelect_ = 0x80;
  bool caseOpenLatch_ = false;
  std::array<std::array<uint8_t, 256>, 16> banks_{};
};

}  // namespace sim
