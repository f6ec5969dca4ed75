// The operations of DRIVE_SECURITY_PROTOCOL: each password request becomes ATA Security commands, sent through the
// bus driver's own command functions. After every command that can change the drive's security state the device
// record's IDENTIFY copy is read again, so that status queries see the new state.
#include <DriverSupportLib/HwAccess.h>

#include <Protocol/BlockIo.h>

#include "DrivePassword.h"
#include "DrivePasswordSettings.h"

namespace {

// ATA commands.
constexpr UINT8 kIdentifyDevice = 0xEC;
constexpr UINT8 kSecuritySetPassword = 0xF1;
constexpr UINT8 kSecurityUnlock = 0xF2;
constexpr UINT8 kSecurityErasePrepare = 0xF3;
constexpr UINT8 kSecurityEraseUnit = 0xF4;
constexpr UINT8 kSecurityFreezeLock = 0xF5;
constexpr UINT8 kSecurityDisablePassword = 0xF6;
constexpr UINT8 kDeviceConfiguration = 0xB1;
constexpr UINT8 kDeviceConfigurationFreezeLock = 0xC1;  // feature

// IDENTIFY DEVICE words.
constexpr UINTN kCommandSetWord = 82;
constexpr UINT16 kSecurityFeatureSet = 0x0002;
constexpr UINTN kSataFeaturesEnabledWord = 79;
constexpr UINT16 kSoftwareSettingsPreservation = 0x0040;
constexpr UINTN kMasterIdentifierWord = 92;
constexpr UINTN kSecurityStatusWord = 128;

constexpr UINTN kIdentifySize = 512;
constexpr UINTN kSecurityBlockSize = 512;
constexpr UINT16 kSetPasswordControl = DRIVE_SECURITY_CONTROL_MASTER | DRIVE_SECURITY_CONTROL_MAXIMUM;
constexpr UINT16 kEraseControl = DRIVE_SECURITY_CONTROL_MASTER | DRIVE_SECURITY_CONTROL_ENHANCED_ERASE;
// What a master password set without one gets, and what marks the default master password.
constexpr UINT16 kUnnamedMasterIdentifier = 0xFFFE;
constexpr UINT16 kDefaultMasterIdentifier = 1;
// Refused ERASE UNIT commands after which a drive gets none in this boot, as a drive takes five failed UNLOCKs.
constexpr UINT8 kEraseAttempts = 5;

// The refused erases of each drive in this boot, by the drive's identity, not in its interface: an interface goes when
// its bus driver stops, and a reconnect would start the count again; nor by place: a drive moved to another port
// would.
struct RefusedErases {
  UINT8 drive[sizeof DRIVE_SMM_RECORD::DriveIdentity];
  UINT8 count;
};
RefusedErases refusedErases[8];

// The drive's count; null when every entry holds another drive's refusals (the drive then gets no erase: refusing
// beats a count that starts again). Entries fill from the front and none empties again in a boot, so the first free
// one ends the search.
UINT8* RefusedEraseCount(void* deviceRecord, UINT8 busMode) {
  UINT8 drive[sizeof RefusedErases::drive];
  DriveIdentityDigest(IdentifyDataOf(deviceRecord, busMode), drive);
  for (RefusedErases& entry : refusedErases) {
    if (entry.count == 0) {
      CopyBytes(entry.drive, drive, sizeof drive);
      return &entry.count;
    }
    if (CompareBytes(entry.drive, drive, sizeof drive) == 0) return &entry.count;
  }
  return nullptr;
}

void* PoolOrNull(UINTN size) {
  void* buffer = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiBootServicesData, size, &buffer))) return nullptr;
  return buffer;
}

UINT8 IdeDeviceByte(const IDE_DEVICE_RECORD* ide) { return UINT8(ide->Device << 4); }

EFI_STATUS RunPioDataIn(void* deviceRecord, UINT8 busMode, ATA_COMMAND_BLOCK* block) {
  if (IsIdeLayout(busMode)) {
    auto* ide = static_cast<IDE_DEVICE_RECORD*>(deviceRecord);
    block->Device = IdeDeviceByte(ide);
    return ide->PioDataIn(ide, block->Buffer, block->ByteCount, block->Features, block->SectorCount, block->LbaLow,
                          block->LbaMid, block->LbaHigh, block->Device, block->Command, 0);
  }
  auto* ahci = static_cast<AHCI_DEVICE_RECORD*>(deviceRecord);
  return ahci->Controller->PioDataIn(ahci, block, 0);
}

