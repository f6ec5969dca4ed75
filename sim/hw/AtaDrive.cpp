/*
 * Models an ATA drive at the level of its commands: sector transfers, identify data, password
 * security and the configuration freeze. NonData, DataIn and DataOut all go through Execute, which
 * checks session state and buffers, runs the command's handler and derives status and error from
 * the result. Stored settings are mirrored in the medium's service area and outlive a power cycle;
 * the session is rebuilt by one. A user password set by command therefore locks the drive at the
 * next power cycle or hardware reset, not at once.
 */
#include "AtaDrive.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint8_t kIdentifyDevice = 0xEC;
constexpr uint8_t kReadSectors = 0x20;
constexpr uint8_t kReadSectorsExt = 0x24;
constexpr uint8_t kReadDmaExt = 0x25;
constexpr uint8_t kReadDma = 0xC8;
constexpr uint8_t kWriteSectors = 0x30;
constexpr uint8_t kWriteSectorsExt = 0x34;
constexpr uint8_t kWriteDmaExt = 0x35;
constexpr uint8_t kWriteDma = 0xCA;
constexpr uint8_t kSetFeatures = 0xEF;
constexpr uint8_t kSecuritySetPassword = 0xF1;
constexpr uint8_t kSecurityUnlock = 0xF2;
constexpr uint8_t kSecurityErasePrepare = 0xF3;
constexpr uint8_t kSecurityEraseUnit = 0xF4;
constexpr uint8_t kSecurityFreezeLock = 0xF5;
constexpr uint8_t kSecurityDisablePassword = 0xF6;
constexpr uint8_t kDeviceConfiguration = 0xB1;

// SET FEATURES subcommands and the SATA feature they name.
constexpr uint8_t kEnableSataFeature = 0x10;
constexpr uint8_t kDisableSataFeature = 0x90;
constexpr uint8_t kSettingsPreservationFeature = 0x06;

// DEVICE CONFIGURATION features.
constexpr uint8_t kConfigurationRestore = 0xC0;
constexpr uint8_t kConfigurationFreezeLock = 0xC1;
constexpr uint8_t kConfigurationIdentify = 0xC2;
constexpr uint8_t kConfigurationSet = 0xC3;

// Security data block: word 0 the control bits, then the password, then the master password identifier.
constexpr uint16_t kControlMaster = 0x0001;
constexpr uint16_t kControlEnhancedErase = 0x0002;
constexpr uint16_t kControlMaximum = 0x0100;
constexpr size_t kPasswordOffset = 2;
// Both offsets count bytes, not words: the 2-byte control word and a 32-byte password put the
// identifier at byte 34, which is word 17.
constexpr size_t kIdentifierOffset = 34;

// Word 128.
constexpr uint16_t kSecuritySupported = 0x0001;
constexpr uint16_t kSecurityEnabled = 0x0002;
constexpr uint16_t kSecurityLocked = 0x0004;
constexpr uint16_t kSecurityFrozen = 0x0008;
constexpr uint16_t kSecurityCountExpired = 0x0010;
constexpr uint16_t kSecurityEnhancedErase = 0x0020;
constexpr uint16_t kSecurityLevelMaximum = 0x0100;

constexpr uint8_t kNormalErasePattern = 0x00;
constexpr uint8_t kEnhancedErasePattern = 0x5A;

// The service area: a marker, then the stored settings.
constexpr char kServiceMarker[8] = {'B', 'S', 'I', 'M', 'S', 'E', 'C', '1'};

// Takes a byte offset and reads the low byte first, so a block starting 00 01 has the control word
// 0x0100: user password, level maximum.
uint16_t Word(const uint8_t* block, size_t offset) { return uint16_t(block[offset] | (block[offset + 1] << 8)); }

AtaDrive::PasswordBytes PasswordIn(const uint8_t* block) {
  AtaDrive::PasswordBytes password;
  std::memcpy(password.data(), block + kPasswordOffset, password.size());
  return password;
}

