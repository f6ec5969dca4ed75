// An ATA hard disk with the Security feature set, at the level of the commands a host controller hands it (the task
// file's command, features, count, LBA and device bytes, and the data block).
//
// Modelled: IDENTIFY DEVICE (words 82, 85 and 128 follow the security state, 79 the software settings preservation,
// 92 the master password identifier, 255 the checksum); READ/WRITE SECTORS (and their EXT and DMA forms, which move
// the same data); the security states of the ATA command set: disabled (SEC1), disabled and frozen (SEC2), enabled
// and locked (SEC4), enabled and unlocked (SEC5), enabled and frozen (SEC6); SET PASSWORD (user password with level
// high or maximum, master password with its identifier: 0x0000 and 0xFFFF leave the identifier as it is); UNLOCK
// (the master password is refused at level maximum); the password attempt counter (five failed UNLOCK compares on a
// locked drive and the count expires: UNLOCK and ERASE UNIT are refused until the next power cycle); ERASE PREPARE
// then ERASE UNIT (refused unless the command just before was ERASE PREPARE; normal erase writes zeros, enhanced
// erase 0x5A, to the whole medium; security ends disabled, the master password stays); FREEZE LOCK; DISABLE PASSWORD
// (the master password is refused at level maximum); DEVICE CONFIGURATION FREEZE LOCK and the refusal of the other
// configuration overlay commands afterwards; SET FEATURES enable/disable of software settings preservation; the three
// resets a drive can get. Its medium and passwords stay through all of them: they live on the medium, the passwords
// in its service area.
//
// The resets, as the ATA command set and the SATA standard have them:
// - Power-on reset (PowerCycle): power lost and back, as a cold (full) reset of the board, a power off or an S3
//   cycle gives it. Locked when a user password is set; not frozen; the attempt counter at five; DEVICE
//   CONFIGURATION FREEZE LOCK undone; software settings preservation back to its power-on setting (enabled when
//   supported).
// - Hardware reset (HardwareReset): the RESET- signal of a parallel ATA cable, which a warm reset of the board
//   asserts with the platform reset; on SATA, a COMRESET while software settings preservation is disabled. The
//   security state goes as at power-on (locked with a user password, not frozen, the counter at five), since the
//   command set sends SEC5 and SEC6 to SEC4 (or SEC2 to SEC1) on a hardware reset. This model's choices where the
//   standards leave room: DEVICE CONFIGURATION FREEZE LOCK stays until power-on, and so does the software settings
//   preservation setting (only power-on restores it).
// - COMRESET (ComReset): the SATA link reset that a warm reset of the board, or the firmware's port set-up, sends.
//   With software settings preservation enabled, SATA has the drive keep its security mode state: an unlocked drive
//   stays unlocked, a frozen one frozen, a locked one locked; this model keeps the attempt counter with that state.
//   Disabled, it is a hardware reset. An ERASE PREPARE is forgotten by every reset.
//
// Which command each state takes, as the command set's table of security modes has it ("-" aborted):
//
//                          SEC1    SEC2    SEC4    SEC5    SEC6
//   SET PASSWORD           yes     -       -       yes     -
//   UNLOCK                 yes     -       yes     yes     -
//   ERASE PREPARE / UNIT   yes     -       yes     yes     -
//   DISABLE PASSWORD       yes     -       -       yes     -
//   FREEZE LOCK            yes     yes     -       yes     yes
//   DEVICE CONFIGURATION   yes     yes     -       yes     yes
//   READ / WRITE           yes     yes     -       yes     yes
//   IDENTIFY, SET FEATURES yes     yes     yes     yes     yes
//
// Apart from the security state, DEVICE CONFIGURATION FREEZE LOCK shuts out the configuration commands until the
// next power cycle.
//
// Where the ATA command set leaves the choice to the drive, this one does the following:
// - Only a failed UNLOCK compare on a locked drive (SEC4) uses up an attempt. Failed compares of ERASE UNIT, of
//   DISABLE PASSWORD and of UNLOCK on an unlocked drive are refused without counting; an expired count still refuses
//   ERASE UNIT. The command set has the counter decremented by failed SECURITY UNLOCK compares; for ERASE UNIT it
//   asks only that a wrong password be refused, and that an expired count refuse the command. Drives that count
//   failed erase compares as well exist, but a host cannot rely on it: the model is the drive that does not, so that
//   whatever limit a guesser meets through ERASE UNIT is the firmware's own (the drive password driver refuses
//   ERASE UNIT after five refused ones in a boot).
// - UNLOCK on an unlocked drive (SEC5) compares the password as on a locked one and changes nothing: a mismatch is
//   refused, the right password completes.
// - UNLOCK and DISABLE PASSWORD in SEC1 complete without comparing anything and change nothing: there is no user
//   password to compare, and a compare of the master password there would be an uncounted guessing aid.
// - ERASE UNIT in SEC1 takes only the master password; with the user password it is refused (there is none).
// - At level maximum, UNLOCK and DISABLE PASSWORD with the master password are refused without a compare, so they
//   use up no attempt; ERASE UNIT takes the master password at either level.
// - A locked drive takes IDENTIFY, SET FEATURES, UNLOCK, ERASE PREPARE and ERASE UNIT, and aborts every other
//   command this model knows, DEVICE CONFIGURATION included.
//
// Not modelled: the register-level task file, FIS and PIO/DMA protocols (the controller stand-ins hand whole
// commands over), timing (an erase completes at once), the overlay's contents, power management, SMART, queued
// commands.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "DriveMedium.h"

