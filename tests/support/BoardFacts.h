// What the board tests expect, written out as literals from the board's own
// documents: GUIDs, ports, MMIO addresses and Setup offsets. Never taken from the
// production headers, so that a wrong constant there cannot move an expectation
// with it.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace facts {

// --- GUIDs -------------------------------------------------------------------------
constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kBoardVariableGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
constexpr EFI_GUID kTuningStateHobGuid = {0x8FD3CAF5, 0x7B14, 0x4DC2, {0x83, 0x26, 0x74, 0x03, 0x5B, 0x12, 0x4A, 0xC0}};
constexpr EFI_GUID kCapsuleFlagGuid = {0x6DB029D0, 0x8FDD, 0x4B1E, {0x91, 0x9C, 0x54, 0x04, 0x33, 0x45, 0x06, 0xAD}};
constexpr EFI_GUID kIsaIrqMaskGuid = {0xFC8BE767, 0x89F1, 0x4D6E, {0x80, 0x99, 0x6F, 0x02, 0x1E, 0xBC, 0x87, 0xCC}};
constexpr EFI_GUID kSbPolicyProtocolGuid = {
    0xFDBF9134, 0xF2DD, 0x49E1, {0xBF, 0xC4, 0xF5, 0x78, 0x88, 0xF5, 0xB0, 0x91}};
