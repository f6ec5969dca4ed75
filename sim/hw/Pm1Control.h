// The ACPI PM1 control register at I/O port 0x804 (16-bit, or two bytes at 0x804
// and 0x805; no dword, no word at 0x805): SCI_EN in bit 0, the sleep type SLP_TYP in bits 10-12 and SLP_EN
// in bit 13, which is write-only and reads 0. It sits in the always-powered part
// of the chipset, so a platform reset keeps what it holds. A write with SLP_EN
// set asks the chipset to enter the sleep state SLP_TYP names: the board is told
// (type 5 is soft off, which ends the boot); the other sleep states themselves
// are not modelled.
#pragma once

#include <cstdint>
#include <functional>

#include "PortBus.h"

namespace sim {

class Pm1Control : public PortDevice {
 public:
  static constexpr uint16_t kPort = 0x804;
  static constexpr uint16_t kLastPort = 0x805;
  static constexpr uint16_t kSciEnable = 0x0001;
  static constexpr uint16_t kSleepType = 0x1C00;
  static constexpr uint16_t kSleepEnable = 0x2000;
  static constexpr unsigned kSleepTypeShift = 10;
  static constexpr uint8_t kSoftOff = 5;

  // Called with the sleep type and the value written when SLP_EN is set.
  using SleepHandler = std::function<void(uint8_t sleepType, uint16_t written)>;
  void OnSleep(SleepHandler handler) { sleep_ = std::move(handler); }

  unsigned AcceptedWidths(uint16_t port) const override { return port == kPort ? kWidth8 | kWidth16 : kWidth8; }
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  // "sleep type 5, SLP_EN"
  std::string DescribeAccess(uint16_t port, unsigned width, uint32_t value, bool write) const override;

  uint16_t Value() const { return value_; }
  // What the register holds, as the last sleep or resume left it.
  void Set(uint16_t value) { value_ = uint16_t(value & ~kSleepEnable); }

 private:
  void Written(uint16_t value);

  uint16_t value_ = 0;
  SleepHandler sleep_;
};

}  // namespace sim
