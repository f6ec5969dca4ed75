// CPU architectural protocol (interrupt handlers, interrupt flag). Producer: the processor driver (simulator: CpuArch);
// consumer: SbPlatformDxe's timer.
#pragma once

#include <DriverSupportLib/Uefi.h>

using EFI_EXCEPTION_TYPE = INTN;

// The register state an interrupt handler receives; its handlers here never look.
struct EFI_SYSTEM_CONTEXT_X64;
// Handlers take this union by value. Its one member is a pointer, so it travels as a single 8-byte
// value, and the register state itself is not copied. That state's type is only declared here, so
// a handler needs its full definition before it can read a register.
union EFI_SYSTEM_CONTEXT {
  EFI_SYSTEM_CONTEXT_X64* SystemContextX64;
};
static_assert(sizeof(EFI_SYSTEM_CONTEXT) == 8);

using EFI_CPU_INTERRUPT_HANDLER = void(EFIAPI*)(EFI_EXCEPTION_TYPE interruptType, EFI_SYSTEM_CONTEXT systemContext);

// The fixed UINT32 base keeps the argument four bytes wide on both sides of the call. Values count
// from 0 (write-back-invalidate 0, write-back 1, invalidate 2), so reordering the names would
// change which flush the producer performs.
enum EFI_CPU_FLUSH_TYPE : UINT32 {
  EfiCpuFlushTypeWriteBackInvalidate,
  EfiCpuFlushTypeWriteBack,
  EfiCpuFlushTypeInvalidate
};
enum EFI_CPU_INIT_TYPE : UINT32 { EfiCpuInit };

// Callers reach each function by its offset in this record, so member order is binary interface:
// inserting or swapping members would send calls to the wrong function.
struct EFI_CPU_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FlushDataCache)
  (EFI_CPU_ARCH_PROTOCOL* self, EFI_PHYSICAL_ADDRESS start, UINT64 length, EFI_CPU_FLUSH_TYPE flushType);
  EFI_STATUS(EFIAPI* EnableInterrupt)(EFI_CPU_ARCH_PROTOCOL* self);
  EFI_STATUS(EFIAPI* DisableInterrupt)(EFI_CPU_ARCH_PROTOCOL* self);
  // The interrupt flag comes back through state; the return value carries only the call's own
  // status.
  EFI_STATUS(EFIAPI* GetInterruptState)(EFI_CPU_ARCH_PROTOCOL* self, BOOLEAN* state);
  EFI_STATUS(EFIAPI* Init)(EFI_CPU_ARCH_PROTOCOL* self, EFI_CPU_INIT_TYPE initType);
  // A handler for a vector while one is registered: EFI_ALREADY_STARTED; null to
  // unregister.
  EFI_STATUS(EFIAPI* RegisterInterruptHandler)
  (EFI_CPU_ARCH_PROTOCOL* self, EFI_EXCEPTION_TYPE interruptType, EFI_CPU_INTERRUPT_HANDLER handler);
  EFI_STATUS(EFIAPI* GetTimerValue)
  (EFI_CPU_ARCH_PROTOCOL* self, UINT32 timerIndex, UINT64* timerValue, UINT64* timerPeriod);
  EFI_STATUS(EFIAPI* SetMemoryAttributes)
  (EFI_CPU_ARCH_PROTOCOL* self, EFI_PHYSICAL_ADDRESS baseAddress, UINT64 length, UINT64 attributes);
  // Plain data, read directly rather than through a call. Eight 8-byte pointers end at 64, so the
  // two UINT32 fields sit at 64 and 68.
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, FlushDataCache) == 0);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, EnableInterrupt) == 8);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, DisableInterrupt) == 16);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, GetInterruptState) == 24);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, Init) == 32);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, RegisterInterruptHandler) == 40);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, GetTimerValue) == 48);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes) == 56);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers) == 64);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, DmaBufferAlignment) == 68);
// 68 + 4 = 72 is already a multiple of the 8-byte alignment, so there is no tail padding.
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 72);

// 26BACCB1-6F42-11D4-BCE7-0080C73C8881
constexpr EFI_GUID EFI_CPU_ARCH_PROTOCOL_GUID = {
    0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