namespace sim {

// One command as the host controller hands it over; "Exp" bytes are the second bytes of the 48-bit forms.
struct AtaCommand {
  uint8_t command = 0;
  uint8_t features = 0;
  uint8_t sectorCount = 0;
  uint8_t lbaLow = 0;
  uint8_t lbaMid = 0;
  uint8_t lbaHigh = 0;
  uint8_t device = 0;
  uint8_t featuresExp = 0;
  uint8_t sectorCountExp = 0;
  uint8_t lbaLowExp = 0;
  uint8_t lbaMidExp = 0;
  uint8_t lbaHighExp = 0;
};

class AtaDrive {
 public:
  static constexpr size_t kSectorSize = DriveMedium::kSectorSize;
  static constexpr size_t kPasswordSize = 32;
  static constexpr unsigned kPasswordAttempts = 5;
  // The identifier a drive leaves the factory with.
  static constexpr uint16_t kFactoryMasterIdentifier = 0xFFFE;

  // Status register after a command; an aborted command sets ERR, and ABRT in the error register.
  static constexpr uint8_t kStatusReady = 0x50;  // DRDY | DSC
  static constexpr uint8_t kStatusError = 0x01;
  static constexpr uint8_t kErrorAbort = 0x04;

  enum class Password : uint8_t { User, Master };
  using PasswordBytes = std::array<uint8_t, kPasswordSize>;

  struct Identity {
    std::string model = "BOARDSIM ATA DISK";
    std::string serial = "SIM0000000000";
    std::string firmware = "1.0";
    bool securitySupported = true;
    bool enhancedErase = true;
    // Software settings preservation: supported, and enabled at power-on.
    bool settingsPreservation = true;
  };

  // What the drive keeps through power loss (in its medium's service area).
  struct Stored {
    bool enabled = false;  // a user password is set
    bool maximum = false;  // level maximum, else high
    PasswordBytes user{};
    PasswordBytes master{};
    uint16_t masterIdentifier = kFactoryMasterIdentifier;
  };

  // What power loss takes.
  struct Session {
    bool locked = false;
    bool frozen = false;
    bool configurationFrozen = false;
    bool settingsPreservation = false;
    bool erasePrepared = false;  // the command just before was ERASE PREPARE
    unsigned attemptsLeft = kPasswordAttempts;
    uint8_t status = kStatusReady;
    uint8_t error = 0;
  };

  struct State {
    Stored stored;
    Session session;
  };

  // A drive powered on: its stored settings come from the medium (factory settings on a fresh one).
  AtaDrive(Identity identity, std::unique_ptr<DriveMedium> medium);

  // One command each; false when the drive aborted it. DataIn and DataOut take the bytes the command moves (512 for
  // IDENTIFY and the security commands, count x 512 for sector transfers); a buffer of another size is refused.
  bool NonData(const AtaCommand& command);
  bool DataIn(const AtaCommand& command, uint8_t* buffer, size_t bytes);
  bool DataOut(const AtaCommand& command, const uint8_t* buffer, size_t bytes);
  uint8_t Status() const { return state_.session.status; }
  uint8_t Error() const { return state_.session.error; }

  // Power lost and back: locked when a user password is set, counter, freezes and feature settings as at power-on.
  void PowerCycle();
  // RESET- on a parallel cable, or a COMRESET without software settings preservation (see above).
  void HardwareReset();
  // The SATA link reset: with software settings preservation enabled, the security state is kept.
  void ComReset();

  // --- Inspection and set-up, past the command interface ----------------------------------------------------------
  const Identity& Ident() const { return identity_; }
  std::array<uint16_t, 256> IdentifyWords() const;
  uint16_t SecurityStatus() const;  // IDENTIFY word 128
  const State& Now() const { return state_; }
  bool PasswordIs(Password which, const PasswordBytes& password) const;
  // Factory or profile set-up: as SET PASSWORD would leave it, then a power cycle's lock.
  void Preset(Password which, const PasswordBytes& password, bool maximum, uint16_t masterIdentifier);
  DriveMedium& Medium() { return *medium_; }

  // "abc" as a NUL-padded password buffer; longer texts are cut at 32 bytes.
  static PasswordBytes PasswordOf(const std::string& text);

 private:
  bool Execute(const AtaCommand& command, uint8_t* in, const uint8_t* out, size_t bytes);
  bool Transfer(const AtaCommand& command, uint8_t* in, const uint8_t* out, size_t bytes);
  bool SetPassword(const uint8_t* block);
  bool Unlock(const uint8_t* block);
  bool EraseUnit(const uint8_t* block, bool prepared);
  bool DisablePassword(const uint8_t* block);
  bool DeviceConfiguration(uint8_t feature, uint8_t* in, const uint8_t* out, size_t bytes);
  void SaveStored();
  void LoadStored();

  Identity identity_;
  std::unique_ptr<DriveMedium> medium_;
  State state_;
};

}  // namespace sim
