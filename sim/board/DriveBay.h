// The board's disks and what stands around them: the ATA drives the profile names, each on the AHCI or the IDE
// controller (the bus-driver stand-ins), the SMI command ports with the drive password SMM handler behind them, and
// the SMM control protocol that raises SMIs there.
//
// The board wires the SMI ports and the drives into their power domains: both lose power with the board (a cold reset,
// a power off, an S3 cycle); through a warm reset the drives keep power and get a link or hardware reset instead
// (WarmReset). SMRAM, and so what the SMM handler keeps, survives S3 but not a new boot. The bus drivers start when the
// boot manager connects the controllers, after the driver images ran and the PCI bus driver published the PCI
// functions (ConnectDisks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DriveProfile.h"
#include "hw/AtaDrive.h"
#include "hw/PortBus.h"
#include "hw/SmiCommandPort.h"
#include "modules/AhciBus.h"
#include "modules/DrivePasswordSmm.h"
#include "modules/IdeBus.h"
#include "modules/SmmControl.h"

namespace sim {

class DxeCore;

class DriveBay {
 public:
  // Throws std::runtime_error when a drive's image file cannot be used. SMIs are raised through the port bus.
  DriveBay(const DriveBayProfile& profile, PortBus& ports);
  ~DriveBay();

  // Power lost and back (the board wires the SMI ports on their own).
  void PowerCycleDrives();
  // A warm reset of the board: the drives keep power; each AHCI port gets a COMRESET, each IDE channel (the
  // southbridge's parallel ATA controller) RESET-. The soft and hard resets of the reset register and a warm
  // ResetSystem are all this one for the drives. The board's power-on handling then leaves them alone until the
  // next boot has begun.
  void WarmReset();
  // The reset that starts every boot: a power cycle of the drives, unless a warm reset came just before.
  void BootReset() {
    if (!powerKept_) PowerCycleDrives();
  }
  // A new boot of the board: SMRAM is empty again; the SMM control protocol (when the profile has one) and the
  // connect handler go into this boot's core.
  void NewBoot(DxeCore& core);
  // Exit-boot-services: the SMM handler closes its hand-over SMIs, as a platform's does when the boot ends.
  void ExitBootServices() { smm_.EndOfBoot(); }
  // The boot manager connects the disk controllers, each on the PCI bus stand-in's handle for its function (pciBus
  // null: the board has no such stand-in). Calls into drivers: run it inside the boot.
  void ConnectDisks(DxeCore& core, PciConfigSpace& space, const PciBus* pciBus);

  std::vector<std::string> DriveNames() const;
  AtaDrive* Drive(const std::string& name);
  // The bus a drive is on and its place there, or null.
  DiskBus* BusOf(const std::string& name, size_t* index);
  AhciBus& Ahci() { return ahci_; }
  IdeBus& Ide() { return ide_; }
  DrivePasswordSmm& SmmHandler() { return smm_; }
  SmiCommandPort& SmiPorts() { return smiPorts_; }
  SmmControl& Control() { return control_; }

 private:
  AtaDrive* Find(const DrivePasswordSmm::DriveAddress& address, std::string* name);

  DriveBayProfile profile_;
  SmiCommandPort smiPorts_;
  SmmControl control_;
  DrivePasswordSmm smm_;
  AhciBus ahci_;
  IdeBus ide_;
  std::vector<std::pair<std::string, std::unique_ptr<AtaDrive>>> drives_;
  bool powerKept_ = false;  // a warm reset ended the last boot; cleared when the next one begins
};

}  // namespace sim
