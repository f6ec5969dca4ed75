// How devices sit on the board: each is registered once, with the port ranges or
// the MMIO range it answers and the power domain that decides when it goes back
// to its power-on state.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "hw/MmioBus.h"
#include "hw/PortBus.h"

namespace sim {

enum class PowerDomain {
  // Always powered: keeps its state through platform resets and S3.
  Standby,
  // Main power: reset at board power-on and when S3 takes the power away.
  Main,
  // Main power, and also reset by the platform reset that starts every boot.
  MainResetEachBoot,
};

struct PortRange {
  uint16_t first;
  uint16_t last;  // inclusive
};

struct WiredDevice {
  const char* name;
  PowerDomain domain;
  std::function<void()> reset;
};

// An access on the LPC bus takes about a microsecond; a device behind this
// adapter costs the board that much virtual time per access, so a driver that
// only polls it still sees its clock move.
class TimedPortDevice : public PortDevice {
 public:
  static constexpr uint64_t kAccessNs = 1000;
  TimedPortDevice(PortDevice& inner, std::function<void(uint64_t)> advance)
      : inner_(inner), advance_(std::move(advance)) {}
  uint32_t PortRead(uint16_t port, unsigned width) override {
    advance_(kAccessNs);
    return inner_.PortRead(port, width);
  }
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override {
    advance_(kAccessNs);
    inner_.PortWrite(port, width, value);
  }
  void Reset() override { inner_.Reset(); }
  unsigned AcceptedWidths(uint16_t port) const override { return inner_.AcceptedWidths(port); }
  std::string DescribeAccess(uint16_t port, unsigned width, uint32_t value, bool write) const override {
    return inner_.DescribeAccess(port, width, value, write);
  }

 private:
  PortDevice& inner_;
  std::function<void(uint64_t)> advance_;
};

// Registers devices on the buses in the order given (a later claim of a port
// wins) and keeps their resets.
class DeviceWiring {
 public:
  DeviceWiring(PortBus& ports, MmioBus& mmio) : ports_(ports), mmio_(mmio) {}

  void OnPorts(const char* name, PortDevice& device, std::initializer_list<PortRange> ranges, PowerDomain domain);
  void OnMmio(const char* name, MmioDevice& device, uint64_t base, uint64_t size, PowerDomain domain);
  // A device on no bus of its own (the processor, the PCI configuration space).
  void OffBus(const char* name, std::function<void()> reset, PowerDomain domain);

  std::vector<WiredDevice> Take() { return std::move(devices_); }

 private:
  PortBus& ports_;
  MmioBus& mmio_;
  std::vector<WiredDevice> devices_;
};

// Power loss: every device outside the standby domain. Platform reset: only the
// devices that every boot's reset reaches.
void ResetAfterPowerLoss(const std::vector<WiredDevice>& devices);
void ResetForPlatformReset(const std::vector<WiredDevice>& devices);

}  // namespace sim
