// Port 0x80: the POST code display, a byte register. Keeps every code written, in order.
#pragma once

#include <string>

#include <cstdint>
#include <vector>

#include "PortBus.h"

namespace sim {

class PostCodePort : public PortDevice {
 public:
  static constexpr uint16_t kPort = 0x80;

  unsigned AcceptedWidths(uint16_t /*port*/) const override { return kWidth8; }
  uint32_t PortRead(uint16_t, unsigned) override { return codes_.empty() ? 0xFF : codes_.back(); }
  void PortWrite(uint16_t, unsigned, uint32_t value) override { codes_.push_back(uint8_t(value)); }
  std::string DescribeAccess(uint16_t, unsigned, uint32_t value, bool write) const override {
    return write ? "POST code 0x" + std::string(1, "0123456789ABCDEF"[value >> 4 & 15]) + "0123456789ABCDEF"[value & 15]
                 : std::string();
  }

  const std::vector<uint8_t>& Codes() const { return codes_; }

 private:
  std::vector<uint8_t> codes_;
};

}  // namespace sim
