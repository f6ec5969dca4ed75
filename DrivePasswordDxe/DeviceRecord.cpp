// Where the fields this driver uses sit in the two bus drivers' device records. The records are packed: fields are
// read and written by value, never through a pointer to them.
#include "DrivePassword.h"

bool IsIdeLayout(UINT8 busMode) { return busMode == DRIVE_BUS_MODE_IDE; }

EFI_HANDLE DeviceHandleOf(void* deviceRecord, UINT8 busMode) {
  if (IsIdeLayout(busMode)) return static_cast<IDE_DEVICE_RECORD*>(deviceRecord)->DeviceHandle;
  return static_cast<AHCI_DEVICE_RECORD*>(deviceRecord)->DeviceHandle;
}

DRIVE_SECURITY_PROTOCOL* InterfaceSlotOf(void* deviceRecord, UINT8 busMode) {
  if (IsIdeLayout(busMode)) return static_cast<IDE_DEVICE_RECORD*>(deviceRecord)->Security;
  return static_cast<AHCI_DEVICE_RECORD*>(deviceRecord)->Security;
}

void SetInterfaceSlot(void* deviceRecord, UINT8 busMode, DRIVE_SECURITY_PROTOCOL* security) {
  if (IsIdeLayout(busMode)) {
    static_cast<IDE_DEVICE_RECORD*>(deviceRecord)->Security = security;
  } else {
    static_cast<AHCI_DEVICE_RECORD*>(deviceRecord)->Security = security;
  }
}

UINT8* IdentifyDataOf(void* deviceRecord, UINT8 busMode) {
  if (IsIdeLayout(busMode)) return static_cast<IDE_DEVICE_RECORD*>(deviceRecord)->IdentifyData;
  return static_cast<AHCI_DEVICE_RECORD*>(deviceRecord)->IdentifyData;
}

EFI_PCI_IO_PROTOCOL* PciIoOf(void* deviceRecord, UINT8 busMode) {
  if (IsIdeLayout(busMode)) return static_cast<IDE_DEVICE_RECORD*>(deviceRecord)->PciIo;
  return static_cast<AHCI_DEVICE_RECORD*>(deviceRecord)->Controller->PciIo;
}

UINT16 IdentifyWord(const UINT8* identifyData, UINTN word) {
  return UINT16(identifyData[2 * word] | (identifyData[2 * word + 1] << 8));
}
