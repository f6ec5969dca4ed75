// Drive security protocol: the ATA Security operations of one drive, and the record through which passwords reach the
// SMM handler. Producer: DrivePasswordDxe, on the handle of every drive that supports the Security feature set;
// consumers: the password prompt (another firmware module) and, for DRIVE_SMM_RECORD, the SMM handler of the drive
// password SMIs (simulator: DrivePasswordSmm).
#pragma once

#include <DriverSupportLib/Uefi.h>

// Every password argument points to a buffer of this many bytes, NUL-padded when the password is shorter.
constexpr UINTN DRIVE_PASSWORD_SIZE = 32;

// Control word of the operations.
constexpr UINT16 DRIVE_SECURITY_CONTROL_MASTER = 0x0001;          // the master password, else the user password
constexpr UINT16 DRIVE_SECURITY_CONTROL_ENHANCED_ERASE = 0x0002;  // EraseUnit: enhanced erase
constexpr UINT16 DRIVE_SECURITY_CONTROL_MAXIMUM = 0x0100;         // SetPassword: maximum level, else high

// GetSecurityStatus hands out the drive's security status word (IDENTIFY word 128).
constexpr UINT16 DRIVE_SECURITY_STATUS_SUPPORTED = 0x0001;
constexpr UINT16 DRIVE_SECURITY_STATUS_ENABLED = 0x0002;
constexpr UINT16 DRIVE_SECURITY_STATUS_LOCKED = 0x0004;
constexpr UINT16 DRIVE_SECURITY_STATUS_FROZEN = 0x0008;
constexpr UINT16 DRIVE_SECURITY_STATUS_COUNT_EXPIRED = 0x0010;
constexpr UINT16 DRIVE_SECURITY_STATUS_ENHANCED_ERASE = 0x0020;
constexpr UINT16 DRIVE_SECURITY_STATUS_LEVEL_MAXIMUM = 0x0100;

// GetPasswordFlags.
constexpr UINT32 DRIVE_PASSWORD_FLAG_MASTER_ID_CHANGED = 0x00010000;  // not the default master password identifier
constexpr UINT32 DRIVE_PASSWORD_FLAG_SECURITY_ENABLED = 0x00020000;

// Bus mode: which bus driver's device record layout the interface reads.
constexpr UINT8 DRIVE_BUS_MODE_IDE = 0;
constexpr UINT8 DRIVE_BUS_MODE_AHCI = 1;  // any non-zero value

#pragma pack(push, 1)

// The one record shared by all drives, in boot-services pool; the last hand-over is what it holds. Fields a
// hand-over does not write keep what an earlier one, possibly for another drive, left there.
struct DRIVE_SMM_RECORD {
  UINT32 Signature;
  UINT8 UserPassword[DRIVE_PASSWORD_SIZE];
  UINT8 MasterPassword[DRIVE_PASSWORD_SIZE];
  // Two words of the IDE bus driver's device record (its offsets 629 and 649). What they mean belongs to the bus
  // driver and the SMM handler; the board's IDE stand-in keeps the channel's command and control block ports there.
  UINT16 IdeValue1;
  UINT16 IdeValue2;
  UINT8 IdeDevice;  // 0 master, 1 slave
  UINT16 Control;   // the control word of the hand-over
  UINT8 NotWritten1[2];
  UINT8 AhciPort;
  UINT8 AhciMultiplierPort;
  UINT8 PciBus;
  UINT8 PciDevice;
  UINT8 PciFunction;
  UINT8 BusMode;
  // Which drive the password belongs to: a digest of its IDENTIFY serial number and model (DriveIdentityDigest). SMM
  // sends the password on resume only to a drive whose IDENTIFY gives the same digest. (Earlier builds left it
  // unwritten.)
  UINT8 DriveIdentity[16];
};

#pragma pack(pop)

static_assert(offsetof(DRIVE_SMM_RECORD, UserPassword) == 4);
static_assert(offsetof(DRIVE_SMM_RECORD, MasterPassword) == 36);
static_assert(offsetof(DRIVE_SMM_RECORD, IdeValue1) == 68);
static_assert(offsetof(DRIVE_SMM_RECORD, IdeValue2) == 70);
static_assert(offsetof(DRIVE_SMM_RECORD, IdeDevice) == 72);
static_assert(offsetof(DRIVE_SMM_RECORD, Control) == 73);
static_assert(offsetof(DRIVE_SMM_RECORD, AhciPort) == 77);
static_assert(offsetof(DRIVE_SMM_RECORD, AhciMultiplierPort) == 78);
static_assert(offsetof(DRIVE_SMM_RECORD, PciBus) == 79);
static_assert(offsetof(DRIVE_SMM_RECORD, PciDevice) == 80);
static_assert(offsetof(DRIVE_SMM_RECORD, PciFunction) == 81);
static_assert(offsetof(DRIVE_SMM_RECORD, BusMode) == 82);
static_assert(offsetof(DRIVE_SMM_RECORD, DriveIdentity) == 83);
static_assert(sizeof(DRIVE_SMM_RECORD) == 99);

