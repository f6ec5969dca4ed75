// Device path protocol: where a device sits, as a list of nodes ending in an end node. Producer: the bus drivers
// (simulator: IdeBus and AhciBus on the drives they find); consumers: the boot manager and the shell (`dh`), nothing
// in this project's drivers. The node header, EFI_DEVICE_PATH_PROTOCOL, is in DriverSupportLib/Uefi.h.
#pragma once

#include <DriverSupportLib/Uefi.h>

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 HW_PCI_DP = 0x01;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MSG_ATAPI_DP = 0x01;
constexpr UINT8 MSG_SATA_DP = 0x12;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

#pragma pack(push, 1)

struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};

// An IDE drive: channel (0 primary, 1 secondary) and device (0 master, 1 slave).
struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
};

// A SATA drive: HBA port, port-multiplier port (0xFFFF: none), logical unit.
struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HbaPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};

#pragma pack(pop)

static_assert(sizeof(PCI_DEVICE_PATH) == 6);
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8);
static_assert(sizeof(SATA_DEVICE_PATH) == 10);
static_assert(offsetof(SATA_DEVICE_PATH, PortMultiplierPortNumber) == 6);

// 09576E91-6D3F-11D2-8E39-00A0C969723B
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
