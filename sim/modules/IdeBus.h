// Stand-in for the IDE bus driver: an IDE controller with up to two channels of two drives each. Each drive's
// IDE_DEVICE_RECORD carries the controller handle, the controller's flags record (whose bit 1 allows the SMM
// hand-over, from the board profile), the PCI I/O, the drive's handle and IDENTIFY data, channel and device, the
// channel's command and control block ports in the two words the hook copies to SMM, and the three command functions.
// Those select the drive by the device byte they are given (bit 4), as the channel's device register does; the
// data-out function, which has none, talks to the record's own drive.
#pragma once

#include <memory>
#include <vector>

#include "DiskBus.h"

namespace sim {

class IdeBus : public DiskBus {
 public:
  // The legacy command and control block ports of channels 0 and 1.
  static constexpr uint16_t kCommandBlock[2] = {0x1F0, 0x170};
  static constexpr uint16_t kControlBlock[2] = {0x3F6, 0x376};

  IdeBus(PciLocation location, bool smmHandover);
  ~IdeBus() override;

  void* DeviceRecord(size_t index) override;
  UINT8 BusMode() const override { return DRIVE_BUS_MODE_IDE; }
  IDE_CONTROLLER_RECORD& ControllerRecord() { return controller_; }

  struct DeviceSlot;

 protected:
  void BuildRecords(DxeCore& core) override;
  std::vector<uint8_t> DevicePathOf(size_t index) const override;
  uint8_t* IdentifyCopy(size_t index) override;

 private:
  friend struct IdeThunks;
  // The drive at that channel and device, or npos.
  size_t DriveAt(uint8_t channel, uint8_t device) const;

  bool smmHandover_;
  IDE_CONTROLLER_RECORD controller_{};
  std::vector<std::unique_ptr<DeviceSlot>> slots_;
};

}  // namespace sim
