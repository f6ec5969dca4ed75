// The southbridge platform driver's own units: the state that its start-up
// creates and the steps that the entry point calls in order.
#pragma once

#include <DriverSupportLib/BootScript.h>
#include <DriverSupportLib/DriverEntry.h>

#include <Protocol/CpuArch.h>
#include <Protocol/Timer.h>
#include <Protocol/WatchdogTimer.h>
#include "SbSetupConfig.h"

// --- Driver-wide state, created at entry and kept for the driver's life ------------

// Built from Setup once, read by the later work.
extern SbSetupConfig* gSbSetupConfig;
// The PI save-state interface the I/O APIC writes are recorded through; null when
// the firmware has none.
extern EFI_S3_SAVE_STATE_PROTOCOL* gS3SaveState;
// Signalled when the first PCI device appears.
extern EFI_EVENT gPciArrivalEvent;
extern void* gPciArrivalRegistration;

// --- I/O APIC and interrupt routing ---------------------------------------------------

constexpr UINTN kIoApicBase = 0xFEC00000;

// Programs the I/O APIC ID from the pre-memory phase's HOB, records the writes for
// S3 resume and patches the routing data to the new ID.
void SetIoApicId(EFI_SYSTEM_TABLE* systemTable, EFI_S3_SAVE_STATE_PROTOCOL* s3SaveState);
// Renames the I/O APIC at ioApicBase to newId in the interrupt-routing data.
void PatchRoutingApicId(UINT8 newId, UINT32 ioApicBase);
// Makes sure "IsaIrqMask" exists and includes IRQ 7.
EFI_STATUS EnsureIsaIrqMask();

// --- Interrupt controller, watchdog and timer --------------------------------------------

EFI_STATUS InstallLegacy8259(EFI_HANDLE imageHandle);
EFI_STATUS InstallWatchdog(EFI_SYSTEM_TABLE* systemTable);
void EFIAPI WatchdogExpired(EFI_EVENT event, void* context);
// Sets up the PIT tick on IRQ 0 and publishes the timer; needs the processor's
// protocol, so it also serves as that protocol's arrival notification, whose
// event it closes once the timer is published.
void EFIAPI SetupTimer(EFI_EVENT event, void* context);
void EFIAPI TimerInterrupt(EFI_EXCEPTION_TYPE interruptType, EFI_SYSTEM_CONTEXT systemContext);

// --- PCI device arrival -----------------------------------------------------------------

void EFIAPI PciArrivalWork(EFI_EVENT event, void* context);
