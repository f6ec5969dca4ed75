// Work that waits for enumerated PCI devices: run once, on the first PCI I/O
// protocol installation after the driver started.
#include "SbPlatformDxe.h"

void EFIAPI PciArrivalWork(EFI_EVENT event, void*) {
  // Once per boot: later devices do not bring the work back.
  LibBootServices->CloseEvent(event);
}
