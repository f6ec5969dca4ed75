// Legacy 8259 interrupt controller protocol: two cascaded 8259s, masks for legacy and protected mode.
// Producer: SbPlatformDxe; consumers: the compatibility support module, SbPlatformDxe's timer, the simulator's CpuArch.
#pragma once

#include <DriverSupportLib/Uefi.h>

// Gives callers one function table for the cascaded pair, so masks, trigger modes and interrupt
// numbers treat both chips as one 16-input controller. Legacy and protected mode each have their
// own masks, and SetMode chooses which mode is in force. The bases given to SetVectorBase
// determine the vectors that GetVector reports.
enum EFI_8259_MODE : UINT32 { Efi8259LegacyMode, Efi8259ProtectedMode, Efi8259MaxMode };

// Values run from 0 to 15, so each doubles as a bit number in the 16-bit masks: Efi8259Irq10 is
// bit 10, 0x0400. Inputs 0 to 7 are on the master, 8 to 15 on the slave.
enum EFI_8259_IRQ : UINT32 {
  Efi8259Irq0,
  Efi8259Irq1,
  Efi8259Irq2,
  Efi8259Irq3,
  Efi8259Irq4,
  Efi8259Irq5,
  Efi8259Irq6,
  Efi8259Irq7,
  Efi8259Irq8,
  Efi8259Irq9,
  Efi8259Irq10,
  Efi8259Irq11,
  Efi8259Irq12,
  Efi8259Irq13,
  Efi8259Irq14,
  Efi8259Irq15,
  Efi8259IrqMax
};

struct EFI_LEGACY_8259_PROTOCOL {
  // With bases 0x68 and 0x70, IRQ 3 arrives as vector 0x6B and IRQ 10 as 0x72.
  EFI_STATUS(EFIAPI* SetVectorBase)(EFI_LEGACY_8259_PROTOCOL* self, UINT8 masterBase, UINT8 slaveBase);
  // Each pointer may be null.
  EFI_STATUS(EFIAPI* GetMask)
  (EFI_LEGACY_8259_PROTOCOL* self, UINT16* legacyMask, UINT16* legacyEdgeLevel, UINT16* protectedMask,
   UINT16* protectedEdgeLevel);
  EFI_STATUS(EFIAPI* SetMask)
  (EFI_LEGACY_8259_PROTOCOL* self, UINT16* legacyMask, UINT16* legacyEdgeLevel, UINT16* protectedMask,
   UINT16* protectedEdgeLevel);
  EFI_STATUS(EFIAPI* SetMode)(EFI_LEGACY_8259_PROTOCOL* self, EFI_8259_MODE mode, UINT16* mask, UINT16* edgeLevel);
  EFI_STATUS(EFIAPI* GetVector)(EFI_LEGACY_8259_PROTOCOL* self, EFI_8259_IRQ irq, UINT8* vector);
  EFI_STATUS(EFIAPI* EnableIrq)(EFI_LEGACY_8259_PROTOCOL* self, EFI_8259_IRQ irq, BOOLEAN levelTriggered);
  EFI_STATUS(EFIAPI* DisableIrq)(EFI_LEGACY_8259_PROTOCOL* self, EFI_8259_IRQ irq);
  EFI_STATUS(EFIAPI* GetInterruptLine)(EFI_LEGACY_8259_PROTOCOL* self, EFI_HANDLE pciHandle, UINT8* vector);
  // IRQs 8 to 15 pass through the cascade, so their end concerns both controllers.
  EFI_STATUS(EFIAPI* EndOfInterrupt)(EFI_LEGACY_8259_PROTOCOL* self, EFI_8259_IRQ irq);
};
static_assert(offsetof(EFI_LEGACY_8259_PROTOCOL, SetVectorBase) == 0);
static_assert(offsetof(EFI_LEGACY_8259_PROTOCOL, GetMask) == 8);
static_assert(offsetof(EFI_LEGACY_8259_PROTOCOL, SetMask) == 16);
static_assert(offsetof(EFI_LEGACY_8259_PROTOCOL, SetMode) == 24);
static_assert(offsetof(EFI_LEGACY_8259_PROTOCOL, GetVector) == 32);
static_assert(offsetof(EFI_LEGACY_8259_PROTOCOL, EnableIrq) == 40);
static_assert(offsetof(EFI_LEGACY_8259_PROTOCOL, DisableIrq) == 48);
static_assert(offsetof(EFI_LEGACY_8259_PROTOCOL, GetInterruptLine) == 56);
static_assert(offsetof(EFI_LEGACY_8259_PROTOCOL, EndOfInterrupt) == 64);
static_assert(sizeof(EFI_LEGACY_8259_PROTOCOL) == 72);

// 38321DBA-4FE0-4E17-8AEC-413055EAEDC1
constexpr EFI_GUID EFI_LEGACY_8259_PROTOCOL_GUID = {
    0x38321DBA, 0x4FE0, 0x4E17, {0x8A, 0xEC, 0x41, 0x30, 0x55, 0xEA, 0xED, 0xC1}};
