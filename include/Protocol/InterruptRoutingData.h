// Interrupt-routing data: what SbPlatformDxe knows of the record another module publishes (two I/O APIC tables at fixed
// offsets). Producer: the board's routing module (simulator: InterruptRouting); consumer: SbPlatformDxe, which patches
// the tables in place.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 0273146C-96C4-45A1-A7AF-78E0524A0AE2
constexpr EFI_GUID kInterruptRoutingDataProtocolGuid = {
    0x0273146C, 0x96C4, 0x45A1, {0xA7, 0xAF, 0x78, 0xE0, 0x52, 0x4A, 0x0A, 0xE2}};

struct INTERRUPT_ROUTING_DATA_VIEW {
  UINT8 OwnerData0[0x40];
  UINT8* PciRoutingTable;        // entries of kPciRoutingEntrySize bytes
  UINT16 PciRoutingTableLength;  // bytes
  UINT8 OwnerData1[0x16];
  UINT8* IoApicTable;        // entries of kIoApicEntrySize bytes
  UINT64 IoApicTableLength;  // bytes
};
static_assert(offsetof(INTERRUPT_ROUTING_DATA_VIEW, PciRoutingTable) == 0x40);
static_assert(offsetof(INTERRUPT_ROUTING_DATA_VIEW, PciRoutingTableLength) == 0x48);
static_assert(offsetof(INTERRUPT_ROUTING_DATA_VIEW, IoApicTable) == 0x60);
static_assert(offsetof(INTERRUPT_ROUTING_DATA_VIEW, IoApicTableLength) == 0x68);
static_assert(sizeof(INTERRUPT_ROUTING_DATA_VIEW) == 0x70);

// I/O APIC table entry: MMIO base (u32, unaligned) at 0, its ID at 4.
constexpr UINTN kIoApicEntrySize = 7;
constexpr UINTN kIoApicEntryBase = 0;
constexpr UINTN kIoApicEntryId = 4;

// PCI routing table entry: the I/O APIC ID of each of the four interrupt pins.
constexpr UINTN kPciRoutingEntrySize = 11;
constexpr UINTN kPciRoutingPinApicId[4] = {3, 5, 7, 9};