// ATA strings: two characters a word, the first in the high byte, blank-padded.
void PutString(std::array<uint16_t, 256>& words, size_t first, size_t count, const std::string& text) {
  // Count is in words, so text beyond 2 * count characters is cut. "AB" becomes 0x4142, and since
  // ToBytes sends the low byte first, the host's buffer holds 'B' before 'A'.
  for (size_t i = 0; i < count; ++i) {
    const char high = 2 * i < text.size() ? text[2 * i] : ' ';
    const char low = 2 * i + 1 < text.size() ? text[2 * i + 1] : ' ';
    words[first + i] = uint16_t(uint8_t(high) << 8 | uint8_t(low));
  }
}

// Makes all 512 bytes add up to zero modulo 256, so it must run after the last change to the other
// words. With only words[0] = 0x0002 set, the sum is 0xA5 + 0x02 = 0xA7, its negation is 0x59, and
// word 255 becomes 0x59A5.
void PutChecksum(std::array<uint16_t, 256>& words) {
  uint8_t sum = 0xA5;
  for (size_t i = 0; i < 255; ++i) sum = uint8_t(sum + (words[i] & 0xFF) + (words[i] >> 8));
  words[255] = uint16_t(uint8_t(-sum) << 8 | 0xA5);
}

void ToBytes(const std::array<uint16_t, 256>& words, uint8_t* out) {
  for (size_t i = 0; i < words.size(); ++i) {
    out[2 * i] = uint8_t(words[i]);
    out[2 * i + 1] = uint8_t(words[i] >> 8);
  }
}

// Execute tests this before calling Transfer, which is why Transfer can take every command that
// IsRead denies for a write, and every one that IsExtended denies for a 28-bit command.
bool IsSectorCommand(uint8_t command) {
  switch (command) {
    case kReadSectors:
    case kReadSectorsExt:
    case kReadDmaExt:
    case kReadDma:
    case kWriteSectors:
    case kWriteSectorsExt:
    case kWriteDmaExt:
    case kWriteDma: return true;
  }
  return false;
}

bool IsExtended(uint8_t command) {
  return command == kReadSectorsExt || command == kReadDmaExt || command == kWriteSectorsExt || command == kWriteDmaExt;
}

bool IsRead(uint8_t command) {
  return command == kReadSectors || command == kReadSectorsExt || command == kReadDmaExt || command == kReadDma;
}

}  // namespace

AtaDrive::AtaDrive(Identity identity, std::unique_ptr<DriveMedium> medium)
    : identity_(std::move(identity)), medium_(std::move(medium)) {
  // The stored settings must be in place first, because PowerCycle locks the drive according to
  // stored.enabled.
  LoadStored();
  PowerCycle();
}

AtaDrive::PasswordBytes AtaDrive::PasswordOf(const std::string& text) {
  PasswordBytes password{};
  // Shorter text keeps the zero fill behind it and longer text is cut at the array's size.
  // PasswordIs compares the whole array, so the padding is part of the password.
  std::memcpy(password.data(), text.data(), std::min(text.size(), password.size()));
  return password;
}

// Starts from a default session, dropping both the security freeze and the configuration freeze.
// Settings preservation returns to what the identity supports, whatever SET FEATURES last chose.
void AtaDrive::PowerCycle() {
  state_.session = Session{};
  state_.session.locked = state_.stored.enabled;
  state_.session.settingsPreservation = identity_.settingsPreservation;
}

// Like a power cycle this relocks a drive with an enabled password and resets the security freeze
// and attempt count, but the configuration freeze and the host's choice of settings preservation
// carry over.
void AtaDrive::HardwareReset() {
  Session& s = state_.session;
  const Session kept = s;
  s = Session{};
  s.locked = state_.stored.enabled;
  s.configurationFrozen = kept.configurationFrozen;
  s.settingsPreservation = kept.settingsPreservation;
}

