// The parts of DrivePasswordDxe and what they share: the SMM control interface and the SMM record, the view of a bus
// driver's device record by layout, password storage with the SMM hand-over, and the seven operations.
#pragma once

#include <DriverSupportLib/DriverEntry.h>

#include <Guid/DrivePasswordVariable.h>
#include <Protocol/DriveSecurity.h>
#include <Protocol/DriveSecurityHook.h>
#include <Protocol/PciIo.h>
#include <Protocol/SmmControl2.h>

// Located at entry; the driver is not published without it.
extern EFI_SMM_CONTROL2_PROTOCOL* gSmmControl;
// Allocated with the first interface, shared by every drive, never freed.
extern DRIVE_SMM_RECORD* gSmmRecord;

// --- A bus driver's device record, by layout (DeviceRecord.cpp) ----------------------------------------------------

bool IsIdeLayout(UINT8 busMode);
EFI_HANDLE DeviceHandleOf(void* deviceRecord, UINT8 busMode);
DRIVE_SECURITY_PROTOCOL* InterfaceSlotOf(void* deviceRecord, UINT8 busMode);
void SetInterfaceSlot(void* deviceRecord, UINT8 busMode, DRIVE_SECURITY_PROTOCOL* security);
UINT8* IdentifyDataOf(void* deviceRecord, UINT8 busMode);
EFI_PCI_IO_PROTOCOL* PciIoOf(void* deviceRecord, UINT8 busMode);
UINT16 IdentifyWord(const UINT8* identifyData, UINTN word);

// --- Password storage and the SMM hand-over (PasswordStorage.cpp) --------------------------------------------------

// PCI bus, device and function of the controller, channel or port, device number or multiplier port, bus mode.
EFI_STATUS GetDriveLocation(void* deviceRecord, UINT8 busMode, UINT32* location);
// Whether no other drive can have the same location number; for a drive that shares one nothing is stored or handed
// over.
bool HasOwnLocation(void* deviceRecord, UINT8 busMode);
// Scrambling and unscrambling are the same operation.
void ScramblePassword(const UINT8* source, UINT8* destination, UINTN count);
// The drive's stored record; zeroed, with an error, when it is missing, unreadable or damaged (of another size than
// a record, or with a length past its slot).
EFI_STATUS ReadPasswordRecord(UINT32 location, DRIVE_PASSWORD_RECORD* record);
// Stores the password, scrambled, in the slot that control bit 0 names; the other slot keeps its stored value.
// Returns the SetVariable status.
EFI_STATUS SavePasswordVariable(UINT32 location, UINT16 control, const UINT8* password);
// Writes the record back as it was read; null deletes the variable (there was none).
EFI_STATUS WritePasswordRecord(UINT32 location, const DRIVE_PASSWORD_RECORD* record);
// Whether the password equals, as text, the one stored for the drive in the slot that control bit 0 names. An empty
// password never does.
bool StoredPasswordMatches(UINT32 location, UINT16 control, const UINT8* password);
// Hands the drive's stored password to SMM (SMI 0xD0): the user one if the record holds it, else the master one;
// returns the GetVariable status. A record that cannot be read, or holds neither, hands over nothing.
EFI_STATUS RestorePasswordToSmm(DRIVE_SECURITY_PROTOCOL* security);
// Describes the drive in the shared SMM record, puts the password in the slot control bit 0 names, raises the SMI,
// and then empties both password slots again.
EFI_STATUS SendPasswordToSmm(DRIVE_SECURITY_PROTOCOL* security, UINT16 control, const UINT8* password, UINT8 smi);
// Trigger with data value 1, not periodic, activation interval 0; the status is the caller's to ignore.
EFI_STATUS RaiseSmi(UINT8 smi);

// --- The operations of DRIVE_SECURITY_PROTOCOL (SecurityCommands.cpp) ---------------------------------------------

EFI_STATUS EFIAPI GetSecurityStatus(DRIVE_SECURITY_PROTOCOL* self, UINT16* status);
EFI_STATUS EFIAPI SetPassword(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password,
                              UINT16 masterIdentifier);
EFI_STATUS EFIAPI UnlockPassword(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password);
EFI_STATUS EFIAPI DisablePassword(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password);
EFI_STATUS EFIAPI FreezeLock(DRIVE_SECURITY_PROTOCOL* self);
EFI_STATUS EFIAPI EraseUnit(DRIVE_SECURITY_PROTOCOL* self, UINT16 control, const UINT8* password);
EFI_STATUS EFIAPI GetPasswordFlags(DRIVE_SECURITY_PROTOCOL* self, UINT32* flags);

// UnlockPassword's warning (EFI_WARN_WRITE_FAILURE): the drive is unlocked, but its password is not kept (a drive
// without a location of its own); S3 will not unlock it.
constexpr EFI_STATUS kUnlockedNotKept = 3;

// At the freezes (ready-to-boot, before exit-boot-services) and before an interface goes: freezes the drive unless it
// is frozen or locked already (or has no Security feature set).
void FreezeIfOpen(DRIVE_SECURITY_PROTOCOL* security);

// Sets the build's default master password (identifier 1) unless the drive is locked or frozen.
void RestoreDefaultMasterPassword(DRIVE_SECURITY_PROTOCOL* security);
