// Stand-in for the SMM handler of the drive password SMIs. It keeps what it is told in its own table (SMRAM, which
// survives S3 but not a reset of the board) and acts on the SMI values:
//   0xD0  a password of the drive described in the shared record: kept for that drive (user or master slot, by the
//         record's control word; an empty password is nothing to keep) with the drive's identity digest; a digest
//         unlike the one kept for that place (another drive there now) makes it forget the place's passwords first;
//   0xD2  the drive's password was disabled: its user password is forgotten;
//   0xD4  ready-to-boot with AHCI drives: counted;
//   0xD1  S3 resume: each drive that has come back locked is sent SECURITY UNLOCK with its kept user password, or with
//         its master password when it has no user password kept, provided its IDENTIFY gives the digest kept with
//         them (a drive put in its place while the machine slept is sent nothing); then every drive is sent SECURITY
//         FREEZE LOCK and DEVICE CONFIGURATION FREEZE LOCK, so that none is open to new passwords from the operating
//         system after the resume either.
// 0xD0 and 0xD2 are taken only until the boot ends (exit-boot-services, EndOfBoot): the shared record then lies in
// memory the operating system owns, and a hand-over from there would let OS code make SMM keep a wrong password or
// forget the right one. Later ones are logged and ignored until the next boot of the board.
// It finds the shared record as a handler without a registration interface would: by its signature, in the boot's
// pool. It reaches a drive through the board's wiring (DriveFinder), as a real one would program the drive's
// controller itself. It logs what it does, never a password.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hw/AtaDrive.h"

namespace sim {

class DrivePasswordSmm {
 public:
  // Every drive on the board and its name for the log.
  using DriveLister = std::function<std::vector<std::pair<std::string, AtaDrive*>>()>;
  // A drive as the shared record describes it.
  struct DriveAddress {
    uint8_t busMode = 0;
    uint8_t pciBus = 0;
    uint8_t pciDevice = 0;
    uint8_t pciFunction = 0;
    uint8_t ahciPort = 0;  // AHCI
    uint8_t ahciMultiplierPort = 0;
    uint16_t ideValue1 = 0;  // IDE
    uint16_t ideValue2 = 0;
    uint8_t ideDevice = 0;

    auto Key() const {
      return busMode != 0 ? std::tuple(1, pciBus, pciDevice, pciFunction, ahciPort, ahciMultiplierPort, 0)
                          : std::tuple(0, pciBus, pciDevice, pciFunction, uint8_t(ideValue1 >> 8), uint8_t(ideValue1),
                                       int(ideDevice));
    }
    bool operator<(const DriveAddress& other) const { return Key() < other.Key(); }
  };
  // The drive at that address and its name for the log, or null.
  using DriveFinder = std::function<AtaDrive*(const DriveAddress&, std::string* name)>;

  struct Kept {
    bool hasUser = false;
    bool hasMaster = false;
    AtaDrive::PasswordBytes user{};
    AtaDrive::PasswordBytes master{};
    std::array<uint8_t, 16> identity{};  // the drive's, as the hand-over gave it
  };

  void SetDriveFinder(DriveFinder finder) { finder_ = std::move(finder); }
  void SetDriveLister(DriveLister lister) { lister_ = std::move(lister); }
  // Exit-boot-services: hand-overs are refused from now on until the next boot.
  void EndOfBoot() { handOversClosed_ = true; }
  bool HandOversClosed() const { return handOversClosed_; }
  // The SMI, as the SMI command port raises it.
  void OnSmi(uint8_t command, uint8_t data);
  // A reset of the board: SMRAM starts empty.
  void Reset() {
    kept_.clear();
    readyToBootSmis_ = 0;
    handOversClosed_ = false;
  }

  const std::map<DriveAddress, Kept>& KeptPasswords() const { return kept_; }
  // The shared record as the last 0xD0 or 0xD2 found it: what the driver handed over. Empty before the first.
  const std::vector<uint8_t>& LastRecordSeen() const { return lastRecordSeen_; }
  unsigned ReadyToBootSmis() const { return readyToBootSmis_; }
  // Drives unlocked on the last resume SMI.
  unsigned LastResumeUnlocks() const { return lastResumeUnlocks_; }

 private:
  void TakePassword(uint8_t command);
  void UnlockOnResume();
  void FreezeAll();

  DriveFinder finder_;
  DriveLister lister_;
  bool handOversClosed_ = false;
  std::map<DriveAddress, Kept> kept_;
  std::vector<uint8_t> lastRecordSeen_;
  unsigned readyToBootSmis_ = 0;
  unsigned lastResumeUnlocks_ = 0;
};

}  // namespace sim