void AtaDrive::ComReset() {
  Session& s = state_.session;
  if (!s.settingsPreservation) {
    HardwareReset();
    return;
  }
  // With settings preservation on, the lock, the freeze and the attempts left stay as they were;
  // only a pending erase preparation and the last command's result are cleared.
  s.erasePrepared = false;
  s.status = kStatusReady;
  s.error = 0;
}

bool AtaDrive::NonData(const AtaCommand& command) { return Execute(command, nullptr, nullptr, 0); }

bool AtaDrive::DataIn(const AtaCommand& command, uint8_t* buffer, size_t bytes) {
  return Execute(command, buffer, nullptr, bytes);
}

bool AtaDrive::DataOut(const AtaCommand& command, const uint8_t* buffer, size_t bytes) {
  return Execute(command, nullptr, buffer, bytes);
}

bool AtaDrive::Execute(const AtaCommand& command, uint8_t* in, const uint8_t* out, size_t bytes) {
  Session& s = state_.session;
  // Each command uses up the preparation, even one that fails, so SECURITY ERASE PREPARE has to
  // come directly before SECURITY ERASE UNIT. The sequence F3, EC, F4 is refused at F4, because
  // the identify in between cleared the flag.
  const bool prepared = s.erasePrepared;
  s.erasePrepared = false;
  const bool security = identity_.securitySupported;
  const bool noData = in == nullptr && out == nullptr;
  const bool securityBlock = out != nullptr && bytes == kSectorSize;

  bool ok = false;
  switch (command.command) {
    case kIdentifyDevice:
      ok = in != nullptr && bytes == kSectorSize;
      if (ok) ToBytes(IdentifyWords(), in);
      break;
    // The state checks stand before the handler call because the handlers change stored settings
    // and do not repeat them; short-circuiting keeps a refused command from having any effect.
    case kSecuritySetPassword: ok = security && securityBlock && !s.locked && !s.frozen && SetPassword(out); break;
    case kSecurityUnlock: ok = security && securityBlock && !s.frozen && Unlock(out); break;
    case kSecurityErasePrepare:
      ok = security && noData && !s.frozen;
      s.erasePrepared = ok;
      break;
    // Allowed on a locked drive, unlike setting or disabling a password: erasing is a way back to
    // a usable drive without unlocking it first.
    case kSecurityEraseUnit: ok = security && securityBlock && !s.frozen && EraseUnit(out, prepared); break;
    case kSecurityFreezeLock:
      // A locked drive refuses the freeze, while repeating it on a frozen drive succeeds and
      // changes nothing.
      ok = security && noData && !s.locked;
      if (ok) s.frozen = true;
      break;
    case kSecurityDisablePassword:
      ok = security && securityBlock && !s.locked && !s.frozen && DisablePassword(out);
      break;
    // A locked drive takes no configuration command, as it takes no media access.
    case kDeviceConfiguration: ok = !s.locked && DeviceConfiguration(command.features, in, out, bytes); break;
    case kSetFeatures:
      // The sector count register names the feature here and the features register says whether to
      // turn it on or off: features 0x90 with count 0x06 disables settings preservation.
      ok = noData && identity_.settingsPreservation && command.sectorCount == kSettingsPreservationFeature &&
           (command.features == kEnableSataFeature || command.features == kDisableSataFeature);
      if (ok) s.settingsPreservation = command.features == kEnableSataFeature;
      break;
    default:
      // Media access is refused while the drive is locked.
      ok = IsSectorCommand(command.command) && !s.locked && Transfer(command, in, out, bytes);
      break;
  }
  // Every refusal looks the same to the host, ready with error and abort set, whichever check
  // failed.
  s.status = ok ? kStatusReady : uint8_t(kStatusReady | kStatusError);
  s.error = ok ? 0 : kErrorAbort;
  return ok;
}

