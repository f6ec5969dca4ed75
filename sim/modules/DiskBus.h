// What the IDE and AHCI bus-driver stand-ins share. Each is a disk controller on the PCI bus with the drives the board
// attached to it, and does what a disk bus driver does when the boot manager connects it: opens its controller's PCI
// I/O BY_DRIVER (on the PCI bus stand-in's handle for the controller's function; on a board without that stand-in, or
// where no function sits at the controller's place, on a controller handle it publishes itself, with the same PCI I/O),
// gives each drive a child handle with its device path below the controller's, reads each drive's IDENTIFY data into
// the drive's device record, installs block I/O on the drives that are readable, and calls the drive security hook
// for each drive, when a driver has published it. A later ConnectController on the controller handle installs block
// I/O on drives that became readable since (an unlock).
//
// The records and the three command functions in them are the subclass's (IdeBus, AhciBus); every command they pass
// to a drive goes through Run, which keeps a trace of it for tests (the control word and identifier of a security
// data block, never its password) and writes the security commands to the boot log.
#pragma once

#include <Protocol/BlockIo.h>
#include <Protocol/DriveSecurityHook.h>
#include <Protocol/PciIo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hw/AtaDrive.h"
#include "hw/PciConfigSpace.h"
#include "modules/PciBus.h"

namespace sim {

class DxeCore;

// One command as a bus driver passed it to a drive.
struct DiskCommand {
  std::string drive;
  uint8_t command = 0;
  uint8_t features = 0;
  uint8_t deviceByte = 0;
  uint16_t control = 0;     // word 0 of a security data block
  uint16_t identifier = 0;  // word 17 of a security data block
  size_t bytes = 0;
  bool completed = false;
};

class DiskBus {
 public:
  // A drive on this controller: IDE channel and device, or AHCI port and multiplier port.
  struct Attachment {
    std::string name;
    AtaDrive* drive;
    uint8_t channelOrPort;
    uint8_t deviceOrMultiplierPort;
  };

  DiskBus(std::string name, PciLocation location);
  virtual ~DiskBus();
  DiskBus(const DiskBus&) = delete;
  DiskBus& operator=(const DiskBus&) = delete;

  void Attach(Attachment attachment);
  const std::vector<Attachment>& Drives() const { return drives_; }
  const std::string& Name() const { return name_; }
  PciLocation Location() const { return location_; }

  // Connecting the controller, as the boot manager does after the drivers' entry points, with the PCI bus stand-in's
  // devices of this boot (null: the board has none). Calls into drivers: run it inside the boot (Board::RunInBoot).
  void Start(DxeCore& core, PciConfigSpace& space, const PciBus* pciBus);
  // UninstallDriveSecurity for each drive, as the bus driver's stop does; the handles stay.
  void Stop(DxeCore& core);
  // ConnectController reaching this controller: block I/O on the drives readable now. False for another handle.
  bool Connect(DxeCore& core, EFI_HANDLE controller);

  // The handle with the controller's PCI I/O this boot, and the handle the bus driver opened it as (its agent).
  EFI_HANDLE ControllerHandle() const { return controllerHandle_; }
  EFI_HANDLE DriverHandle() const { return driverHandle_; }
  EFI_HANDLE DriveHandle(size_t index) const;
  // What InstallDriveSecurity answered for the drive this boot (EFI_NOT_STARTED: not called).
  EFI_STATUS HookStatus(size_t index) const;
  bool HasBlockIo(size_t index) const;
  EFI_BLOCK_IO_PROTOCOL* BlockIo(size_t index);
  // The device record the hook was given (IDE_DEVICE_RECORD or AHCI_DEVICE_RECORD).
  virtual void* DeviceRecord(size_t index) = 0;
  virtual UINT8 BusMode() const = 0;
  const std::vector<DiskCommand>& Commands() const { return commands_; }
  void ClearCommands() { commands_.clear(); }
  // A controller fault for tests: the command, by its code, never reaches a drive and ends in a device error (its
  // data buffer untouched); every time, or only the next time it comes. 0 refuses nothing.
  enum class Refusal { Always, Once };
  void RefuseCommand(uint8_t command, Refusal refusal = Refusal::Always) {
    refused_ = command;
    refuseOnce_ = refusal == Refusal::Once;
  }

  // One command to the drive; EFI_SUCCESS when it completed, EFI_DEVICE_ERROR when it was aborted.
  EFI_STATUS Run(size_t index, const AtaCommand& command, uint8_t* in, const uint8_t* out, size_t bytes);
  // The controller's PCI I/O as the bus driver opened it this boot (null before Start).
  EFI_PCI_IO_PROTOCOL* PciIo() { return pciIo_; }

  struct BlockIoSlot;

 protected:
  // A new boot: the records as the bus driver fills them before calling the hook, identify data aside.
  virtual void BuildRecords(DxeCore& core) = 0;
  virtual std::vector<uint8_t> DevicePathOf(size_t index) const = 0;
  // A drive's device path: the controller handle's path, the bus's own node for the drive, the end node.
  std::vector<uint8_t> PathBelowController(const void* driveNode, size_t driveNodeSize) const;
  virtual uint8_t* IdentifyCopy(size_t index) = 0;
  // What the logs call the drive: "ahci0 (port 0)".
  std::string Describe(size_t index) const;

 private:
  void InstallBlockIo(DxeCore& core, size_t index);
  // Opens the controller's PCI I/O BY_DRIVER, on the PCI bus's handle or one of its own; false when it cannot.
  bool BindController(DxeCore& core, PciConfigSpace& space, const PciBus* pciBus);

  std::string name_;
  PciLocation location_;
  std::vector<Attachment> drives_;
  std::unique_ptr<PciDevice> ownFunction_;  // the controller handle published without a PCI bus stand-in
  EFI_PCI_IO_PROTOCOL* pciIo_ = nullptr;
  std::vector<uint8_t> controllerPath_;  // without its end node
  EFI_HANDLE controllerHandle_ = nullptr;
  EFI_HANDLE driverHandle_ = nullptr;
  std::vector<EFI_HANDLE> driveHandles_;
  std::vector<std::vector<uint8_t>> devicePaths_;
  std::vector<EFI_STATUS> hookStatus_;
  std::vector<std::unique_ptr<BlockIoSlot>> blockIo_;
  std::vector<DiskCommand> commands_;
  uint8_t refused_ = 0;
  bool refuseOnce_ = false;
};

}  // namespace sim
