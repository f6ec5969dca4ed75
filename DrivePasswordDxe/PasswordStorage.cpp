// Each drive's password in an NVRAM variable, scrambled with the build's key, and the hand-over of passwords to the
// SMM handler through the shared record and a software SMI.
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/Format.h>
#include <DriverSupportLib/HwAccess.h>

#include <Guid/DrivePasswordVariable.h>

#include "DrivePassword.h"
#include "DrivePasswordSettings.h"

namespace {

constexpr UINT16 kMasterSlot = DRIVE_SECURITY_CONTROL_MASTER;

// Keys shorter than two characters would leave no period: the build refuses them.
static_assert(sizeof kScrambleKey - 1 >= 2);

void* PoolOrNull(UINTN size) {
  void* buffer = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiBootServicesData, size, &buffer))) return nullptr;
  return buffer;
}

// Secrets do not stay behind in released pool.
void WipeAndFree(void* buffer, UINTN size) {
  FillBytes(buffer, size, 0);
  LibBootServices->FreePool(buffer);
}

void FormatVariableName(CHAR16* name, UINT32 location) {
  FormatTextUnbounded(name, u"%*d", UINT64(0), UINT64(location));
}

// Whether the record holds the length of a slot's password: always for the slot saved last, and for the other one
// when Control bits 10 to 15 are not 0 (earlier builds left them 0).
bool LengthOnRecord(const DRIVE_PASSWORD_RECORD& record, bool master, UINT32* length) {
  const bool last = ((record.Control & kMasterSlot) != 0) == master;
  *length = last ? record.PasswordLength : UINT32(record.Control >> DRIVE_PASSWORD_OTHER_LENGTH_SHIFT);
  return last || *length != 0;
}

}  // namespace

EFI_STATUS GetDriveLocation(void* deviceRecord, UINT8 busMode, UINT32* location) {
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  EFI_PCI_IO_PROTOCOL* pciIo = PciIoOf(deviceRecord, busMode);
  pciIo->GetLocation(pciIo, &segment, &bus, &device, &function);
  UINT32 channelOrPort, deviceOrMultiplierPort;
  if (IsIdeLayout(busMode)) {
    auto* ide = static_cast<IDE_DEVICE_RECORD*>(deviceRecord);
    channelOrPort = ide->Channel;
    deviceOrMultiplierPort = ide->Device;
  } else {
    auto* ahci = static_cast<AHCI_DEVICE_RECORD*>(deviceRecord);
    channelOrPort = ahci->Port;
    deviceOrMultiplierPort = ahci->MultiplierPort;
  }
  const UINT32 controller = UINT32(bus * 256 + device * 8 + function) * 65536;
  const UINT32 drive = ((channelOrPort * 256 + deviceOrMultiplierPort) * 16) % 65536;
  *location = controller + (drive | busMode);
  return EFI_SUCCESS;
}

bool HasOwnLocation(void* deviceRecord, UINT8 busMode) {
  const UINT8 channelOrPort = IsIdeLayout(busMode) ? static_cast<IDE_DEVICE_RECORD*>(deviceRecord)->Channel
                                                   : static_cast<AHCI_DEVICE_RECORD*>(deviceRecord)->Port;
  // The location keeps four bits of the channel or port, and the bus mode is ORed over the multiplier port's bits.
  return channelOrPort < 16 && busMode < 16;
}

void ScramblePassword(const UINT8* source, UINT8* destination, UINTN count) {
  if (source == nullptr || count == 0) return;
  const UINTN keyLength = TextLength(kScrambleKey);
  auto* keyCopy = static_cast<CHAR8*>(PoolOrNull(keyLength));
  const CHAR8* key = keyCopy != nullptr ? keyCopy : kScrambleKey;
  if (keyCopy != nullptr) CopyBytes(keyCopy, kScrambleKey, keyLength);
  // The key index wraps after keyLength - 1 bytes: its last character is never used. Every stored record depends on
  // this period.
  UINTN k = 0;
  for (UINTN j = 0; j < count; ++j) {
    destination[j] = UINT8(source[j] ^ UINT8(key[k]));
    if (++k == keyLength - 1) k = 0;
  }
  if (keyCopy != nullptr) WipeAndFree(keyCopy, keyLength);
}

