#include "DrivePasswordSmm.h"

#include <Protocol/DriveSecurity.h>

#include <cstring>
#include <vector>

#include "board/Board.h"

namespace sim {

namespace {

constexpr uint8_t kSecurityUnlock = 0xF2;
constexpr uint8_t kSecurityFreezeLock = 0xF5;
constexpr uint8_t kDeviceConfiguration = 0xB1;
constexpr uint8_t kConfigurationFreezeLock = 0xC1;

std::string Where(const DrivePasswordSmm::DriveAddress& a, const std::string& name) {
  char text[96];
  if (a.busMode != 0) {
    std::snprintf(text, sizeof text, "AHCI %02X:%02X.%X port %u.%u", a.pciBus, a.pciDevice, a.pciFunction, a.ahciPort,
                  a.ahciMultiplierPort);
  } else {
    std::snprintf(text, sizeof text, "IDE %02X:%02X.%X ports 0x%X/0x%X device %u", a.pciBus, a.pciDevice, a.pciFunction,
                  a.ideValue1, a.ideValue2, a.ideDevice);
  }
  return name.empty() ? std::string(text) : name + " (" + text + ")";
}

// The shared record in this boot's pool, found by its signature.
const DRIVE_SMM_RECORD* FindRecord() {
  Board& board = Board::Active();
  for (const auto& [address, block] : board.Core().Pool()) {
    // The size test comes first, so that the signature read here and the copy of the whole record
    // in TakePassword stay inside the block.
    if (block.size < sizeof(DRIVE_SMM_RECORD)) continue;
    UINT32 signature;
    std::memcpy(&signature, address, sizeof signature);
    if (signature == DRIVE_SMM_RECORD_SIGNATURE) return static_cast<const DRIVE_SMM_RECORD*>(address);
  }
  return nullptr;
}

std::array<uint8_t, 16> IdentityOf(const AtaDrive& drive) {
  uint8_t identify[AtaDrive::kSectorSize];
  const auto words = drive.IdentifyWords();
  std::memcpy(identify, words.data(), sizeof identify);
  std::array<uint8_t, 16> digest;
  DriveIdentityDigest(identify, digest.data());
  return digest;
}

// One nonzero byte anywhere makes a password count as given.
bool Empty(const AtaDrive::PasswordBytes& password) {
  for (uint8_t b : password) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

void DrivePasswordSmm::OnSmi(uint8_t command, uint8_t) {
  Recorder& log = Board::Active().Record();
  switch (command) {
    case DRIVE_SMI_PASSWORD_GIVEN:
    case DRIVE_SMI_PASSWORD_DISABLED:
      if (handOversClosed_) {
        log.Logf("  SMI 0x%02X: refused after exit-boot-services", command);
        break;
      }
      TakePassword(command);
      break;
    case DRIVE_SMI_RESUME_UNLOCK:
      UnlockOnResume();
      FreezeAll();
      break;
    case DRIVE_SMI_AHCI_READY_TO_BOOT:
      ++readyToBootSmis_;
      log.Log("  SMI 0xD4: AHCI ready to boot");
      break;
    default: log.Logf("  SMI 0x%02X: no handler", command); break;
  }
}

void DrivePasswordSmm::TakePassword(uint8_t command) {
  Recorder& log = Board::Active().Record();
  const DRIVE_SMM_RECORD* record = FindRecord();
  if (record == nullptr) {
    log.Logf("  SMI 0x%02X: no drive password record", command);
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  lastRecordSeen_.assign(bytes, bytes + sizeof *record);
  DriveAddress a;
  a.busMode = record->BusMode;
  a.pciBus = record->PciBus;
  a.pciDevice = record->PciDevice;
  a.pciFunction = record->PciFunction;
  if (a.busMode != 0) {
    a.ahciPort = record->AhciPort;
    a.ahciMultiplierPort = record->AhciMultiplierPort;
  } else {
    a.ideValue1 = record->IdeValue1;
    a.ideValue2 = record->IdeValue2;
    a.ideDevice = record->IdeDevice;
  }
  std::string name;
  if (finder_) finder_(a, &name);
  const bool master = (record->Control & DRIVE_SECURITY_CONTROL_MASTER) != 0;
  Kept& kept = kept_[a];
  if (command == DRIVE_SMI_PASSWORD_DISABLED) {
    kept.hasUser = false;
    kept.user.fill(0);
    log.Logf("  SMI 0xD2: %s: user password forgotten", Where(a, name).c_str());
    return;
  }
  std::array<uint8_t, 16> identity;
  std::memcpy(identity.data(), record->DriveIdentity, identity.size());
  if (identity != kept.identity) {
    // Another drive at this place: what was kept for the one before is not its.
    kept = Kept{};
    kept.identity = identity;
  }
  AtaDrive::PasswordBytes password;
  std::memcpy(password.data(), master ? record->MasterPassword : record->UserPassword, password.size());
  (master ? kept.master : kept.user) = password;
  (master ? kept.hasMaster : kept.hasUser) = !Empty(password);
  log.Logf("  SMI 0xD0: %s: %s password %s", Where(a, name).c_str(), master ? "master" : "user",
           Empty(password) ? "empty, nothing kept" : "kept for resume");
}

void DrivePasswordSmm::UnlockOnResume() {
  Recorder& log = Board::Active().Record();
  lastResumeUnlocks_ = 0;
  constexpr uint16_t kLocked = 0x0004;
  for (const auto& [address, kept] : kept_) {
    std::string name;
    AtaDrive* drive = finder_ ? finder_(address, &name) : nullptr;
    if (drive == nullptr) {
      log.Logf("  SMI 0xD1: %s: no drive there", Where(address, name).c_str());
      continue;
    }
    if ((drive->SecurityStatus() & kLocked) == 0) continue;
    if (!kept.hasUser && !kept.hasMaster) continue;
    if (IdentityOf(*drive) != kept.identity) {
      log.Logf("  SMI 0xD1: %s: not the drive its password was given for: nothing sent", Where(address, name).c_str());
      continue;
    }
    const bool master = !kept.hasUser;
    std::vector<uint8_t> block(AtaDrive::kSectorSize, 0);
    block[0] = master ? 1 : 0;
    std::memcpy(block.data() + 2, master ? kept.master.data() : kept.user.data(), AtaDrive::kPasswordSize);
    AtaCommand unlock;
    unlock.command = kSecurityUnlock;
    const bool done = drive->DataOut(unlock, block.data(), block.size());
    std::fill(block.begin(), block.end(), 0);
    if (done) ++lastResumeUnlocks_;
    log.Logf("  SMI 0xD1: %s: unlock with the kept %s password: %s", Where(address, name).c_str(),
             master ? "master" : "user", done ? "unlocked" : "refused");
  }
}

void DrivePasswordSmm::FreezeAll() {
  if (!lister_) return;
  Recorder& log = Board::Active().Record();
  for (const auto& [name, drive] : lister_()) {
    AtaCommand freeze;
    freeze.command = kSecurityFreezeLock;
    const bool frozen = drive->NonData(freeze);
    AtaCommand configuration;
    configuration.command = kDeviceConfiguration;
    configuration.features = kConfigurationFreezeLock;
    const bool configurationFrozen = drive->NonData(configuration);
    log.Logf("  SMI 0xD1: %s: security freeze %s, configuration freeze %s", name.c_str(),
             frozen ? "completed" : "aborted", configurationFrozen ? "completed" : "aborted");
  }
}

}  // namespace sim