EFI_STATUS IssueNonDataCommand(void* deviceRecord, ATA_COMMAND_BLOCK* block, UINT8 busMode) {
  if (IsIdeLayout(busMode)) {
    auto* ide = static_cast<IDE_DEVICE_RECORD*>(deviceRecord);
    block->Device = IdeDeviceByte(ide);
    return ide->NonData(ide, block->Features, block->SectorCount, block->SectorCountExp, block->LbaLow,
                        block->LbaLowExp, block->LbaMid, block->LbaMidExp, block->LbaHigh, block->LbaHighExp,
                        block->Device, block->Command);
  }
  auto* ahci = static_cast<AHCI_DEVICE_RECORD*>(deviceRecord);
  return ahci->Controller->NonData(ahci, *block);
}

EFI_STATUS IssueNonDataCommand(void* deviceRecord, UINT8 busMode, UINT8 command, UINT8 features) {
  ATA_COMMAND_BLOCK block;
  FillBytes(&block, sizeof block, 0);
  block.Command = command;
  block.Features = features;
  return IssueNonDataCommand(deviceRecord, &block, busMode);
}

// Refreshes the device record's IDENTIFY copy. Only a completed IDENTIFY replaces it: the buffer of a failed one holds
// nothing the status queries could use.
EFI_STATUS RefreshIdentifyData(void* deviceRecord, UINT8 busMode) {
  ATA_COMMAND_BLOCK block;
  FillBytes(&block, sizeof block, 0);
  block.Buffer = PoolOrNull(kIdentifySize);
  if (block.Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  block.ByteCount = kIdentifySize;
  block.Command = kIdentifyDevice;
  const EFI_STATUS status = RunPioDataIn(deviceRecord, busMode, &block);
  if (!EFI_ERROR(status)) CopyBytes(IdentifyDataOf(deviceRecord, busMode), block.Buffer, kIdentifySize);
  LibBootServices->FreePool(block.Buffer);
  return status;
}

// The 512-byte security data block: the control word, the 32-byte password, and for SET PASSWORD of a master password
// the identifier in word 17.
EFI_STATUS IssueSecurityCommand(void* deviceRecord, UINT16 control, const UINT8* password, UINT8 command,
                                UINT16 identifier, UINT8 busMode) {
  auto* data = static_cast<UINT8*>(PoolOrNull(kSecurityBlockSize));
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  FillBytes(data, kSecurityBlockSize, 0);
  data[0] = UINT8(control);
  data[1] = UINT8(control >> 8);
  CopyBytes(data + 2, password, DRIVE_PASSWORD_SIZE);
  if (command == kSecuritySetPassword && (control & DRIVE_SECURITY_CONTROL_MASTER) != 0) {
    data[34] = UINT8(identifier);
    data[35] = UINT8(identifier >> 8);
  }
  EFI_STATUS status;
  if (IsIdeLayout(busMode)) {
    auto* ide = static_cast<IDE_DEVICE_RECORD*>(deviceRecord);
    status = ide->DataOut(ide, data, kSecurityBlockSize, 0, command, 1);
  } else {
    auto* ahci = static_cast<AHCI_DEVICE_RECORD*>(deviceRecord);
    status = ahci->Controller->DataOut(ahci, data, kSecurityBlockSize, 0, command, 1);
  }
  FillBytes(data, kSecurityBlockSize, 0);
  LibBootServices->FreePool(data);
  return status;
}

// The security status, or 0 when the drive has no Security feature set.
UINT16 SecurityStatusOrZero(DRIVE_SECURITY_PROTOCOL* self) {
  UINT16 status = 0;
  GetSecurityStatus(self, &status);
  return status;
}

UINT32 LocationOf(DRIVE_SECURITY_PROTOCOL* self) {
  UINT32 location = 0;
  GetDriveLocation(self->DeviceRecord, self->BusMode, &location);
  return location;
}

EFI_STATUS SaveForThisDrive(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password) {
  return SavePasswordVariable(LocationOf(self), control, password);
}

bool IsUnlocked(UINT16 security) {
  return (security & DRIVE_SECURITY_STATUS_ENABLED) != 0 && (security & DRIVE_SECURITY_STATUS_LOCKED) == 0;
}

// What was stored for a drive before an operation changed it, so that a change the drive then refuses is undone: the
// drive and its record agree whatever the operation returns.
struct StoredBefore {
  UINT32 location;
  bool present;
  DRIVE_PASSWORD_RECORD record;
};

void Remember(DRIVE_SECURITY_PROTOCOL* self, StoredBefore* before) {
  before->location = LocationOf(self);
  before->present = !EFI_ERROR(ReadPasswordRecord(before->location, &before->record));
}

void PutBack(StoredBefore* before) {
  WritePasswordRecord(before->location, before->present ? &before->record : nullptr);
}

void Wipe(StoredBefore* before) { FillBytes(&before->record, sizeof before->record, 0); }

// The record is saved first, then SET PASSWORD goes out between two refreshes: a save that fails leaves the drive as
// it was, a SET that fails puts the record back. Then the hand-over (for a master password only when asked).
EFI_STATUS SetPasswordSteps(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password, UINT16 identifier,
                            bool handOverMaster) {
  void* record = self->DeviceRecord;
  // A password that could not be kept would lock the drive for good at the next S3 resume.
  if (!HasOwnLocation(record, self->BusMode)) return EFI_UNSUPPORTED;
  RefreshIdentifyData(record, self->BusMode);
  StoredBefore before;
  Remember(self, &before);
  EFI_STATUS status = SaveForThisDrive(self, control, password);
  if (!EFI_ERROR(status)) {
    status = IssueSecurityCommand(record, control, password, kSecuritySetPassword, identifier, self->BusMode);
    if (EFI_ERROR(status)) PutBack(&before);
    RefreshIdentifyData(record, self->BusMode);
  }
  Wipe(&before);
  if (EFI_ERROR(status)) return status;
  if (handOverMaster || (control & DRIVE_SECURITY_CONTROL_MASTER) == 0) {
    SendPasswordToSmm(self, control, password, DRIVE_SMI_PASSWORD_GIVEN);
  }
  return EFI_SUCCESS;
}

// The drive is about to lose its user password: the record's user slot is emptied first (the master slot stays, as
// it stays on the drive; nothing stored, nothing written). False when that save failed: the drive must then not
// change. before keeps what was stored, for a refusal to put back.
bool ForgetUserFirst(DRIVE_SECURITY_PROTOCOL* self, StoredBefore* before, EFI_STATUS* status) {
  before->present = false;
  *status = EFI_SUCCESS;
  if (!HasOwnLocation(self->DeviceRecord, self->BusMode)) return true;
  Remember(self, before);
  if (!before->present) return true;
  DRIVE_PASSWORD_RECORD forgotten = before->record;
  FillBytes(forgotten.UserPassword, DRIVE_PASSWORD_SIZE, 0);
  // The master password's length stays on record, wherever it is kept; the user one's goes.
  if ((forgotten.Control & DRIVE_SECURITY_CONTROL_MASTER) == 0) {
    forgotten.PasswordLength = 0;
  } else {
    forgotten.Control &= DRIVE_SECURITY_CONTROL_MASTER | DRIVE_SECURITY_CONTROL_MAXIMUM;
  }
  *status = WritePasswordRecord(before->location, &forgotten);
  FillBytes(&forgotten, sizeof forgotten, 0);
  if (EFI_ERROR(*status)) Wipe(before);
  return !EFI_ERROR(*status);
}

// The drive took the change after all: what was stored before is not put back.
void Refused(StoredBefore* before, EFI_STATUS status) {
  if (EFI_ERROR(status) && before->present) PutBack(before);
  Wipe(before);
}

void HandOverEmptyUser(DRIVE_SECURITY_PROTOCOL* self) {
  UINT8 empty[DRIVE_PASSWORD_SIZE];
  FillBytes(empty, sizeof empty, 0);
  SendPasswordToSmm(self, 0, empty, DRIVE_SMI_PASSWORD_DISABLED);
}

// For the default master password: the identifier as given, and SMM hears of master passwords too.
EFI_STATUS SetPasswordAndSync(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password, UINT16 identifier) {
  return SetPasswordSteps(self, control & kSetPasswordControl, password, identifier, true);
}

// A drive that keeps its settings through a link reset may be unlocked again by SMM: give it the stored password.
// Only a drive open now has had its password proven, in this boot or before a warm reset that kept it open; a locked
// one would be opened at the resume for whoever merely froze it, with whatever password is stored for its place.
void HandOverIfKeptOpen(DRIVE_SECURITY_PROTOCOL* self, UINT16 security) {
  const UINT8* identify = IdentifyDataOf(self->DeviceRecord, self->BusMode);
  if (IsUnlocked(security) && (IdentifyWord(identify, kSataFeaturesEnabledWord) & kSoftwareSettingsPreservation) != 0) {
    RestorePasswordToSmm(self);
  }
}

}  // namespace

