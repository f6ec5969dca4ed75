#include "DriveProfile.h"

#include <sys/stat.h>

#include <stdexcept>

#include "hw/DriveMedium.h"

namespace sim {

namespace {

// An ATA password is a 32-byte block.
constexpr size_t kMaxPasswordLength = 32;

// "ahci3", "ahci3.1", "ide1.0".
bool ParseDriveName(const std::string& name, DriveSpec* spec) {
  const bool ahci = name.rfind("ahci", 0) == 0;
  const bool ide = name.rfind("ide", 0) == 0;
  if (!ahci && !ide) return false;
  const std::string place = name.substr(ahci ? 4 : 3);
  const size_t dot = place.find('.');
  unsigned first = 0, second = 0;
  try {
    size_t used = 0;
    first = unsigned(std::stoul(place.substr(0, dot), &used, 10));
    // stoul stops at the first character it cannot use, so its count must cover the whole part:
    // "ahci3x" uses 1 of 2 characters and is refused.
    if (used != (dot == std::string::npos ? place.size() : dot)) return false;
    if (dot != std::string::npos) {
      second = unsigned(std::stoul(place.substr(dot + 1), &used, 10));
      if (used != place.size() - dot - 1) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  if (ahci && (first > 31 || second > 15)) return false;
  // An IDE name must give its device, while "ahci3" alone means multiplier port 0.
  if (ide && (dot == std::string::npos || first > 1 || second > 1)) return false;
  // Written only once all checks have passed, so a refused name leaves the spec as it was.
  spec->name = name;
  spec->ahci = ahci;
  spec->channelOrPort = uint8_t(first);
  spec->deviceOrMultiplierPort = uint8_t(second);
  return true;
}

// "B:D.F", decimal or 0x-hexadecimal numbers.
bool ParsePci(const std::string& text, PciLocation* out) {
  const size_t colon = text.find(':');
  const size_t dot = text.find('.');
  if (colon == std::string::npos || dot == std::string::npos || dot < colon) return false;
  try {
    // Base 0 takes the radix from the prefix: "0:0x14.1" and "0:20.1" give the same place.
    const unsigned long bus = std::stoul(text.substr(0, colon), nullptr, 0);
    const unsigned long device = std::stoul(text.substr(colon + 1, dot - colon - 1), nullptr, 0);
    const unsigned long function = std::stoul(text.substr(dot + 1), nullptr, 0);
    // PCI has 8 bits for the bus, 5 for the device and 3 for the function.
    if (bus > 255 || device > 31 || function > 7) return false;
    *out = {uint8_t(bus), uint8_t(device), uint8_t(function)};
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A file given as a drive's medium is the board's own drive image (the drive's
// sectors, then its service sector) or not there yet: anything else, a user's
// file, is refused before a byte of it changes.
bool CheckDriveImage(const std::string& key, const DriveSpec& spec, std::string* error) {
  constexpr uint64_t kSector = DriveMedium::kSectorSize;
  struct stat info {};
  if (spec.image.empty() || ::stat(spec.image.c_str(), &info) != 0) return true;
  if (!S_ISREG(info.st_mode)) {
    *error = key + ": " + spec.image + " is " + (S_ISDIR(info.st_mode) ? "a directory" : "not a regular file") +
             ", not a drive image";
    return false;
  }
  const auto size = uint64_t(info.st_size);
  const uint64_t expected = (spec.sectors + 1) * kSector;
  if (size == expected) return true;
  *error = key + ": " + spec.image + " is not a drive image of this board (" + std::to_string(size) + " bytes; drive " +
           spec.name + " of " + std::to_string(spec.sectors) + " sectors has " + std::to_string(expected) +
           " with its service sector); left as it is";
  if (size % kSector == 0 && size >= 2 * kSector) {
    *error += " (for an image of " + std::to_string(size / kSector - 1) + " sectors, give drive." + spec.name +
              ".sectors first)";
  }
  return false;
}

bool ParseFlag(const std::string& value, bool* out) {
  if (value != "0" && value != "1") return false;
  *out = value == "1";
  return true;
}

}  // namespace

DriveBayProfile DriveBayProfile::Default() {
  DriveBayProfile profile;
  DriveSpec ahci, ide;
  ParseDriveName("ahci0", &ahci);
  ParseDriveName("ide1.0", &ide);
  profile.drives = {ahci, ide};
  return profile;
}

DriveSpec* DriveBayProfile::Find(const std::string& name) {
  for (DriveSpec& spec : drives) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> DriveBayProfile::Keys() {
  return {
      {"drives", "none|LIST: the ATA drives, ahciPORT[.MULTIPLIER] and ideCHANNEL.DEVICE names (ahci0,ide1.0)"},
      {"drive.NAME.user", "TEXT: a user password the drive has (it comes up locked)"},
      {"drive.NAME.master", "TEXT: the drive's master password"},
      {"drive.NAME.master-id", "N: its master password identifier (0xFFFE from the factory), master password kept"},
      {"drive.NAME.level", "high|max: the security level of the user password"},
      {"drive.NAME.security", "0|1: the drive has the Security feature set"},
      {"drive.NAME.ssp", "0|1: software settings preservation supported and enabled"},
      {"drive.NAME.image", "FILE: keep the medium, and the drive's passwords, in a file"},
      {"drive.NAME.sectors", "N: the medium's size in 512-byte sectors (2048)"},
      {"ahci-ports", "N: ports of the AHCI controller, 8 as the southbridge's (up to 32: an add-in controller)"},
      {"smm-control", "0|1: the firmware provides the SMM control protocol"},
      {"ide-smm-handover", "0|1: the IDE controller flag that lets passwords go to SMM"},
      {"ahci-pci", "B:D.F: where the AHCI controller sits (0:17.0)"},
      {"ide-pci", "B:D.F: where the IDE controller sits (0:20.1)"},
  };
}

bool DriveBayProfile::Set(const std::string& key, const std::string& value, std::string* error) {
  if (key == "drives") {
    std::vector<DriveSpec> list;
    size_t at = 0;
    while (value != "none" && at <= value.size()) {
      const size_t comma = value.find(',', at);
      const std::string name = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      DriveSpec spec;
      if (const DriveSpec* known = Find(name)) spec = *known;
      if (!ParseDriveName(name, &spec)) {
        *error = "drives takes none or names like ahci0, ahci1.2, ide0.1; not '" + name + "'";
        return false;
      }
      if (spec.ahci && spec.channelOrPort >= ahciPorts) {
        *error = "the AHCI controller has ports 0 to " + std::to_string(ahciPorts - 1) + " (ahci-ports=N); not '" +
                 name + "'";
        return false;
      }
      for (const DriveSpec& other : list) {
        if (other.name == name) {
          *error = "drive " + name + " is listed twice";
          return false;
        }
      }
      list.push_back(spec);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    drives = list;
    return true;
  }
  if (key == "ahci-ports") {
    unsigned ports = 0;
    try {
      size_t used = 0;
      ports = unsigned(std::stoul(value, &used, 10));
      if (used != value.size()) ports = 0;
    } catch (const std::exception&) {
    }
    if (ports < 1 || ports > 32) {
      *error = "ahci-ports takes 1 to 32";
      return false;
    }
    for (const DriveSpec& spec : drives) {
      if (spec.ahci && spec.channelOrPort >= ports) {
        *error = "drive " + spec.name + " is on a port past ahci-ports=" + value;
        return false;
      }
    }
    ahciPorts = uint8_t(ports);
    return true;
  }
  if (key == "smm-control") {
    if (!ParseFlag(value, &smmControl)) *error = "smm-control takes 0 or 1";
    return error->empty();
  }
  if (key == "ide-smm-handover") {
    if (!ParseFlag(value, &ideSmmHandover)) *error = "ide-smm-handover takes 0 or 1";
    return error->empty();
  }
  if (key == "ahci-pci" || key == "ide-pci") {
    if (!ParsePci(value, key == "ahci-pci" ? &ahciController : &ideController)) *error = key + " takes B:D.F";
    return error->empty();
  }
  if (key.rfind("drive.", 0) != 0) return false;
  // Drive names have dots of their own: the field is what follows the last one.
  const size_t dot = key.rfind('.');
  const std::string name = dot > 6 ? key.substr(6, dot - 6) : "";
  const std::string field = key.substr(dot + 1);
  DriveSpec* spec = Find(name);
  if (spec == nullptr) {
    *error = "no drive " + name + " on this board (drives=... comes first)";
    return false;
  }
  if (field == "user" || field == "master") {
    if (value.size() > kMaxPasswordLength) {
      *error = key + ": a drive password has at most 32 bytes (a character outside ASCII takes 2 to 4)";
      return false;
    }
    (field == "user" ? spec->userPassword : spec->masterPassword) = value;
    return true;
  }
  if (field == "level") {
    if (value != "high" && value != "max") *error = "level takes high or max";
    spec->maximum = value == "max";
    return error->empty();
  }
  if (field == "security" || field == "ssp") {
    if (!ParseFlag(value, field == "security" ? &spec->securitySupported : &spec->settingsPreservation)) {
      *error = key + " takes 0 or 1";
    }
    return error->empty();
  }
  if (field == "image") {
    spec->image = value;
    return CheckDriveImage(key, *spec, error);
  }
  try {
    size_t used = 0;
    const unsigned long long number = std::stoull(value, &used, 0);
    if (used != value.size()) throw std::invalid_argument("");
    if (field == "master-id" && number <= 0xFFFF) {
      spec->masterIdentifier = uint16_t(number);
      return true;
    }
    if (field == "sectors" && number >= 1 && number <= (1ull << 32)) {
      spec->sectors = number;
      return CheckDriveImage("drive." + spec->name + ".image", *spec, error);
    }
  } catch (const std::exception&) {
  }
  *error = field == "master-id" || field == "sectors" ? key + ": bad number '" + value + "'"
                                                      : "unknown drive value '" + field + "'";
  return false;
}

}  // namespace sim
