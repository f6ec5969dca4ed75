// Drive security hook: what a disk bus driver calls once for every ATA device it has set up, and the parts of its
// device records that the hook reads, writes and calls. Producer: DrivePasswordDxe; consumers: the IDE and AHCI bus
// drivers (simulator: IdeBus, AhciBus), which own the records and the command functions in them.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <Protocol/DriveSecurity.h>

struct EFI_PCI_IO_PROTOCOL;

#pragma pack(push, 1)

// One ATA command as the command functions take it; zero-filled before use. The bytes named "Exp" are the second
// bytes of the 48-bit forms.
struct ATA_COMMAND_BLOCK {
  void* Buffer;
  UINT32 ByteCount;
  UINT8 Features;
  UINT8 Unused13;  // always zero
  UINT8 SectorCount;
  UINT8 SectorCountExp;
  UINT8 LbaLow;
  UINT8 LbaLowExp;
  UINT8 LbaMid;
  UINT8 LbaMidExp;
  UINT8 LbaHigh;
  UINT8 LbaHighExp;
  UINT8 Device;
  UINT8 Command;
  UINT8 Unused24[17];  // always zero
};

#pragma pack(pop)

static_assert(offsetof(ATA_COMMAND_BLOCK, ByteCount) == 8);
static_assert(offsetof(ATA_COMMAND_BLOCK, Features) == 12);
static_assert(offsetof(ATA_COMMAND_BLOCK, SectorCount) == 14);
static_assert(offsetof(ATA_COMMAND_BLOCK, SectorCountExp) == 15);
static_assert(offsetof(ATA_COMMAND_BLOCK, LbaLow) == 16);
static_assert(offsetof(ATA_COMMAND_BLOCK, LbaLowExp) == 17);
static_assert(offsetof(ATA_COMMAND_BLOCK, LbaMid) == 18);
static_assert(offsetof(ATA_COMMAND_BLOCK, LbaMidExp) == 19);
static_assert(offsetof(ATA_COMMAND_BLOCK, LbaHigh) == 20);
static_assert(offsetof(ATA_COMMAND_BLOCK, LbaHighExp) == 21);
static_assert(offsetof(ATA_COMMAND_BLOCK, Device) == 22);
static_assert(offsetof(ATA_COMMAND_BLOCK, Command) == 23);
static_assert(sizeof(ATA_COMMAND_BLOCK) == 41);

struct IDE_DEVICE_RECORD;
struct AHCI_DEVICE_RECORD;

// The bus drivers' command functions; each returns EFI_SUCCESS when the device completed the command. The data-out
// function sends one 512-byte block (byteCount 512, features 0, sectorCount 1 for the security commands). In the IDE
// forms the device byte selects the drive on the channel (device number << 4). timeout 0: the bus driver's default.
using IDE_DATA_OUT = EFI_STATUS(EFIAPI*)(IDE_DEVICE_RECORD* device, const void* buffer, UINT32 byteCount,
                                         UINT8 features, UINT8 command, UINT8 sectorCount);
using IDE_PIO_DATA_IN = EFI_STATUS(EFIAPI*)(IDE_DEVICE_RECORD* device, void* buffer, UINT32 byteCount, UINT8 features,
                                            UINT8 sectorCount, UINT8 lbaLow, UINT8 lbaMid, UINT8 lbaHigh,
                                            UINT8 deviceByte, UINT8 command, UINT64 timeout);
using IDE_NON_DATA = EFI_STATUS(EFIAPI*)(IDE_DEVICE_RECORD* device, UINT8 features, UINT8 sectorCount,
                                         UINT8 sectorCountExp, UINT8 lbaLow, UINT8 lbaLowExp, UINT8 lbaMid,
                                         UINT8 lbaMidExp, UINT8 lbaHigh, UINT8 lbaHighExp, UINT8 deviceByte,
                                         UINT8 command);
using AHCI_DATA_OUT = EFI_STATUS(EFIAPI*)(AHCI_DEVICE_RECORD* device, const void* buffer, UINT32 byteCount,
                                          UINT8 features, UINT8 command, UINT8 sectorCount);
using AHCI_PIO_DATA_IN = EFI_STATUS(EFIAPI*)(AHCI_DEVICE_RECORD* device, ATA_COMMAND_BLOCK* block, UINT64 timeout);
// The block is passed by value (by the x64 convention: a pointer to the caller's copy).
using AHCI_NON_DATA = EFI_STATUS(EFIAPI*)(AHCI_DEVICE_RECORD* device, ATA_COMMAND_BLOCK block);

// Bit 1 of IDE_CONTROLLER_RECORD::Flags: passwords of this controller's drives may be handed to SMM. What the other
// bits mean belongs to the bus driver.
constexpr UINT8 IDE_CONTROLLER_FLAG_SMM_HANDOVER = 0x02;

#pragma pack(push, 1)

// The records belong to the bus drivers; only the named fields are read or written here, at these offsets.
struct IDE_CONTROLLER_RECORD {
  UINT8 BusDriverOwned0[62];
  UINT8 Flags;
};

