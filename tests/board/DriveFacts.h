// What the drive password tests expect, written out as literals: GUIDs, record sizes and offsets, SMI values and
// ports, ATA command codes, the default board's drives. Never taken from the production headers, so that a wrong
// constant there cannot move an expectation with it.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstddef>
#include <cstdint>

namespace facts {

constexpr EFI_GUID kDriveSecurityHookGuid = {
    0xCE6F86BB, 0xB800, 0x4C71, {0xB2, 0xD1, 0x38, 0x97, 0xA3, 0xBC, 0x1D, 0xAE}};
constexpr EFI_GUID kDriveSecurityGuid = {0xF4F63529, 0x281E, 0x4040, {0xA3, 0x13, 0xC1, 0xD6, 0x76, 0x63, 0x84, 0xBE}};
constexpr EFI_GUID kDrivePasswordVariableGuid = {
    0x69967A8C, 0x1159, 0x4522, {0xAA, 0x89, 0x74, 0xCD, 0xC6, 0xE5, 0x99, 0xA0}};
constexpr EFI_GUID kSmmControl2Guid = {0x843DC720, 0xAB1E, 0x42CB, {0x93, 0x57, 0x8A, 0x00, 0x78, 0xF3, 0x56, 0x1B}};
constexpr EFI_GUID kBlockIoGuid = {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kLoadedImageGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// The hook record: two function pointers.
constexpr size_t kHookSize = 16;
// DRIVE_SECURITY_PROTOCOL: seven operations, then the SMM record, the device record and the bus mode.
constexpr size_t kSecuritySize = 73;
constexpr size_t kSecuritySmmRecord = 56;
constexpr size_t kSecurityDeviceRecord = 64;
constexpr size_t kSecurityBusMode = 72;

// The shared SMM record.
constexpr size_t kSmmRecordSize = 99;
constexpr uint32_t kSmmSignature = 0x24484444;
constexpr size_t kSmmUser = 4;
constexpr size_t kSmmMaster = 36;
constexpr size_t kSmmIdeValue1 = 68;
constexpr size_t kSmmIdeValue2 = 70;
constexpr size_t kSmmIdeDevice = 72;
constexpr size_t kSmmControl = 73;
constexpr size_t kSmmAhciPort = 77;
constexpr size_t kSmmAhciMultiplierPort = 78;
constexpr size_t kSmmPciBus = 79;
constexpr size_t kSmmPciDevice = 80;
constexpr size_t kSmmPciFunction = 81;
constexpr size_t kSmmBusMode = 82;

// The password variable's record.
constexpr size_t kPasswordRecordSize = 70;
constexpr size_t kRecordControl = 0;
constexpr size_t kRecordLength = 2;
constexpr size_t kRecordUser = 6;
constexpr size_t kRecordMaster = 38;
constexpr uint32_t kPersistent = 7;

// The device records' interface slots and IDENTIFY copies.
constexpr size_t kIdeSlot = 48;
constexpr size_t kIdeIdentify = 104;
constexpr size_t kAhciSlot = 856;
constexpr size_t kAhciIdentify = 31;

// Software SMIs and where they are raised.
constexpr uint16_t kSmiCommandPort = 0xB2;
constexpr uint16_t kSmiDataPort = 0xB3;
constexpr uint8_t kSmiPasswordGiven = 0xD0;
constexpr uint8_t kSmiResumeUnlock = 0xD1;
constexpr uint8_t kSmiPasswordDisabled = 0xD2;
constexpr uint8_t kSmiAhciReadyToBoot = 0xD4;

// ATA commands.
constexpr uint8_t kAtaIdentify = 0xEC;
constexpr uint8_t kAtaSetPassword = 0xF1;
constexpr uint8_t kAtaUnlock = 0xF2;
constexpr uint8_t kAtaErasePrepare = 0xF3;
constexpr uint8_t kAtaEraseUnit = 0xF4;
constexpr uint8_t kAtaFreezeLock = 0xF5;
constexpr uint8_t kAtaDisablePassword = 0xF6;
constexpr uint8_t kAtaDeviceConfiguration = 0xB1;
constexpr uint8_t kAtaConfigurationFreezeLock = 0xC1;

// IDENTIFY word 128 of the board's drives (enhanced erase supported).
constexpr uint16_t kSecurityDisabled = 0x0021;
constexpr uint16_t kSecurityUnlocked = 0x0023;
constexpr uint16_t kSecurityLocked = 0x0027;
constexpr uint16_t kSecurityFrozen = 0x0029;         // disabled and frozen
constexpr uint16_t kSecurityEnabledFrozen = 0x002B;  // enabled and frozen
constexpr uint16_t kSecurityExpired = 0x0010;
constexpr uint16_t kSecurityMaximum = 0x0100;

// The default board: an AHCI drive on port 0 of 0:17.0 and an IDE drive on channel 1 of 0:20.1, as master.
constexpr const char16_t* kAhci0Variable = u"8912897";
constexpr const char16_t* kIde10Variable = u"10555392";
constexpr uint16_t kSecondaryCommandBlock = 0x170;
constexpr uint16_t kSecondaryControlBlock = 0x376;

// The boot script entry that raises the resume SMI.
constexpr uint16_t kBootScriptIoWrite = 0;
constexpr uint32_t kBootScriptWidth8 = 0;

}  // namespace facts
