// What the board's disks are, as a value: the ATA drives (where they sit, their security settings and passwords,
// their medium), the disk controllers' places, and the SMM pieces the firmware has. Part of BoardProfile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hw/PciConfigSpace.h"

namespace sim {

struct DriveSpec {
  std::string name;  // "ahci0" (port 0), "ahci1.2" (port 1, multiplier port 2), "ide1.0" (channel 1, device 0)
  bool ahci = true;
  uint8_t channelOrPort = 0;
  uint8_t deviceOrMultiplierPort = 0;
  bool securitySupported = true;
  bool settingsPreservation = true;
  // Set at the factory (or by an earlier owner); a user password comes up locked. Empty: as the drive has it (none
  // on a new drive). Each value changes only what it names: an identifier alone keeps the master password.
  std::string userPassword;
  std::string masterPassword;
  bool maximum = false;
  std::optional<uint16_t> masterIdentifier;  // none: as the drive has it (0xFFFE from the factory)
  // A file medium (kept between runs, with the drive's passwords); empty: memory.
  std::string image;
  uint64_t sectors = 2048;
};

struct DriveBayProfile {
  std::vector<DriveSpec> drives;
  // Whether the firmware provides the SMM control protocol.
  bool smmControl = true;
  // Bit 1 of the IDE controller's flags: its drives' passwords may be handed to SMM.
  bool ideSmmHandover = true;
  PciLocation ahciController{0, 17, 0};
  // The southbridge's SATA controller has eight ports; an add-in AHCI controller may have up to 32.
  uint8_t ahciPorts = 8;
  PciLocation ideController{0, 20, 1};

  // An AHCI drive on port 0 and an IDE drive on channel 1 as master, security disabled.
  static DriveBayProfile Default();
  // One value by name, as the command line gives it. Returns false when the key is not one of these (*error stays
  // empty) or the value is bad (*error says why).
  bool Set(const std::string& key, const std::string& value, std::string* error);
  static std::vector<std::pair<std::string, std::string>> Keys();
  DriveSpec* Find(const std::string& name);
};

}  // namespace sim
