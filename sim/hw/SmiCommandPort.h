// The chipset's software SMI ports: a byte written to the command port 0xB2 raises an SMI carrying that byte and the
// byte last written to the data port 0xB3. Byte accesses; a 16-bit write at 0xB2 sets the data byte (high) and then
// writes the command byte (low), as one access. Reads give back what was written. Both ports lose their contents
// with power (reset, S3). Not modelled: the SMI enable and status registers, other SMI sources, SMRAM.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "PortBus.h"

namespace sim {

class SmiCommandPort : public PortDevice {
 public:
  static constexpr uint16_t kCommandPort = 0xB2;
  static constexpr uint16_t kDataPort = 0xB3;

  struct State {
    uint8_t command = 0;
    uint8_t data = 0;
  };

  // The SMI, as the processor enters SMM: command and data byte.
  void OnSmi(std::function<void(uint8_t command, uint8_t data)> smi) { smi_ = std::move(smi); }

  // Bytes at both ports; the word only at the command port, where it covers both.
  unsigned AcceptedWidths(uint16_t port) const override { return port == kCommandPort ? kWidth8 | kWidth16 : kWidth8; }
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  void Reset() override { state_ = State{}; }
  // "SMI 0xD1, data 0x00" for a command write; "data" at the data port.
  std::string DescribeAccess(uint16_t port, unsigned width, uint32_t value, bool write) const override;

  const State& Now() const { return state_; }

 private:
  State state_;
  std::function<void(uint8_t, uint8_t)> smi_;
};

}  // namespace sim
