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
// Makes sure "IsaIrqMask" exists and includes IRQ 7; the status of its write, or
// success when no write was needed.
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

// --- Chipset resources ------------------------------------------------------------------

// Claims the southbridge's fixed ranges in the GCD maps, the flash window where the
// LPC bridge says it starts, and 0x550-0x551 when Setup asks for it.
void ReserveChipsetResources(EFI_HANDLE imageHandle, const SbSetupConfig* config);

// --- HPET table ---------------------------------------------------------------------------

// Publishes the HPET table now or as soon as the ACPI support protocol is there.
void ArmHpetPublication();
void EFIAPI PublishHpetTable(EFI_EVENT event, void* context);

// --- USB protocol address ------------------------------------------------------------------

// "SB_USB_POINT" with the USB protocol's address, now or when it arrives.
void RecordUsbProtocolAddress();
void EFIAPI UsbProtocolArrived(EFI_EVENT event, void* context);

// --- Chipset registers ------------------------------------------------------------------

// HPET publication when Setup asks for it, USB port disables, TPM decode.
void ProgramSbRegisters(const SbSetupConfig* config);
// Need enumerated devices: run by the PCI arrival work.
void ProgramXhciSubsystemIds();
void SplitMmioAroundSbWindow();

// --- PCI device arrival -----------------------------------------------------------------

void EFIAPI PciArrivalWork(EFI_EVENT event, void* context);
// Places the first raw section of the file at 0x30000; halts the boot when the
// pages there cannot be had.
EFI_STATUS LoadSataBlob(const EFI_GUID* file);
// 0: an older southbridge; 1 and 2: the two variants of the newer one.
UINT8 SbRevisionClass();
void EFIAPI PatchSataImage(EFI_EVENT event, void* context);

// --- Drive port-number service -----------------------------------------------------------

EFI_STATUS InstallPortNumberService();