EFI_STATUS ReadPasswordRecord(UINT32 location, DRIVE_PASSWORD_RECORD* record) {
  CHAR16 name[DRIVE_PASSWORD_VARIABLE_NAME_SIZE / sizeof(CHAR16)] = {};
  FormatVariableName(name, location);
  UINTN size = sizeof *record;
  EFI_STATUS status = LibRuntimeServices->GetVariable(name, &DRIVE_PASSWORD_VARIABLE_GUID, nullptr, &size, record);
  // A record cut short or with a length past its slot cannot be trusted: its bytes are not read as a password.
  if (!EFI_ERROR(status) && (size != sizeof *record || record->PasswordLength > DRIVE_PASSWORD_SIZE ||
                             record->Control >> DRIVE_PASSWORD_OTHER_LENGTH_SHIFT > DRIVE_PASSWORD_SIZE)) {
    status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(status)) FillBytes(record, sizeof *record, 0);
  return status;
}

EFI_STATUS SavePasswordVariable(UINT32 location, UINT16 control, const UINT8* password) {
  auto* record = static_cast<DRIVE_PASSWORD_RECORD*>(PoolOrNull(sizeof(DRIVE_PASSWORD_RECORD)));
  auto* name = static_cast<CHAR16*>(PoolOrNull(DRIVE_PASSWORD_VARIABLE_NAME_SIZE));
  if (record == nullptr || name == nullptr) {
    if (record != nullptr) LibBootServices->FreePool(record);
    if (name != nullptr) LibBootServices->FreePool(name);
    return EFI_OUT_OF_RESOURCES;
  }
  FillBytes(name, DRIVE_PASSWORD_VARIABLE_NAME_SIZE, 0);
  FormatVariableName(name, location);

  // A missing, unreadable or damaged variable starts as an empty record.
  ReadPasswordRecord(location, record);

  UINT32 length = 0;
  while (length < DRIVE_PASSWORD_SIZE && password[length] != 0) ++length;
  // The other slot keeps its password and, on record, its length.
  const bool master = (control & kMasterSlot) != 0;
  UINT32 other = 0;
  LengthOnRecord(*record, !master, &other);
  record->Control = UINT16(control | other << DRIVE_PASSWORD_OTHER_LENGTH_SHIFT);
  record->PasswordLength = length;
  UINT8* slot = master ? record->MasterPassword : record->UserPassword;
  FillBytes(slot, DRIVE_PASSWORD_SIZE, 0);
  ScramblePassword(password, slot, length);

  const EFI_STATUS status = WriteVariableReplacing(name, &DRIVE_PASSWORD_VARIABLE_GUID,
                                                   DRIVE_PASSWORD_VARIABLE_ATTRIBUTES, sizeof *record, record);
  WipeAndFree(record, sizeof *record);
  LibBootServices->FreePool(name);
  return status;
}

EFI_STATUS WritePasswordRecord(UINT32 location, const DRIVE_PASSWORD_RECORD* record) {
  CHAR16 name[DRIVE_PASSWORD_VARIABLE_NAME_SIZE / sizeof(CHAR16)] = {};
  FormatVariableName(name, location);
  if (record == nullptr) return LibRuntimeServices->SetVariable(name, &DRIVE_PASSWORD_VARIABLE_GUID, 0, 0, nullptr);
  return WriteVariableReplacing(name, &DRIVE_PASSWORD_VARIABLE_GUID, DRIVE_PASSWORD_VARIABLE_ATTRIBUTES, sizeof *record,
                                record);
}

bool StoredPasswordMatches(UINT32 location, UINT16 control, const UINT8* password) {
  DRIVE_PASSWORD_RECORD record;
  if (EFI_ERROR(ReadPasswordRecord(location, &record))) return false;
  const bool master = (control & kMasterSlot) != 0;
  const UINT8* slot = master ? record.MasterPassword : record.UserPassword;
  UINT32 length = 0;
  while (length < DRIVE_PASSWORD_SIZE && password[length] != 0) ++length;
  // The slot holds the scrambled text and zeros after it: the candidate, scrambled and zero-padded the same way, must
  // equal all of it. A stored character equal to the key's at its place scrambles to zero like the padding, so the
  // owner's password always passes; the length, where the record has it, tells the rest.
  UINT8 scrambled[DRIVE_PASSWORD_SIZE];
  FillBytes(scrambled, sizeof scrambled, 0);
  ScramblePassword(password, scrambled, length);
  UINT8 difference = 0;
  UINT8 stored = 0;
  for (UINTN i = 0; i < DRIVE_PASSWORD_SIZE; ++i) {
    difference |= UINT8(scrambled[i] ^ slot[i]);
    stored |= slot[i];
  }
  UINT32 known = 0;
  const bool same =
      length != 0 && stored != 0 && difference == 0 && (!LengthOnRecord(record, master, &known) || known == length);
  FillBytes(scrambled, sizeof scrambled, 0);
  FillBytes(&record, sizeof record, 0);
  return same;
}