bool AtaDrive::Transfer(const AtaCommand& command, uint8_t* in, const uint8_t* out, size_t bytes) {
  uint64_t lba;
  uint64_t count;
  if (IsExtended(command.command)) {
    lba = uint64_t(command.lbaLow) | uint64_t(command.lbaMid) << 8 | uint64_t(command.lbaHigh) << 16 |
          uint64_t(command.lbaLowExp) << 24 | uint64_t(command.lbaMidExp) << 32 | uint64_t(command.lbaHighExp) << 40;
    count = uint64_t(command.sectorCount) | uint64_t(command.sectorCountExp) << 8;
    // A count register of zero asks for the largest transfer, 65536 sectors here and 256 in the
    // 28-bit form below, not for an empty one.
    if (count == 0) count = 65536;
  } else {
    // The top four LBA bits come from the device register, whose upper half is masked off: device
    // 0xE1 with high, mid and low bytes 02, 03, 04 gives 0x1020304.
    lba = uint64_t(command.lbaLow) | uint64_t(command.lbaMid) << 8 | uint64_t(command.lbaHigh) << 16 |
          uint64_t(command.device & 0x0F) << 24;
    count = command.sectorCount == 0 ? 256 : command.sectorCount;
  }
  // The buffer must match the requested sectors exactly; neither a short nor an oversized buffer
  // is transferred in part.
  if (bytes != count * kSectorSize) return false;
  if (IsRead(command.command)) return in != nullptr && medium_->Read(lba, count, in);
  return out != nullptr && medium_->Write(lba, count, out);
}

bool AtaDrive::SetPassword(const uint8_t* block) {
  const uint16_t control = Word(block, 0);
  Stored& st = state_.stored;
  // A master password alone does not enable security, and the level bit is ignored with it. Only a
  // user password enables security and sets the level. The session's lock is untouched, so the
  // host keeps access until a reset or power cycle.
  if ((control & kControlMaster) != 0) {
    st.master = PasswordIn(block);
    const uint16_t identifier = Word(block, kIdentifierOffset);
    // The identifiers 0x0000 and 0xFFFF leave the previous one in place, although the master
    // password itself has been replaced.
    if (identifier != 0x0000 && identifier != 0xFFFF) st.masterIdentifier = identifier;
  } else {
    st.user = PasswordIn(block);
    st.enabled = true;
    st.maximum = (control & kControlMaximum) != 0;
  }
  SaveStored();
  return true;
}

bool AtaDrive::Unlock(const uint8_t* block) {
  const Password which = (Word(block, 0) & kControlMaster) != 0 ? Password::Master : Password::User;
  const Stored& st = state_.stored;
  Session& s = state_.session;
  // Security disabled: nothing to unlock, and nothing is compared.
  if (!st.enabled) return true;
  // Once the attempts are used up even the right password is refused. Only a fresh session, from a
  // power cycle or a reset that rebuilds it, restores the count; a successful unlock does not.
  if (s.locked && s.attemptsLeft == 0) return false;
  // At level maximum the master password only erases.
  if (which == Password::Master && st.maximum) return false;
  if (!PasswordIs(which, PasswordIn(block))) {
    // Only a guess at a locked drive uses up an attempt.
    if (s.locked) --s.attemptsLeft;
    return false;
  }
  s.locked = false;
  return true;
}