// The 60 bytes of IDENTIFY words 10-19 (serial number) then 27-46 (model), byte j folded into digest[j % 16] as
// digest * 31 + byte (mod 256), from a zeroed digest. Not a secret and not proof (a device can answer IDENTIFY as it
// likes): it keeps a password from going to another drive put in the same place.
inline void DriveIdentityDigest(const UINT8* identify, UINT8* digest) {
  for (UINTN i = 0; i < 16; ++i) digest[i] = 0;
  for (UINTN j = 0; j < 60; ++j) digest[j % 16] = UINT8(digest[j % 16] * 31 + identify[j < 20 ? 20 + j : 34 + j]);
}

// Bytes 0x44, 0x44, 0x48, 0x24 at the record's start.
constexpr UINT32 DRIVE_SMM_RECORD_SIGNATURE = 0x24484444;

// Software SMI values of the hand-over, written to the SMI command port.
constexpr UINT8 DRIVE_SMI_PASSWORD_GIVEN = 0xD0;     // a password was set, used to unlock, or read back
constexpr UINT8 DRIVE_SMI_RESUME_UNLOCK = 0xD1;      // S3 resume: unlock the drives (raised by the boot script)
constexpr UINT8 DRIVE_SMI_PASSWORD_DISABLED = 0xD2;  // the password in the record was disabled on the drive
constexpr UINT8 DRIVE_SMI_AHCI_READY_TO_BOOT = 0xD4;

struct DRIVE_SECURITY_PROTOCOL;

using DRIVE_SECURITY_GET_STATUS = EFI_STATUS(EFIAPI*)(DRIVE_SECURITY_PROTOCOL* self, UINT16* status);
using DRIVE_SECURITY_SET_PASSWORD = EFI_STATUS(EFIAPI*)(DRIVE_SECURITY_PROTOCOL* self, UINT16 control,
                                                        const UINT8* password, UINT16 masterIdentifier);
// UnlockPassword, DisablePassword and EraseUnit.
using DRIVE_SECURITY_PASSWORD_OPERATION = EFI_STATUS(EFIAPI*)(DRIVE_SECURITY_PROTOCOL* self, UINT16 control,
                                                              const UINT8* password);
using DRIVE_SECURITY_FREEZE_LOCK = EFI_STATUS(EFIAPI*)(DRIVE_SECURITY_PROTOCOL* self);
using DRIVE_SECURITY_GET_PASSWORD_FLAGS = EFI_STATUS(EFIAPI*)(DRIVE_SECURITY_PROTOCOL* self, UINT32* flags);

#pragma pack(push, 1)

// One record per drive, in boot-services pool; the operations take it as their first argument.
struct DRIVE_SECURITY_PROTOCOL {
  DRIVE_SECURITY_GET_STATUS GetSecurityStatus;
  DRIVE_SECURITY_SET_PASSWORD SetPassword;
  DRIVE_SECURITY_PASSWORD_OPERATION UnlockPassword;
  DRIVE_SECURITY_PASSWORD_OPERATION DisablePassword;
  DRIVE_SECURITY_FREEZE_LOCK FreezeLock;
  DRIVE_SECURITY_PASSWORD_OPERATION EraseUnit;
  DRIVE_SECURITY_GET_PASSWORD_FLAGS GetPasswordFlags;
  DRIVE_SMM_RECORD* SmmRecord;  // shared by all drives
  void* DeviceRecord;           // the bus driver's, in the layout BusMode names
  UINT8 BusMode;
};

#pragma pack(pop)

static_assert(offsetof(DRIVE_SECURITY_PROTOCOL, GetSecurityStatus) == 0);
static_assert(offsetof(DRIVE_SECURITY_PROTOCOL, SetPassword) == 8);
static_assert(offsetof(DRIVE_SECURITY_PROTOCOL, UnlockPassword) == 16);
static_assert(offsetof(DRIVE_SECURITY_PROTOCOL, DisablePassword) == 24);
static_assert(offsetof(DRIVE_SECURITY_PROTOCOL, FreezeLock) == 32);
static_assert(offsetof(DRIVE_SECURITY_PROTOCOL, EraseUnit) == 40);
static_assert(offsetof(DRIVE_SECURITY_PROTOCOL, GetPasswordFlags) == 48);
static_assert(offsetof(DRIVE_SECURITY_PROTOCOL, SmmRecord) == 56);
static_assert(offsetof(DRIVE_SECURITY_PROTOCOL, DeviceRecord) == 64);
static_assert(offsetof(DRIVE_SECURITY_PROTOCOL, BusMode) == 72);
static_assert(sizeof(DRIVE_SECURITY_PROTOCOL) == 73);

// F4F63529-281E-4040-A313-C1D6766384BE
constexpr EFI_GUID DRIVE_SECURITY_PROTOCOL_GUID = {
    0xF4F63529, 0x281E, 0x4040, {0xA3, 0x13, 0xC1, 0xD6, 0x76, 0x63, 0x84, 0xBE}};
