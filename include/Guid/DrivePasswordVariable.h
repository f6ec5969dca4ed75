// Per-drive password variables: one per drive whose password was set or used, named by the drive's location number in
// signed decimal ("8912897"). Producer and consumer: DrivePasswordDxe; the simulator keeps their data out of the boot
// log.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 69967A8C-1159-4522-AA89-74CDC6E599A0
constexpr EFI_GUID DRIVE_PASSWORD_VARIABLE_GUID = {
    0x69967A8C, 0x1159, 0x4522, {0xAA, 0x89, 0x74, 0xCD, 0xC6, 0xE5, 0x99, 0xA0}};

// Non-volatile and boot-service access only: the operating system cannot read them. (Earlier builds stored them with
// runtime access as well; such a copy is replaced at the next save.)
constexpr UINT32 DRIVE_PASSWORD_VARIABLE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Room for the name: 16 CHAR16, the NUL included; "-2147483648" is the longest.
constexpr UINTN DRIVE_PASSWORD_VARIABLE_NAME_SIZE = 32;

#pragma pack(push, 1)

// The passwords are scrambled with the build's key and zero-padded; PasswordLength is the length (0 to 32) of the one
// saved last, whichever slot it went to. Control bits 10 to 15 hold the length (1 to 32) of the other slot's
// password, 0 when it is not on record (nothing there, or a record of an earlier build, which left these bits 0 and
// ignores them): a password character equal to the key's at its place scrambles to zero like the padding, so the
// length cannot be told from the slot. A stored variable of any other size, or with a length past its slot, is
// damaged.
struct DRIVE_PASSWORD_RECORD {
  UINT16 Control;  // of the last save: bit 0 master, else user; bit 8 as SetPassword passed it; bits 10-15 see above
  UINT32 PasswordLength;
  UINT8 UserPassword[32];
  UINT8 MasterPassword[32];
};

#pragma pack(pop)

static_assert(offsetof(DRIVE_PASSWORD_RECORD, Control) == 0);
static_assert(offsetof(DRIVE_PASSWORD_RECORD, PasswordLength) == 2);
static_assert(offsetof(DRIVE_PASSWORD_RECORD, UserPassword) == 6);
static_assert(offsetof(DRIVE_PASSWORD_RECORD, MasterPassword) == 38);
static_assert(sizeof(DRIVE_PASSWORD_RECORD) == 70);

// Control bits 10 to 15: the length of the password in the slot not saved last.
constexpr UINT16 DRIVE_PASSWORD_OTHER_LENGTH_SHIFT = 10;