struct IDE_DEVICE_RECORD {
  UINT8 BusDriverOwned0[32];
  EFI_HANDLE ControllerHandle;  // connected again after an unlock
  UINT8 BusDriverOwned1[8];
  DRIVE_SECURITY_PROTOCOL* Security;  // the slot for the hook's interface
  UINT8 BusDriverOwned2[24];
  IDE_CONTROLLER_RECORD* Controller;
  EFI_PCI_IO_PROTOCOL* PciIo;
  EFI_HANDLE DeviceHandle;
  UINT8 IdentifyData[512];  // kept current by the hook's operations
  UINT8 Channel;
  UINT8 Device;  // 0 master, 1 slave
  UINT8 BusDriverOwned3[11];
  UINT16 IdeValue1;  // handed to SMM as they are (DRIVE_SMM_RECORD)
  UINT8 BusDriverOwned4[18];
  UINT16 IdeValue2;
  UINT8 BusDriverOwned5[299];
  IDE_DATA_OUT DataOut;
  IDE_PIO_DATA_IN PioDataIn;
  UINT8 BusDriverOwned6[8];
  IDE_NON_DATA NonData;
};

struct AHCI_CONTROLLER_RECORD {
  UINT8 BusDriverOwned0[92];
  EFI_PCI_IO_PROTOCOL* PciIo;
  UINT8 BusDriverOwned1[10];
  AHCI_DATA_OUT DataOut;
  AHCI_PIO_DATA_IN PioDataIn;
  UINT8 BusDriverOwned2[8];
  AHCI_NON_DATA NonData;
};

struct AHCI_DEVICE_RECORD {
  EFI_HANDLE DeviceHandle;
  UINT8 Port;
  UINT8 MultiplierPort;
  UINT8 BusDriverOwned0[21];
  UINT8 IdentifyData[512];  // kept current by the hook's operations
  UINT8 BusDriverOwned1[281];
  AHCI_CONTROLLER_RECORD* Controller;
  UINT8 BusDriverOwned2[24];
  DRIVE_SECURITY_PROTOCOL* Security;  // the slot for the hook's interface
};

#pragma pack(pop)

static_assert(offsetof(IDE_CONTROLLER_RECORD, Flags) == 62);
static_assert(sizeof(IDE_CONTROLLER_RECORD) == 63);

static_assert(offsetof(IDE_DEVICE_RECORD, ControllerHandle) == 32);
static_assert(offsetof(IDE_DEVICE_RECORD, Security) == 48);
static_assert(offsetof(IDE_DEVICE_RECORD, Controller) == 80);
static_assert(offsetof(IDE_DEVICE_RECORD, PciIo) == 88);
static_assert(offsetof(IDE_DEVICE_RECORD, DeviceHandle) == 96);
static_assert(offsetof(IDE_DEVICE_RECORD, IdentifyData) == 104);
static_assert(offsetof(IDE_DEVICE_RECORD, Channel) == 616);
static_assert(offsetof(IDE_DEVICE_RECORD, Device) == 617);
static_assert(offsetof(IDE_DEVICE_RECORD, IdeValue1) == 629);
static_assert(offsetof(IDE_DEVICE_RECORD, IdeValue2) == 649);
static_assert(offsetof(IDE_DEVICE_RECORD, DataOut) == 950);
static_assert(offsetof(IDE_DEVICE_RECORD, PioDataIn) == 958);
static_assert(offsetof(IDE_DEVICE_RECORD, NonData) == 974);
static_assert(sizeof(IDE_DEVICE_RECORD) == 982);

static_assert(offsetof(AHCI_CONTROLLER_RECORD, PciIo) == 92);
static_assert(offsetof(AHCI_CONTROLLER_RECORD, DataOut) == 110);
static_assert(offsetof(AHCI_CONTROLLER_RECORD, PioDataIn) == 118);
static_assert(offsetof(AHCI_CONTROLLER_RECORD, NonData) == 134);
static_assert(sizeof(AHCI_CONTROLLER_RECORD) == 142);

static_assert(offsetof(AHCI_DEVICE_RECORD, DeviceHandle) == 0);
static_assert(offsetof(AHCI_DEVICE_RECORD, Port) == 8);
static_assert(offsetof(AHCI_DEVICE_RECORD, MultiplierPort) == 9);
static_assert(offsetof(AHCI_DEVICE_RECORD, IdentifyData) == 31);
static_assert(offsetof(AHCI_DEVICE_RECORD, Controller) == 824);
static_assert(offsetof(AHCI_DEVICE_RECORD, Security) == 856);
static_assert(sizeof(AHCI_DEVICE_RECORD) == 864);

// Both take the bus driver's device record and the bus mode (DRIVE_BUS_MODE_IDE for IDE_DEVICE_RECORD, any other
// value for AHCI_DEVICE_RECORD). InstallDriveSecurity answers EFI_UNSUPPORTED for a drive without the Security
// feature set.
using DRIVE_SECURITY_HOOK = EFI_STATUS(EFIAPI*)(void* deviceRecord, UINT8 busMode);

struct DRIVE_SECURITY_HOOK_PROTOCOL {
  DRIVE_SECURITY_HOOK InstallDriveSecurity;
  DRIVE_SECURITY_HOOK UninstallDriveSecurity;
};
static_assert(offsetof(DRIVE_SECURITY_HOOK_PROTOCOL, InstallDriveSecurity) == 0);
static_assert(offsetof(DRIVE_SECURITY_HOOK_PROTOCOL, UninstallDriveSecurity) == 8);
static_assert(sizeof(DRIVE_SECURITY_HOOK_PROTOCOL) == 16);

// CE6F86BB-B800-4C71-B2D1-3897A3BC1DAE
constexpr EFI_GUID DRIVE_SECURITY_HOOK_PROTOCOL_GUID = {
    0xCE6F86BB, 0xB800, 0x4C71, {0xB2, 0xD1, 0x38, 0x97, 0xA3, 0xBC, 0x1D, 0xAE}};