constexpr EFI_GUID kGatingProtocolGuid = {0x16287BA4, 0x5B9D, 0x4D98, {0x91, 0x9F, 0x7B, 0x7B, 0x78, 0xCB, 0x2B, 0xE0}};
// The protocols the drivers publish, looked up by their own GUIDs here.
constexpr EFI_GUID kLegacy8259Guid = {0x38321DBA, 0x4FE0, 0x4E17, {0x8A, 0xEC, 0x41, 0x30, 0x55, 0xEA, 0xED, 0xC1}};
constexpr EFI_GUID kTimerArchGuid = {0x26BACCB3, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EFI_GUID kWatchdogArchGuid = {0x665E3FF5, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kFtpTransferGuid = {0x0EF26927, 0x17AA, 0x4C36, {0xB4, 0xEA, 0xB5, 0xA3, 0xB6, 0x4F, 0x0E, 0x52}};
constexpr EFI_GUID kVariant1MarkerGuid = {0x56D648C6, 0x3C60, 0x49EE, {0x85, 0x63, 0x96, 0x1E, 0xF8, 0xEE, 0x9C, 0x27}};
constexpr EFI_GUID kVariant2MarkerGuid = {0xAFD69E65, 0x1CB3, 0x472C, {0xBE, 0x63, 0x0C, 0x98, 0xA2, 0xC0, 0x66, 0x5C}};
constexpr EFI_GUID kLoadedImageGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kHobListGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// The memory initialisation code's Setup record and its two hand-over blocks.
constexpr EFI_GUID kZebAgesaSetupGuid = {0x840F6AC6, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EFI_GUID kSpdBypassHobGuid = {0xB74ABEAF, 0x46A8, 0x4426, {0x9A, 0x75, 0x9E, 0x26, 0x30, 0x0C, 0xD9, 0x53}};
constexpr EFI_GUID kMemRestoreSerialHobGuid = {
    0xD6994300, 0x7F5D, 0x11E1, {0xB0, 0xC4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
// The processor initialisation code's ACPI table source.
constexpr EFI_GUID kProcessorTableSourceGuid = {
    0xCDC636F9, 0x55BE, 0x4A20, {0x99, 0x2F, 0x38, 0xE8, 0xCC, 0x8F, 0x63, 0x25}};
// The TPM setup policy protocol and the two flags it reads.
constexpr EFI_GUID kTcgSetupPolicyGuid = {0xBB6CBEFF, 0xE072, 0x40D2, {0xA6, 0xEB, 0xBA, 0xB7, 0x5B, 0xDE, 0x87, 0xE7}};
constexpr EFI_GUID kTpmDisallowFlagGuid = {
    0x70FFF0FF, 0xA543, 0x45B9, {0x8B, 0xE3, 0x1B, 0xDB, 0x90, 0x41, 0x20, 0x80}};
constexpr EFI_GUID kTcgSyncFlagGuid = {0xF3ED95DF, 0x828E, 0x41C7, {0xBC, 0xA0, 0x16, 0xC4, 0x19, 0x65, 0xA6, 0x34}};
// The badging protocol, the prompt's trigger and the warning picture's file.
constexpr EFI_GUID kOemBadgingGuid = {0x170E13C0, 0xBF1B, 0x4218, {0x87, 0x1D, 0x2A, 0xBD, 0xC6, 0xF8, 0x87, 0xBC}};
constexpr EFI_GUID kHwmPromptTriggerGuid = {
    0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};
constexpr const char* kHwmWarningPictureFile = "67A02F7E-6DEC-4A8D-9ECB-4507C787A4F6";
constexpr EFI_GUID kStatusCodeRuntimeGuid = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
constexpr EFI_GUID kS3SaveStateGuid = {0xE857CAF6, 0xC046, 0x45DC, {0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}};
constexpr EFI_GUID kPciRootBridgeIoGuid = {
    0x2F707EBB, 0x4A1A, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kFrameworkBootScriptSaveGuid = {
    0x470E1529, 0xB79E, 0x4E32, {0xA0, 0xFE, 0x6A, 0x15, 0x6D, 0x29, 0xF9, 0xB2}};
constexpr EFI_GUID kInterruptRoutingDataGuid = {
    0x0273146C, 0x96C4, 0x45A1, {0xA7, 0xAF, 0x78, 0xE0, 0x52, 0x4A, 0x0A, 0xE2}};
constexpr EFI_GUID kAcpiSupportGuid = {0xDBFF9D55, 0x89B7, 0x46DA, {0xBD, 0xDF, 0x67, 0x7D, 0x3D, 0xC0, 0x24, 0x1D}};
constexpr EFI_GUID kUsbProtocolGuid = {0x2AD8E2D2, 0x2E91, 0x4CD1, {0x95, 0xF5, 0xE7, 0x8F, 0xE5, 0xEB, 0xE3, 0x16}};
constexpr EFI_GUID kEmbeddedImageGuid = {0x8E008510, 0x9BB1, 0x457D, {0x9F, 0x70, 0x89, 0x7A, 0xBA, 0x86, 0x5D, 0xB9}};
constexpr EFI_GUID kPciIoGuid = {0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
constexpr EFI_GUID kPortNumberGuid = {0x75CA7C9D, 0x502E, 0x468A, {0x9A, 0xAF, 0x7F, 0x2A, 0x29, 0xE6, 0xDB, 0xCF}};
constexpr EFI_GUID kXhciSubsystemHobGuid = {
    0xA24B133E, 0x8977, 0x42A3, {0x95, 0x2F, 0x97, 0x1A, 0x88, 0xED, 0x13, 0x09}};
// The SATA blob files: ...0CFC when SataBlobSelect is 0, ...0CFD otherwise.
constexpr const char* kSataBlobDefaultFile = "9BD5C81D-096C-4625-A08B-405F78FE0CFC";
constexpr const char* kSataBlobSelectedFile = "9BD5C81D-096C-4625-A08B-405F78FE0CFD";

// --- Ports -------------------------------------------------------------------------
constexpr uint16_t kHwmIndexPort = 0x295;
constexpr uint16_t kHwmDataPort = 0x296;
constexpr uint16_t kPciAddressPort = 0xCF8;
constexpr uint16_t kPciLastDataPort = 0xCFF;
constexpr uint16_t kPmIndexPort = 0xCD6;
constexpr uint16_t kPmDataPort = 0xCD7;
constexpr uint16_t kResetControlPort = 0xCF9;
constexpr uint16_t kPitCounter0Port = 0x40;
constexpr uint16_t kPitControlPort = 0x43;
constexpr uint16_t kPm1ControlPort = 0x804;
constexpr uint16_t kRtcIndexPort = 0x70;
constexpr uint16_t kRtcDataPort = 0x71;
constexpr uint16_t kRtcUpperIndexPort = 0x72;
constexpr uint16_t kRtcUpperDataPort = 0x73;

// --- CMOS --------------------------------------------------------------------------
// The hardware-monitor warning mark ('D'), read through index 0xE4 (NMI mask set).
constexpr uint8_t kHwmWarningMark = 0x64;

// --- MMIO --------------------------------------------------------------------------
constexpr uint64_t kIoApicSelect = 0xFEC00000;
constexpr uint64_t kIoApicData = 0xFEC00010;
constexpr uint64_t kApuMmioByte = 0xE00C5188;
constexpr uint64_t kHpetBase = 0xFED00000;
// Where the SATA blob is placed in low memory.
constexpr uint64_t kSataBlobAddress = 0x30000;

// --- PCI (packed: bus << 24 | device << 16 | function << 8 | register) ----------------
constexpr uint32_t kLpcRomRangeStart = 0x0014036C;
constexpr uint32_t kLpcTpmDecode = 0x0014037C;
constexpr uint32_t kUsb1PortDisable = 0x00120042;
constexpr uint32_t kUsb2PortDisable = 0x00130042;
constexpr uint32_t kUsb3PortDisable = 0x00160042;
constexpr uint32_t kUsb4PortDisable = 0x00140542;
constexpr uint32_t kXhci0 = 0x00100000;
constexpr uint32_t kXhci1 = 0x00100100;
constexpr uint32_t kNbMmioPairs = 0x00180100;  // + 0x80 ... 0x94
constexpr uint32_t kDevice14Function4Command = 0x00A40004;
constexpr uint32_t kSmbusRevision = 0x00140008;
constexpr uint32_t kSataDeviceId = 0x00110002;

// The board's PCI subsystem vendor ID: the build setting this tree was configured
// with (SB_SUBSYSTEM_VENDOR_ID), which the XHCI controllers must report.
constexpr uint16_t kSubsystemVendorId = BOARD_SUBSYSTEM_VENDOR_ID;

// --- Variable attributes ---------------------------------------------------------------
constexpr uint32_t kPersistent = 7;              // non-volatile, boot and runtime access
constexpr uint32_t kVolatile = 6;                // boot and runtime access
constexpr uint32_t kBootServiceNonVolatile = 3;  // non-volatile, boot access only: hidden from the OS

// --- Pool memory types ------------------------------------------------------------------
constexpr EFI_MEMORY_TYPE kPoolBootServicesData = EFI_MEMORY_TYPE(4);
constexpr EFI_MEMORY_TYPE kPoolRuntimeServicesData = EFI_MEMORY_TYPE(6);

// --- Task priority levels ---------------------------------------------------------------
constexpr EFI_TPL kTplApplication = 4;
constexpr EFI_TPL kTplCallback = 8;
constexpr EFI_TPL kTplNotify = 16;
constexpr EFI_TPL kTplHighLevel = 31;
// The warning guard's prompt: between the application and callback levels.
constexpr EFI_TPL kTplHwmPrompt = 7;

// --- Status codes ----------------------------------------------------------------------
constexpr uint32_t kSbStartProgress = 0x00068008;
constexpr uint32_t kSataBlobHaltProgress = 0x0006800E;

// --- Setup -------------------------------------------------------------------------
constexpr size_t kSetupSize = 482;
constexpr size_t kSataMode = 74;
constexpr size_t kSataBlobSelect = 75;
constexpr size_t kTpmDecodeEnable = 35;
constexpr size_t kUsb1Port0Enable = 89;   // 89-93, then USB 2 94-98, USB 3 99-102
constexpr size_t kUsb4Port0Enable = 108;  // and 109
constexpr size_t kIo550Reserve = 123;
constexpr size_t kDev14ChannelSwap = 173;
constexpr size_t kHpetEnable = 210;
constexpr size_t kSbOpt077 = 77;
constexpr size_t kSbOpt292 = 292;
constexpr size_t kCaseOpenReport = 421;
constexpr size_t kCaseOpenClear = 422;
// The TPM choices: settings byte i of the policy record comes from this Setup
// offset (-1: not from Setup); the eleven offsets UpdatePolicy writes back; the
// TPM-disallowed byte.
constexpr std::array<int, 18> kTpmSettingSource = {35, 37, 30, 39, 31, -1, -1, -1, 38,
                                                   32, 33, 34, 36, 41, -1, -1, -1, -1};
constexpr std::array<size_t, 11> kTpmChoiceOffsets = {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 41};
constexpr size_t kTpmDisallowed = 40;
// The tuning fields a request writes (8-bit unless marked) and the P-state
// identifiers (four bytes each).
constexpr size_t kTuneMemClock = 343;  // 16-bit
constexpr size_t kTuneOpt438 = 438;
constexpr size_t kTuneOpt442 = 442;
constexpr size_t kTuneOpt443 = 443;
constexpr size_t kTuneCpuClock = 446;    // 16-bit
constexpr size_t kTuneCpuVoltage = 448;  // 32-bit
constexpr size_t kTuneNbClock = 452;     // 16-bit
constexpr size_t kTuneNbVoltage = 454;   // 32-bit
constexpr size_t kTuneOpt460 = 460;
constexpr size_t kTuneLevel = 461;
constexpr size_t kPstateFid = 462;
constexpr size_t kPstateVid = 466;
constexpr size_t kTuneOpt470 = 470;
constexpr size_t kTuneRefClock = 474;  // 16-bit
// The hardware-monitor warning: enabled, time limit in minutes, warning level.
constexpr size_t kHwmGuardEnable = 413;
constexpr size_t kHwmGuardTimeout = 415;
constexpr size_t kHwmGuardLevel = 416;

// --- Records -----------------------------------------------------------------------
// The TPM setup policy record: 32 bytes, UpdatePolicy's address at 24.
constexpr size_t kTcgPolicyRecordSize = 32;
constexpr size_t kTcgPolicyUpdateOffset = 24;

// --- Drive password: GUIDs, records, SMIs, ATA commands, the default board's drives -------------------------------
constexpr EFI_GUID kDriveSecurityHookGuid = {
    0xCE6F86BB, 0xB800, 0x4C71, {0xB2, 0xD1, 0x38, 0x97, 0xA3, 0xBC, 0x1D, 0xAE}};
constexpr EFI_GUID kDriveSecurityGuid = {0xF4F63529, 0x281E, 0x4040, {0xA3, 0x13, 0xC1, 0xD6, 0x76, 0x63, 0x84, 0xBE}};
constexpr EFI_GUID kDrivePasswordVariableGuid = {
    0x69967A8C, 0x1159, 0x4522, {0xAA, 0x89, 0x74, 0xCD, 0xC6, 0xE5, 0x99, 0xA0}};
constexpr EFI_GUID kSmmControl2Guid = {0x843DC720, 0xAB1E, 0x42CB, {0x93, 0x57, 0x8A, 0x00, 0x78, 0xF3, 0x56, 0x1B}};
constexpr EFI_GUID kBlockIoGuid = {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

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

// The device records' interface slots and IDENTIFY copies.
constexpr size_t kIdeSlot = 48;
// The IDE device record's controller handle and its pointer to the controller record, whose flags byte lets the
// controller's passwords go to SMM (bit 1 only).
constexpr size_t kIdeControllerHandle = 32;
constexpr size_t kIdeController = 80;
constexpr size_t kIdeControllerFlags = 62;
constexpr uint8_t kIdeSmmHandoverFlag = 0x02;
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
// IDENTIFY words: 82 bit 1 is the Security feature set, 79 bit 6 software settings preservation.
constexpr size_t kIdentifyCommandSetWord = 82;
constexpr uint16_t kSecurityFeatureSetBit = 0x0002;
constexpr size_t kIdentifySataFeaturesWord = 79;
constexpr uint16_t kSettingsPreservationBit = 0x0040;
// The IDE device byte: the device number in bit 4.
constexpr uint8_t kIdeMasterDeviceByte = 0x00;
constexpr uint8_t kIdeSlaveDeviceByte = 0x10;

// The default board: an AHCI drive on port 0 of 0:17.0 and an IDE drive on channel 1 of 0:20.1, as master.
constexpr const char16_t* kAhci0Variable = u"8912897";
constexpr const char16_t* kIde10Variable = u"10555392";
constexpr uint16_t kSecondaryCommandBlock = 0x170;
constexpr uint16_t kSecondaryControlBlock = 0x376;

// The boot script entry that raises the resume SMI.
constexpr uint16_t kBootScriptIoWrite = 0;
constexpr uint32_t kBootScriptWidth8 = 0;

}  // namespace facts

// The real-time clock: rtc-time sets it at board time 0 (power-on), and update in
// progress reads 1 in the last 244 us before each second's update.
namespace facts {
constexpr uint64_t kRtcUpdateWindowNs = 244'000;
// It stays 1 through the update cycle, about 2 ms from the second's edge, while
// the time bytes are not valid.
constexpr uint64_t kRtcUpdateCycleNs = 1'984'000;
// Status B: how the clock stores the time. Bit 2 binary (else BCD), bit 1
// 24-hour (else 12-hour, PM in bit 7 of the hours byte).
constexpr uint8_t kRtcStatusB = 0x0B;
constexpr uint8_t kRtcBinary = 0x04;
constexpr uint8_t kRtc24Hour = 0x02;
// The hardware monitor's bank select register; the bank is its bits 0-3.
constexpr uint8_t kHwmBankSelect = 0x4E;
constexpr uint8_t kHwmBankBits = 0x0F;
}  // namespace facts

// The other GUIDs the drivers and the board's firmware modules use: configuration
// tables, event groups and the standard protocols they locate or install.
namespace facts {
constexpr EFI_GUID kDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
constexpr EFI_GUID kFirmwareVolume2Guid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
constexpr EFI_GUID kAcpiTableProtocolGuid = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};
constexpr EFI_GUID kCpuArchGuid = {0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EFI_GUID kSocketTransportGuid = {
    0x7E0DDD3E, 0x2C56, 0x4F96, {0xAC, 0x41, 0x84, 0x7A, 0x32, 0x89, 0x4A, 0x6C}};
constexpr EFI_GUID kIoApicIdHobGuid = {0x2E547CB5, 0x40F8, 0x4F3E, {0x8A, 0xF4, 0x19, 0x52, 0xAA, 0xD5, 0x5A, 0x0C}};
constexpr EFI_GUID kReadyToBootGroupGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
constexpr EFI_GUID kExitBootServicesGroupGuid = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
constexpr EFI_GUID kBeforeExitBootServicesGroupGuid = {
    0x8BE0E274, 0x3970, 0x4B44, {0x80, 0xC5, 0x1A, 0xB9, 0x50, 0x2F, 0x3B, 0xFC}};
constexpr EFI_GUID kVirtualAddressChangeGroupGuid = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
constexpr EFI_GUID kDevicePathGuid = {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kVariableArchGuid = {0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EFI_GUID kVariableWriteArchGuid = {
    0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
constexpr EFI_GUID kRealTimeClockArchGuid = {
    0x27CFAC87, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kTcp4Guid = {0x65530BC7, 0xA359, 0x410F, {0xB0, 0x10, 0x5A, 0xAD, 0xC7, 0xEC, 0x2B, 0x62}};
// The TCP4 service binding, as OVMF's network stack installs it (the real-UEFI
// FTP download finds it there).
constexpr EFI_GUID kTcp4ServiceBindingGuid = {
    0x00720665, 0x67EB, 0x4A99, {0xBA, 0xF7, 0xD3, 0xC3, 0x3A, 0x1C, 0x7C, 0xC9}};
}  // namespace facts

// The southbridge variant probe's power-management registers (behind 0xCD6/0xCD7):
// 0xC8 bit 5 enables the marker, 0xD8 selects index 0x1E of the second block.
namespace facts {
constexpr uint8_t kPmMarkerEnable = 0xC8;
constexpr uint8_t kPmMarkerEnableBit = 0x20;
constexpr uint8_t kPmMarkerSelect = 0xD8;
constexpr uint8_t kPmMarkerSelectValue = 0x1E;
}  // namespace facts
