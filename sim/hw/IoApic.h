// The southbridge's I/O APIC at 0xFEC00000: an 8-bit register select at offset 0
// (also taken as a dword, whose low byte names the register) and a data window at
// offset 0x10 taken as whole dwords only. Register 0 holds the APIC ID in bits
// 24-31, register 1 the version (24 redirection entries), register 2 the
// arbitration ID; registers 0x10-0x3F are the 24 redirection entries, two dwords
// each, masked at power-on. Interrupt delivery through the redirection entries is
// not modelled: the board's interrupts reach the processor through the 8259 pair.
#pragma once

#include <array>
#include <cstdint>

#include "MmioBus.h"

namespace sim {

class IoApic : public MmioDevice {
 public:
  static constexpr uint64_t kBase = 0xFEC00000;
  static constexpr uint64_t kSize = 0x1000;
  static constexpr uint64_t kSelectOffset = 0x00;
  static constexpr uint64_t kDataOffset = 0x10;
  static constexpr uint8_t kIdRegister = 0x00;
  static constexpr uint8_t kVersionRegister = 0x01;
  static constexpr uint8_t kArbitrationRegister = 0x02;
  static constexpr uint8_t kRedirectionFirst = 0x10;
  static constexpr unsigned kRedirectionEntries = 24;
  static constexpr uint32_t kVersion = 0x00170021;

  IoApic() { Reset(); }

  // The select register decodes its byte or the whole dword; the data window only dwords.
  unsigned AcceptedWidths(uint64_t offset) const override {
    return offset == kSelectOffset ? (kWidth8 | kWidth32) : kWidth32;
  }
  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;
  // "select 0x10 (redirection 0 low)", "data: ID"
  std::string DescribeAccess(uint64_t offset, unsigned width, uint64_t value, bool write) const override;
  // Power-on: ID 0, every redirection entry masked.
  void Reset() override;

  uint8_t Id() const { return uint8_t(id_ >> 24); }
  uint8_t Select() const { return select_; }
  // A register's value as the data window would show it.
  uint32_t Register(uint8_t index) const;

 private:
  void WriteRegister(uint8_t index, uint32_t value);

  uint8_t select_ = 0;
  uint32_t id_ = 0;
  std::array<uint64_t, kRedirectionEntries> redirection_{};
};

}  // namespace sim