bool AtaDrive::EraseUnit(const uint8_t* block, bool prepared) {
  const uint16_t control = Word(block, 0);
  const Password which = (control & kControlMaster) != 0 ? Password::Master : Password::User;
  const bool enhanced = (control & kControlEnhancedErase) != 0;
  Stored& st = state_.stored;
  // Every check comes before the fill, so a refused erase leaves the medium and the settings as
  // they were.
  if (!prepared || state_.session.attemptsLeft == 0) return false;
  if (enhanced && !identity_.enhancedErase) return false;
  // The user password counts only while security is enabled. The master password is accepted in
  // either state, and at level maximum too, where Unlock and DisablePassword turn it away.
  if (which == Password::User && !st.enabled) return false;
  if (!PasswordIs(which, PasswordIn(block))) return false;
  medium_->Fill(enhanced ? kEnhancedErasePattern : kNormalErasePattern);
  // Erasing also ends security: the user password is dropped and the drive unlocked, while the
  // master password and its identifier stay.
  st.enabled = false;
  st.maximum = false;
  st.user.fill(0);
  state_.session.locked = false;
  SaveStored();
  return true;
}

bool AtaDrive::DisablePassword(const uint8_t* block) {
  const Password which = (Word(block, 0) & kControlMaster) != 0 ? Password::Master : Password::User;
  Stored& st = state_.stored;
  // Already disabled: the command completes and changes nothing.
  if (!st.enabled) return true;
  if (which == Password::Master && st.maximum) return false;
  if (!PasswordIs(which, PasswordIn(block))) return false;
  // The session's lock needs no change, since Execute lets this command through only on an
  // unlocked drive. With enabled cleared, later resets no longer lock it.
  st.enabled = false;
  st.maximum = false;
  st.user.fill(0);
  SaveStored();
  return true;
}

bool AtaDrive::DeviceConfiguration(uint8_t feature, uint8_t* in, const uint8_t* out, size_t bytes) {
  Session& s = state_.session;
  // Once frozen, every configuration feature is refused, including identify and a second freeze,
  // until PowerCycle rebuilds the session.
  if (s.configurationFrozen) return false;
  const bool noData = in == nullptr && out == nullptr;
  switch (feature) {
    case kConfigurationFreezeLock:
      if (!noData) return false;
      s.configurationFrozen = true;
      return true;
    // Accepted; the overlay itself is not modelled.
    case kConfigurationRestore: return noData;
    case kConfigurationSet: return out != nullptr && bytes == kSectorSize;
    case kConfigurationIdentify: {
      if (in == nullptr || out != nullptr || bytes != kSectorSize) return false;
      std::array<uint16_t, 256> words{};
      words[0] = 0x0002;  // overlay structure revision
      PutChecksum(words);
      ToBytes(words, in);
      return true;
    }
  }
  return false;
}

// Builds identify word 128 from both stored and session state. An enabled, locked drive with
// enhanced erase, attempts left and the level not maximum reports 0x0001 + 0x0002 + 0x0004 +
// 0x0020 = 0x0027.
uint16_t AtaDrive::SecurityStatus() const {
  if (!identity_.securitySupported) return 0;
  const Stored& st = state_.stored;
  const Session& s = state_.session;
  uint16_t word = kSecuritySupported;
  if (st.enabled) word |= kSecurityEnabled;
  if (s.locked) word |= kSecurityLocked;
  if (s.frozen) word |= kSecurityFrozen;
  if (s.attemptsLeft == 0) word |= kSecurityCountExpired;
  if (identity_.enhancedErase) word |= kSecurityEnhancedErase;
  if (st.maximum) word |= kSecurityLevelMaximum;
  return word;
}

