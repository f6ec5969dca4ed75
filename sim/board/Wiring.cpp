/*
 * Maps devices onto the port and MMIO buses and records for each a reset callback with its power
 * domain, by which the two reset functions later choose.
 */
#include "Wiring.h"

namespace sim {

void DeviceWiring::OnPorts(const char* name, PortDevice& device, std::initializer_list<PortRange> ranges,
                           PowerDomain domain) {
  for (const PortRange& range : ranges) ports_.Map(range.first, range.last, &device, name);
  // The callback holds the device by reference, so the device must outlive the list.
  devices_.push_back({name, domain, [&device] { device.Reset(); }});
}

void DeviceWiring::OnMmio(const char* name, MmioDevice& device, uint64_t base, uint64_t size, PowerDomain domain) {
  mmio_.Map(base, size, &device, name);
  devices_.push_back({name, domain, [&device] { device.Reset(); }});
}

void DeviceWiring::OffBus(const char* name, std::function<void()> reset, PowerDomain domain) {
  devices_.push_back({name, domain, std::move(reset)});
}

void ResetAfterPowerLoss(const std::vector<WiredDevice>& devices) {
  for (const WiredDevice& device : devices) {
    // Main and MainResetEachBoot devices both lose their state here.
    if (device.domain != PowerDomain::Standby) device.reset();
  }
}

void ResetForPlatformReset(const std::vector<WiredDevice>& devices) {
  for (const WiredDevice& device : devices) {
    if (device.domain == PowerDomain::MainResetEachBoot) device.reset();
  }
}

}  // namespace sim