EFI_STATUS RestorePasswordToSmm(DRIVE_SECURITY_PROTOCOL* security) {
  if (!HasOwnLocation(security->DeviceRecord, security->BusMode)) return EFI_UNSUPPORTED;
  UINT32 location = 0;
  GetDriveLocation(security->DeviceRecord, security->BusMode, &location);
  DRIVE_PASSWORD_RECORD record;
  UINT8 password[DRIVE_PASSWORD_SIZE];
  FillBytes(password, sizeof password, 0);

  // What cannot be read, or is damaged, hands over nothing: SMM keeps what the drive's unlock gave it, where an
  // empty password would make it forget the one that opens the drive on resume.
  const EFI_STATUS status = ReadPasswordRecord(location, &record);
  if (EFI_ERROR(status)) return status;
  // The user password opens the drive at either level, the master one not at maximum: the user slot goes over
  // whenever it holds a password, whichever slot was saved last. Where the record lacks a slot's length (an earlier
  // build's), the password ends at its last non-zero byte, as the scramble leaves it. SMM gets bit 0 only.
  UINT16 control = 0;
  const UINT8* slot = record.UserPassword;
  for (int pass = 0; pass < 2; ++pass) {
    UINT32 length = DRIVE_PASSWORD_SIZE;
    while (length > 0 && slot[length - 1] == 0) --length;
    UINT32 known = 0;
    if (LengthOnRecord(record, control != 0, &known)) length = known;
    if (length != 0) {
      ScramblePassword(slot, password, length);
      SendPasswordToSmm(security, control, password, DRIVE_SMI_PASSWORD_GIVEN);
      break;
    }
    control = kMasterSlot;
    slot = record.MasterPassword;
  }
  FillBytes(password, sizeof password, 0);
  FillBytes(&record, sizeof record, 0);
  return status;
}

EFI_STATUS SendPasswordToSmm(DRIVE_SECURITY_PROTOCOL* security, UINT16 control, const UINT8* password, UINT8 smi) {
  DRIVE_SMM_RECORD* smm = gSmmRecord;
  void* deviceRecord = security->DeviceRecord;
  EFI_PCI_IO_PROTOCOL* pciIo;
  if (IsIdeLayout(security->BusMode)) {
    auto* ide = static_cast<IDE_DEVICE_RECORD*>(deviceRecord);
    if ((ide->Controller->Flags & IDE_CONTROLLER_FLAG_SMM_HANDOVER) == 0) return EFI_SUCCESS;
    smm->IdeValue1 = ide->IdeValue1;
    smm->IdeValue2 = ide->IdeValue2;
    smm->IdeDevice = ide->Device;
    pciIo = ide->PciIo;
  } else {
    auto* ahci = static_cast<AHCI_DEVICE_RECORD*>(deviceRecord);
    smm->AhciPort = ahci->Port;
    smm->AhciMultiplierPort = ahci->MultiplierPort;
    pciIo = ahci->Controller->PciIo;
  }
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  pciIo->GetLocation(pciIo, &segment, &bus, &device, &function);
  smm->PciBus = UINT8(bus);
  smm->PciDevice = UINT8(device);
  smm->PciFunction = UINT8(function);
  smm->Signature = DRIVE_SMM_RECORD_SIGNATURE;
  smm->Control = control;
  smm->BusMode = security->BusMode;
  DriveIdentityDigest(IdentifyDataOf(deviceRecord, security->BusMode), smm->DriveIdentity);
  CopyBytes((control & kMasterSlot) != 0 ? smm->MasterPassword : smm->UserPassword, password, DRIVE_PASSWORD_SIZE);
  RaiseSmi(smi);
  // SMM took its copy while the SMI ran. The record is boot-services pool, readable by whatever runs later in the
  // boot and by the operating system after it, however the boot ends: the password does not stay.
  FillBytes(smm->UserPassword, DRIVE_PASSWORD_SIZE, 0);
  FillBytes(smm->MasterPassword, DRIVE_PASSWORD_SIZE, 0);
  return EFI_SUCCESS;
}

EFI_STATUS RaiseSmi(UINT8 smi) {
  UINT8 command = smi;
  UINT8 data = 1;
  return gSmmControl->Trigger(gSmmControl, &command, &data, 0, 0);
}
