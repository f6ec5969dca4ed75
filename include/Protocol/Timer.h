// Timer architectural protocol. Producer: SbPlatformDxe; consumer: the DXE core, which registers its tick function.
#pragma once

#include <DriverSupportLib/Uefi.h>

// Called on every tick with the time since the last one, in 100 ns units.
using EFI_TIMER_NOTIFY = void(EFIAPI*)(UINT64 time);

struct EFI_TIMER_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* RegisterHandler)(EFI_TIMER_ARCH_PROTOCOL* self, EFI_TIMER_NOTIFY notifyFunction);
  EFI_STATUS(EFIAPI* SetTimerPeriod)(EFI_TIMER_ARCH_PROTOCOL* self, UINT64 timerPeriod);
  EFI_STATUS(EFIAPI* GetTimerPeriod)(EFI_TIMER_ARCH_PROTOCOL* self, UINT64* timerPeriod);
  EFI_STATUS(EFIAPI* GenerateSoftInterrupt)(EFI_TIMER_ARCH_PROTOCOL* self);
};
static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, RegisterHandler) == 0);
static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, SetTimerPeriod) == 8);
static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, GetTimerPeriod) == 16);
static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, GenerateSoftInterrupt) == 24);
static_assert(sizeof(EFI_TIMER_ARCH_PROTOCOL) == 32);

// 26BACCB3-6F42-11D4-BCE7-0080C73C8881
constexpr EFI_GUID EFI_TIMER_ARCH_PROTOCOL_GUID = {
    0x26BACCB3, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