EFI_STATUS EFIAPI GetSecurityStatus(DRIVE_SECURITY_PROTOCOL* self, UINT16* status) {
  const UINT8* identify = IdentifyDataOf(self->DeviceRecord, self->BusMode);
  if ((IdentifyWord(identify, kCommandSetWord) & kSecurityFeatureSet) == 0) return EFI_UNSUPPORTED;
  *status = IdentifyWord(identify, kSecurityStatusWord);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPasswordFlags(DRIVE_SECURITY_PROTOCOL* self, UINT32* flags) {
  UINT32 value = 0;
  const UINT16 identifier = IdentifyWord(IdentifyDataOf(self->DeviceRecord, self->BusMode), kMasterIdentifierWord);
  if (identifier != 0 && identifier != kDefaultMasterIdentifier && identifier != 0xFFFF) {
    value |= DRIVE_PASSWORD_FLAG_MASTER_ID_CHANGED;
  }
  UINT16 status = 0;
  const EFI_STATUS result = GetSecurityStatus(self, &status);
  if (EFI_ERROR(result)) return result;
  if ((status & DRIVE_SECURITY_STATUS_ENABLED) != 0) value |= DRIVE_PASSWORD_FLAG_SECURITY_ENABLED;
  *flags = value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetPassword(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password,
                              UINT16 masterIdentifier) {
  control &= kSetPasswordControl;
  if ((control & DRIVE_SECURITY_CONTROL_MASTER) != 0 && masterIdentifier == 0) {
    masterIdentifier = kUnnamedMasterIdentifier;
  }
  return SetPasswordSteps(self, control, password, masterIdentifier, false);
}

EFI_STATUS EFIAPI UnlockPassword(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password) {
  void* record = self->DeviceRecord;
  const UINT8 busMode = self->BusMode;
  RefreshIdentifyData(record, busMode);
  const UINT16 security = SecurityStatusOrZero(self);
  control &= DRIVE_SECURITY_CONTROL_MASTER;
  const bool own = HasOwnLocation(record, busMode);

  if (IsUnlocked(security)) {
    // Already unlocked: the password is only checked. The drive cannot be asked about its master password without
    // changing it, nor, frozen (through a warm reset), about its user password at all: such a password must be the
    // one stored for this very drive.
    if (control != 0 || (security & DRIVE_SECURITY_STATUS_FROZEN) != 0) {
      return own && StoredPasswordMatches(LocationOf(self), control, password) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    }
    // The check must not weaken what it checks: the password comes back at the level the drive had.
    const UINT16 level = security & DRIVE_SECURITY_STATUS_LEVEL_MAXIMUM ? DRIVE_SECURITY_CONTROL_MAXIMUM : 0;
    EFI_STATUS status = IssueSecurityCommand(record, 0, password, kSecurityDisablePassword, 0, busMode);
    if (!EFI_ERROR(status)) {
      status = IssueSecurityCommand(record, level, password, kSecuritySetPassword, 0, busMode);
      if (EFI_ERROR(status)) {
        // The DISABLE went through, the SET not: the drive has no user password, and its record and SMM say so.
        StoredBefore before;
        EFI_STATUS forgotten;
        ForgetUserFirst(self, &before, &forgotten);
        Wipe(&before);
        HandOverEmptyUser(self);
      }
    }
    // A SET that failed after the DISABLE left the drive without its user password: the copy must say so, or a
    // later DISABLE would be taken for proof of a password.
    RefreshIdentifyData(record, busMode);
    return status;
  }

  const EFI_STATUS status = IssueSecurityCommand(record, control, password, kSecurityUnlock, 0, busMode);
  RefreshIdentifyData(record, busMode);
  if (EFI_ERROR(status)) return status;
  // A drive without a user password takes UNLOCK with any password: that proves nothing, and nothing is kept.
  if ((security & DRIVE_SECURITY_STATUS_ENABLED) == 0) return status;
  EFI_STATUS saved = kUnlockedNotKept;
  if (own) {
    SendPasswordToSmm(self, control, password, DRIVE_SMI_PASSWORD_GIVEN);
    saved = SaveForThisDrive(self, control, password);
  }

  // The now readable IDE disk gets its block and partition drivers.
  if (IsIdeLayout(busMode)) {
    auto* ide = static_cast<IDE_DEVICE_RECORD*>(record);
    void* blockIo = nullptr;
    if (EFI_ERROR(LibBootServices->HandleProtocol(ide->DeviceHandle, &EFI_BLOCK_IO_PROTOCOL_GUID, &blockIo))) {
      LibBootServices->ConnectController(ide->ControllerHandle, nullptr, nullptr, 1);
    }
  }
  return saved;
}

EFI_STATUS EFIAPI DisablePassword(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password) {
  void* record = self->DeviceRecord;
  control &= DRIVE_SECURITY_CONTROL_MASTER;
  // Without a user password the drive takes DISABLE PASSWORD with any password: only an enabled one proves it.
  const bool enabled = (SecurityStatusOrZero(self) & DRIVE_SECURITY_STATUS_ENABLED) != 0;
  StoredBefore before;
  EFI_STATUS status;
  // The drive has no user password afterwards, whichever password disabled it: its slot is emptied, before the
  // command, and put back if the drive refuses.
  if (enabled && !ForgetUserFirst(self, &before, &status)) return status;
  status = IssueSecurityCommand(record, control, password, kSecurityDisablePassword, 0, self->BusMode);
  RefreshIdentifyData(record, self->BusMode);
  if (enabled) Refused(&before, status);
  if (!EFI_ERROR(status) && enabled) {
    SendPasswordToSmm(self, control, password, DRIVE_SMI_PASSWORD_DISABLED);
    // Only the owner's master password, proven by the drive, brings the default one back.
    if (control != 0) RestoreDefaultMasterPassword(self);
  }
  return status;
}

EFI_STATUS EFIAPI FreezeLock(DRIVE_SECURITY_PROTOCOL* self) {
  UINT16 security = 0;
  const EFI_STATUS result = GetSecurityStatus(self, &security);
  if (EFI_ERROR(result)) return result;
  void* record = self->DeviceRecord;
  HandOverIfKeptOpen(self, security);
  const EFI_STATUS frozen = IssueNonDataCommand(record, self->BusMode, kSecurityFreezeLock, 0);
  const EFI_STATUS status =
      IssueNonDataCommand(record, self->BusMode, kDeviceConfiguration, kDeviceConfigurationFreezeLock);
  RefreshIdentifyData(record, self->BusMode);
  // A drive whose security was not frozen can still be given passwords: the caller must hear of it.
  return EFI_ERROR(frozen) ? frozen : status;
}

EFI_STATUS EFIAPI EraseUnit(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password) {
  // A drive need not count failed ERASE UNIT compares: the driver does, or each call would be one more free guess at
  // a password (often a fleet's master password, or the owner's user password on his other drives too). Nothing
  // short of a new boot starts the count again.
  void* record = self->DeviceRecord;
  UINT8* refused = RefusedEraseCount(record, self->BusMode);
  if (refused == nullptr || *refused >= kEraseAttempts) return EFI_ACCESS_DENIED;
  // The erased drive has no user password; its master password stays on the drive, and so in the record and SMM.
  StoredBefore before;
  EFI_STATUS status;
  if (!ForgetUserFirst(self, &before, &status)) return status;
  // ERASE UNIT is refused unless ERASE PREPARE came just before it.
  IssueNonDataCommand(record, self->BusMode, kSecurityErasePrepare, 0);
  status = IssueSecurityCommand(record, control & kEraseControl, password, kSecurityEraseUnit, 0, self->BusMode);
  RefreshIdentifyData(record, self->BusMode);
  Refused(&before, status);
  if (EFI_ERROR(status)) ++*refused;
  if (!EFI_ERROR(status)) HandOverEmptyUser(self);
  return status;
}

void FreezeIfOpen(DRIVE_SECURITY_PROTOCOL* self) {
  RefreshIdentifyData(self->DeviceRecord, self->BusMode);
  UINT16 security = 0;
  if (EFI_ERROR(GetSecurityStatus(self, &security))) return;
  if ((security & DRIVE_SECURITY_STATUS_LOCKED) != 0) return;
  // Frozen already (kept so through a warm reset): SMM still needs the password for the resume.
  if ((security & DRIVE_SECURITY_STATUS_FROZEN) != 0) {
    HandOverIfKeptOpen(self, security);
  } else {
    FreezeLock(self);
  }
}

void RestoreDefaultMasterPassword(DRIVE_SECURITY_PROTOCOL* self) {
  UINT8 password[DRIVE_PASSWORD_SIZE];
  FillBytes(password, sizeof password, 0);
  for (UINTN i = 0; i < DRIVE_PASSWORD_SIZE; ++i) {
    password[i] = UINT8(kDefaultMasterPassword[i]);
    if (kDefaultMasterPassword[i] == 0) break;
  }
  const UINT16 security = SecurityStatusOrZero(self);
  if ((security & (DRIVE_SECURITY_STATUS_LOCKED | DRIVE_SECURITY_STATUS_FROZEN)) == 0) {
    SetPasswordAndSync(self, DRIVE_SECURITY_CONTROL_MASTER, password, kDefaultMasterIdentifier);
  }
  FillBytes(password, sizeof password, 0);
}
