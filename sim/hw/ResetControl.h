// The reset control register at port 0xCF9. Writing it with bit 2 set resets the
// platform; bits 1 and 3 of the same write choose how, and are kept:
//   bit 3 set:             full reset, the board is power-cycled (a cold reset);
//   bit 1 set, bit 3 clear: hard reset, the platform is reset without a power
//                           cycle (a warm reset);
//   both clear:            soft reset, only the processor is re-initialised (warm).
// Bit 2 reads back as 0, as do the bits the register does not keep.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "PortBus.h"

namespace sim {

class ResetControl : public PortDevice {
 public:
  static constexpr uint16_t kPort = 0xCF9;
  static constexpr uint8_t kHardReset = 0x02;
  static constexpr uint8_t kStart = 0x04;
  static constexpr uint8_t kFullReset = 0x08;

  enum class Kind { Soft, Hard, Full };
  static const char* KindName(Kind kind);

  // Called with the kind of reset and the byte written; the board ends the boot.
  using Handler = std::function<void(Kind kind, uint8_t written)>;
  void OnReset(Handler handler) { handler_ = std::move(handler); }

  // Byte registers only.
  unsigned AcceptedWidths(uint16_t /*port*/) const override { return kWidth8; }
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  void Reset() override { value_ = 0; }
  // "full reset" for a write that starts one; the kept bits otherwise.
  std::string DescribeAccess(uint16_t port, unsigned width, uint32_t value, bool write) const override;

  uint8_t Value() const { return value_; }

 private:
  uint8_t value_ = 0;
  Handler handler_;
};

}  // namespace sim
