#include "DriveBay.h"

#include <stdexcept>

#include "core/DxeCore.h"

namespace sim {

DriveBay::DriveBay(const DriveBayProfile& profile, PortBus& ports)
    : profile_(profile),
      control_(ports),
      ahci_(profile.ahciController),
      ide_(profile.ideController, profile.ideSmmHandover) {
  smiPorts_.OnSmi([this](uint8_t command, uint8_t data) { smm_.OnSmi(command, data); });
  smm_.SetDriveFinder([this](const DrivePasswordSmm::DriveAddress& a, std::string* name) { return Find(a, name); });
  smm_.SetDriveLister([this] {
    std::vector<std::pair<std::string, AtaDrive*>> all;
    for (auto& [name, drive] : drives_) all.emplace_back(name, drive.get());
    return all;
  });
  for (const DriveSpec& spec : profile_.drives) {
    std::unique_ptr<DriveMedium> medium;
    if (spec.image.empty()) {
      medium = DriveMedium::InMemory(spec.sectors);
    } else {
      std::string error;
      medium = DriveMedium::InFile(spec.image, spec.sectors, &error);
      if (medium == nullptr) throw std::runtime_error("drive " + spec.name + ": " + error);
    }
    AtaDrive::Identity identity;
    identity.serial = "SIM-" + spec.name;
    identity.securitySupported = spec.securitySupported;
    identity.settingsPreservation = spec.settingsPreservation;
    auto drive = std::make_unique<AtaDrive>(identity, std::move(medium));
    if (!spec.masterPassword.empty() || spec.masterIdentifier) {
      // A file medium already has its master password and identifier: change only what the profile names.
      const AtaDrive::Stored stored = drive->Now().stored;
      drive->Preset(AtaDrive::Password::Master,
                    spec.masterPassword.empty() ? stored.master : AtaDrive::PasswordOf(spec.masterPassword), false,
                    spec.masterIdentifier.value_or(stored.masterIdentifier));
    }
    if (!spec.userPassword.empty()) {
      drive->Preset(AtaDrive::Password::User, AtaDrive::PasswordOf(spec.userPassword), spec.maximum, 0);
    }
    DiskBus& bus = spec.ahci ? static_cast<DiskBus&>(ahci_) : static_cast<DiskBus&>(ide_);
    bus.Attach({spec.name, drive.get(), spec.channelOrPort, spec.deviceOrMultiplierPort});
    drives_.emplace_back(spec.name, std::move(drive));
  }
}

DriveBay::~DriveBay() = default;

void DriveBay::PowerCycleDrives() {
  for (auto& [name, drive] : drives_) drive->PowerCycle();
}

void DriveBay::WarmReset() {
  for (const DiskBus::Attachment& a : ahci_.Drives()) a.drive->ComReset();
  for (const DiskBus::Attachment& a : ide_.Drives()) a.drive->HardwareReset();
  powerKept_ = true;
}

void DriveBay::NewBoot(DxeCore& core) {
  powerKept_ = false;
  smm_.Reset();
  if (profile_.smmControl) control_.Install(core);
  core.AddConnectHandler([this, &core](EFI_HANDLE controller) {
    return ahci_.Connect(core, controller) || ide_.Connect(core, controller);
  });
}

void DriveBay::ConnectDisks(DxeCore& core, PciConfigSpace& space, const PciBus* pciBus) {
  // A controller without drives is not started; with an empty drive list neither is.
  if (!ahci_.Drives().empty()) ahci_.Start(core, space, pciBus);
  if (!ide_.Drives().empty()) ide_.Start(core, space, pciBus);
}

std::vector<std::string> DriveBay::DriveNames() const {
  std::vector<std::string> names;
  for (const auto& [name, drive] : drives_) names.push_back(name);
  return names;
}

AtaDrive* DriveBay::Drive(const std::string& name) {
  for (auto& [n, drive] : drives_) {
    if (n == name) return drive.get();
  }
  return nullptr;
}

// The index counts within the returned bus's own list, not within drives_, and stays unwritten
// when no drive has the name.
DiskBus* DriveBay::BusOf(const std::string& name, size_t* index) {
  for (DiskBus* bus : {static_cast<DiskBus*>(&ahci_), static_cast<DiskBus*>(&ide_)}) {
    for (size_t i = 0; i < bus->Drives().size(); ++i) {
      if (bus->Drives()[i].name == name) {
        *index = i;
        return bus;
      }
    }
  }
  return nullptr;
}

AtaDrive* DriveBay::Find(const DrivePasswordSmm::DriveAddress& a, std::string* name) {
  DiskBus& bus = a.busMode != 0 ? static_cast<DiskBus&>(ahci_) : static_cast<DiskBus&>(ide_);
  const PciLocation at = bus.Location();
  if (at.bus != a.pciBus || at.device != a.pciDevice || at.function != a.pciFunction) return nullptr;
  for (const DiskBus::Attachment& drive : bus.Drives()) {
    // AHCI compares port and multiplier port. IDE looks up the channel's kCommandBlock entry, so a
    // drive on channel 1 matches when ideValue1 equals entry 1; the mask keeps the index at 0 or
    // 1.
    const bool here = a.busMode != 0
                          ? drive.channelOrPort == a.ahciPort && drive.deviceOrMultiplierPort == a.ahciMultiplierPort
                          : IdeBus::kCommandBlock[drive.channelOrPort & 1] == a.ideValue1 &&
                                drive.deviceOrMultiplierPort == a.ideDevice;
    if (here) {
      if (name != nullptr) *name = drive.name;
      return drive.drive;
    }
  }
  return nullptr;
}

}  // namespace sim
