// SMM control protocol: raises a software SMI. Producer: the chipset's SMM support (simulator: SmmControl, which
// writes the SMI command port); consumer: DrivePasswordDxe (the drive password hand-over and the ready-to-boot SMI).
#pragma once

#include <DriverSupportLib/Uefi.h>

struct EFI_SMM_CONTROL2_PROTOCOL;

// Trigger: commandPort is the value written to the SMI command port, dataPort the value written to the data port
// first; either may be null (then the producer's default is written). A periodic SMI repeats every
// activationInterval (100 ns units).
using EFI_SMM_ACTIVATE2 = EFI_STATUS(EFIAPI*)(EFI_SMM_CONTROL2_PROTOCOL* self, UINT8* commandPort, UINT8* dataPort,
                                              BOOLEAN periodic, UINTN activationInterval);
using EFI_SMM_DEACTIVATE2 = EFI_STATUS(EFIAPI*)(EFI_SMM_CONTROL2_PROTOCOL* self, BOOLEAN periodic);

struct EFI_SMM_CONTROL2_PROTOCOL {
  EFI_SMM_ACTIVATE2 Trigger;
  EFI_SMM_DEACTIVATE2 Clear;
  UINTN MinimumTriggerPeriod;  // 100 ns units
};
static_assert(offsetof(EFI_SMM_CONTROL2_PROTOCOL, Trigger) == 0);
static_assert(offsetof(EFI_SMM_CONTROL2_PROTOCOL, Clear) == 8);
static_assert(offsetof(EFI_SMM_CONTROL2_PROTOCOL, MinimumTriggerPeriod) == 16);
static_assert(sizeof(EFI_SMM_CONTROL2_PROTOCOL) == 24);

// 843DC720-AB1E-42CB-9357-8A0078F3561B
constexpr EFI_GUID EFI_SMM_CONTROL2_PROTOCOL_GUID = {
    0x843DC720, 0xAB1E, 0x42CB, {0x93, 0x57, 0x8A, 0x00, 0x78, 0xF3, 0x56, 0x1B}};
