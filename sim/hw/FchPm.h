// The FCH power-management registers behind the index/data pair 0xCD6/0xCD7:
// 256 byte registers. Register 0xD8 is itself an index and 0xD9 the data window
// of a second block of 256 byte registers; index 0x1E of that block holds the
// chipset's variant marker. The window opens on that block only while bit 5 of
// register 0xC8 is set, which is why the drivers set it before they read the
// marker; with the bit clear 0xD9 reads 0 and takes no write (what the part
// shows there then is not known here: anything but the marker). Both ports are
// byte registers.
#pragma once

#include <array>
#include <cstdint>

#include "PortBus.h"

namespace sim {

class FchPm : public PortDevice {
 public:
  static constexpr uint16_t kIndexPort = 0xCD6;
  static constexpr uint16_t kDataPort = 0xCD7;
  static constexpr uint8_t kIndirectIndex = 0xD8;
  static constexpr uint8_t kIndirectData = 0xD9;
  static constexpr uint8_t kVariantMarker = 0x1E;   // in the indirect block
  static constexpr uint8_t kIndirectEnable = 0xC8;  // bit 5 opens the window
  static constexpr uint8_t kIndirectEnableBit = 0x20;

  unsigned AcceptedWidths(uint16_t /*port*/) const override { return kWidth8; }
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  // "index 0x24", "register 0x24", "indirect register 0x1E"
  std::string DescribeAccess(uint16_t port, unsigned width, uint32_t value, bool write) const override;
  void Reset() override;

  // Power-on values, which the registers also take now.
  void Define(uint8_t index, uint8_t value) { resetRegs_[index] = regs_[index] = value; }
  void DefineIndirect(uint8_t index, uint8_t value) { resetIndirect_[index] = indirect_[index] = value; }

  // Access as through the ports, for set-up and inspection.
  uint8_t Register(uint8_t index) const;
  void SetRegister(uint8_t index, uint8_t value);
  uint8_t IndirectRegister(uint8_t index) const { return indirect_[index]; }

 private:
  uint8_t index_ = 0;
  std::array<uint8_t, 256> regs_{};
  std::array<uint8_t, 256> resetRegs_{};
  std::array<uint8_t, 256> indirect_{};
  std::array<uint8_t, 256> resetIndirect_{};
};

}  // namespace sim
