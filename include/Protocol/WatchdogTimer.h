// Watchdog timer architectural protocol. Producer: SbPlatformDxe; consumer: the DXE core (SetWatchdogTimer).
#pragma once

#include <DriverSupportLib/Uefi.h>

// Called with the period when the watchdog expires, before the platform resets.
using EFI_WATCHDOG_TIMER_NOTIFY = void(EFIAPI*)(UINT64 time);

struct EFI_WATCHDOG_TIMER_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* RegisterHandler)(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* self, EFI_WATCHDOG_TIMER_NOTIFY notifyFunction);
  EFI_STATUS(EFIAPI* SetTimerPeriod)(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* self, UINT64 timerPeriod);
  EFI_STATUS(EFIAPI* GetTimerPeriod)(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* self, UINT64* timerPeriod);
};
static_assert(offsetof(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL, RegisterHandler) == 0);
static_assert(offsetof(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL, SetTimerPeriod) == 8);
static_assert(offsetof(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL, GetTimerPeriod) == 16);
static_assert(sizeof(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL) == 24);

// 665E3FF5-46CC-11D4-9A38-0090273FC14D
constexpr EFI_GUID EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID = {
    0x665E3FF5, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
