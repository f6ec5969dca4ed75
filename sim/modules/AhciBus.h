// Stand-in for the AHCI bus driver: an AHCI controller with drives on its ports (directly, multiplier port 0). The
// controller's AHCI_CONTROLLER_RECORD, shared by its drives, carries the PCI I/O and the three command functions;
// each drive's AHCI_DEVICE_RECORD its handle, port and multiplier port, IDENTIFY data and the controller record.
#pragma once

#include <memory>
#include <vector>

#include "DiskBus.h"

namespace sim {

class AhciBus : public DiskBus {
 public:
  explicit AhciBus(PciLocation location);
  ~AhciBus() override;

  void* DeviceRecord(size_t index) override;
  UINT8 BusMode() const override { return DRIVE_BUS_MODE_AHCI; }
  AHCI_CONTROLLER_RECORD& ControllerRecord() { return controller_; }

  struct DeviceSlot;

 protected:
  void BuildRecords(DxeCore& core) override;
  std::vector<uint8_t> DevicePathOf(size_t index) const override;
  uint8_t* IdentifyCopy(size_t index) override;

 private:
  AHCI_CONTROLLER_RECORD controller_{};
  std::vector<std::unique_ptr<DeviceSlot>> slots_;
};

}  // namespace sim
