// The timer architectural protocol: the DXE core's periodic tick from the 8254's
// counter 0, which reaches the processor as IRQ 0 through the 8259 pair. Periods
// are in 100 ns units.
#include <DriverSupportLib/HwAccess.h>

#include <Protocol/Legacy8259.h>
#include "SbPlatformDxe.h"

namespace {

constexpr UINT16 kPitCounter0 = 0x40;
constexpr UINT16 kPitCounter1 = 0x41;
constexpr UINT16 kPitMode = 0x43;
// Counter 0, low byte then high byte, mode 3 (square wave), binary.
constexpr UINT8 kCounter0SquareWave = 0x36;
// Counter 1, low byte only, mode 2 (rate generator), binary; 18 counts.
constexpr UINT8 kCounter1RateGenerator = 0x54;
constexpr UINT8 kCounter1Count = 0x12;

// One PIT count is 0.838 us, 8.38 units of 100 ns; the longest period is the
// largest 16-bit count.
constexpr UINT64 TIMER_PERIOD_MAX = 549183;
constexpr UINT32 kPitCountNumerator = 100;
constexpr UINT32 kPitCountDenominator = 838;
// A count of 0 runs as 65536 counts, one more than the longest count written.
constexpr UINT64 kCountZeroPeriod = (0x10000ull * kPitCountDenominator + kPitCountNumerator / 2) / kPitCountNumerator;
static_assert(kCountZeroPeriod == 549192);

EFI_TIMER_NOTIFY TimerNotify;
UINT64 TimerPeriod;
EFI_LEGACY_8259_PROTOCOL* gLegacy8259;

EFI_STATUS EFIAPI RegisterHandler(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY notifyFunction) {
  if (notifyFunction != nullptr && TimerNotify != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  TimerNotify = notifyFunction;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64 timerPeriod) {
  if (timerPeriod == 0) {
    gLegacy8259->DisableIrq(gLegacy8259, Efi8259Irq0);
  } else {
    if (timerPeriod > TIMER_PERIOD_MAX) {
      timerPeriod = TIMER_PERIOD_MAX;
    }
    // Rounded to the nearest count; a count of 0 is the PIT's longest period.
    const UINT32 count = (UINT32(timerPeriod) * kPitCountNumerator + kPitCountDenominator / 2) / kPitCountDenominator;
    PortOut8(kPitMode, kCounter0SquareWave);
    PortOut8(kPitCounter0, UINT8(count));
    PortOut8(kPitCounter0, UINT8(count >> 8));
    gLegacy8259->EnableIrq(gLegacy8259, Efi8259Irq0, 0);
    // The periods too short for one count tick at the longest period: that is
    // what the core is told, and what each tick reports as time gone by.
    if (count == 0) {
      timerPeriod = kCountZeroPeriod;
    }
  }
  TimerPeriod = timerPeriod;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* timerPeriod) {
  if (timerPeriod == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *timerPeriod = TimerPeriod;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL*) { return EFI_UNSUPPORTED; }

EFI_TIMER_ARCH_PROTOCOL gTimer = {RegisterHandler, SetTimerPeriod, GetTimerPeriod, GenerateSoftInterrupt};

}  // namespace

void EFIAPI TimerInterrupt(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  // Everything below runs with the tick blocked; restoring the TPL afterwards lets
  // the notifications the tick made ready run.
  const EFI_TPL oldTpl = LibBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  gLegacy8259->EndOfInterrupt(gLegacy8259, Efi8259Irq0);
  if (TimerNotify != nullptr) {
    TimerNotify(TimerPeriod);
  }
  LibBootServices->RestoreTPL(oldTpl);
}

void EFIAPI SetupTimer(EFI_EVENT event, void*) {
  // The tick is IRQ 0 of the 8259 pair; without its protocol there is no timer.
  void* legacy8259 = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_LEGACY_8259_PROTOCOL_GUID, nullptr, &legacy8259))) {
    return;
  }
  gLegacy8259 = static_cast<EFI_LEGACY_8259_PROTOCOL*>(legacy8259);
  SetTimerPeriod(&gTimer, 0);

  void* interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &interface))) {
    return;
  }
  auto* cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
  UINT8 vector = 0;
  gLegacy8259->GetVector(gLegacy8259, Efi8259Irq0, &vector);
  cpu->RegisterInterruptHandler(cpu, vector, TimerInterrupt);

  TimerNotify = nullptr;
  SetTimerPeriod(&gTimer, TIMER_PERIOD_MAX);

  PortOut8(kPitMode, kCounter1RateGenerator);
  PortOut8(kPitCounter1, kCounter1Count);

  EFI_HANDLE handle = nullptr;
  LibBootServices->InstallProtocolInterface(&handle, &EFI_TIMER_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gTimer);

  // One timer: a later processor protocol must not set it up again.
  if (event != nullptr) {
    LibBootServices->CloseEvent(event);
  }
}