// Built anew for each identify command, so the words follow the current lock, password and feature
// state.
std::array<uint16_t, 256> AtaDrive::IdentifyWords() const {
  std::array<uint16_t, 256> w{};
  const uint64_t sectors = medium_->Sectors();
  const bool security = identity_.securitySupported;
  w[0] = 0x0040;  // fixed device
  w[1] = 16383;
  w[3] = 16;
  w[6] = 63;
  PutString(w, 10, 10, identity_.serial);
  PutString(w, 23, 4, identity_.firmware);
  PutString(w, 27, 20, identity_.model);
  w[47] = 0x8010;
  w[49] = 0x0300;  // LBA, DMA
  w[53] = 0x0006;
  // The 28-bit capacity stops at 0x0FFFFFFF while words 100 to 103 carry the full count:
  // 0x12345678 sectors give 0xFFFF and 0x0FFF here, but 0x5678 and 0x1234 in words 100 and 101.
  w[60] = uint16_t(std::min<uint64_t>(sectors, 0x0FFFFFFF));
  w[61] = uint16_t(std::min<uint64_t>(sectors, 0x0FFFFFFF) >> 16);
  w[76] = 0x0006;  // SATA 1.5 and 3.0 Gb/s
  // Word 78 says whether the drive supports settings preservation, word 79 whether it is on now.
  // Words 82 and 85 pair up the same way for security.
  w[78] = identity_.settingsPreservation ? 0x0040 : 0;
  w[79] = state_.session.settingsPreservation ? 0x0040 : 0;
  w[80] = 0x01F0;
  w[82] = uint16_t(0x4020 | (security ? 0x0002 : 0));
  w[83] = 0x4C00;  // LBA48, device configuration overlay
  w[84] = 0x4000;
  w[85] = uint16_t(0x4020 | (security && state_.stored.enabled ? 0x0002 : 0));
  w[86] = 0x0C00;
  w[87] = 0x4000;
  w[88] = 0x003F;
  if (security) {
    w[89] = 1;  // two minutes, normal erase
    w[90] = identity_.enhancedErase ? 1 : 0;
    w[92] = state_.stored.masterIdentifier;
  }
  for (int i = 0; i < 4; ++i) w[100 + i] = uint16_t(sectors >> (16 * i));
  w[128] = SecurityStatus();
  PutChecksum(w);
  return w;
}

bool AtaDrive::PasswordIs(Password which, const PasswordBytes& password) const {
  return (which == Password::Master ? state_.stored.master : state_.stored.user) == password;
}

// Sets a password without the checks Execute makes, and unlike SetPassword locks the drive at once
// if security is enabled, as if it had just been powered on. The level is ignored for a master
// password, the identifier for a user password.
void AtaDrive::Preset(Password which, const PasswordBytes& password, bool maximum, uint16_t masterIdentifier) {
  Stored& st = state_.stored;
  if (which == Password::Master) {
    st.master = password;
    st.masterIdentifier = masterIdentifier;
  } else {
    st.user = password;
    st.enabled = true;
    st.maximum = maximum;
  }
  SaveStored();
  state_.session.locked = st.enabled;
}

// Has to follow every change to the stored settings, or the change is lost when LoadStored next
// reads the medium. The byte offsets must match those in LoadStored: flags at 8 and 9, identifier
// at 10 low byte first, user password at 12, master password at 44.
void AtaDrive::SaveStored() {
  DriveMedium::Sector area{};
  const Stored& st = state_.stored;
  std::memcpy(area.data(), kServiceMarker, sizeof kServiceMarker);
  area[8] = st.enabled;
  area[9] = st.maximum;
  area[10] = uint8_t(st.masterIdentifier);
  area[11] = uint8_t(st.masterIdentifier >> 8);
  std::copy(st.user.begin(), st.user.end(), area.begin() + 12);
  std::copy(st.master.begin(), st.master.end(), area.begin() + 44);
  medium_->SetServiceArea(area);
}

void AtaDrive::LoadStored() {
  const DriveMedium::Sector area = medium_->ServiceArea();
  state_.stored = Stored{};
  // A service area without the marker has never been written by SaveStored, so the default
  // settings stand.
  if (std::memcmp(area.data(), kServiceMarker, sizeof kServiceMarker) != 0) return;
  Stored& st = state_.stored;
  st.enabled = area[8] != 0;
  st.maximum = area[9] != 0;
  st.masterIdentifier = uint16_t(area[10] | (area[11] << 8));
  std::copy_n(area.begin() + 12, st.user.size(), st.user.begin());
  std::copy_n(area.begin() + 44, st.master.size(), st.master.begin());
}

}  // namespace sim
