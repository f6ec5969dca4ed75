// The southbridge I/O APIC's ID and everything that names the I/O APIC by it: the
// interrupt-routing data of another module, and the S3 script that restores the
// register at resume. Also the ISA IRQ mask that the legacy code reads.
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>
#include <Guid/IoApicIdHob.h>
#include <Guid/IsaIrqMaskVariable.h>

#include <Protocol/InterruptRoutingData.h>
#include "SbPlatformDxe.h"

namespace {

// Register select (8-bit) and data window (32-bit); register 0 holds the ID in
// bits 24-31.
constexpr UINTN kIoApicIndex = kIoApicBase;
constexpr UINTN kIoApicData = kIoApicBase + 0x10;
constexpr UINT8 kIoApicIdRegister = 0;

constexpr UINT16 kIsaIrqMaskDefault = 0xE385;  // IRQs 0, 2, 7, 8, 9, 13, 14, 15
constexpr UINT16 kIsaIrq7 = 0x0080;

// The HOB's first payload byte, or false when the HOB list, the HOB or its byte
// is missing.
bool ReadIoApicHobByte(EFI_SYSTEM_TABLE* systemTable, UINT8* value) {
  void* hob = FindConfigurationTable(systemTable, &HOB_LIST_GUID);
  if (hob == nullptr || EFI_ERROR(SeekHobByGuid(&kIoApicIdHobGuid, &hob))) {
    return false;
  }
  auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  if (guidHob->Header.HobLength <= sizeof(EFI_HOB_GUID_TYPE)) {
    return false;
  }
  *value = *static_cast<const UINT8*>(HobData(guidHob));
  return true;
}

}  // namespace

void SetIoApicId(EFI_SYSTEM_TABLE* systemTable, EFI_S3_SAVE_STATE_PROTOCOL* s3SaveState) {
  // Without the HOB there is no ID to program: the register and the routing data
  // keep what they hold.
  UINT8 hobByte;
  if (!ReadIoApicHobByte(systemTable, &hobByte)) {
    return;
  }
  const UINT8 newId = UINT8(hobByte + 1);

  // Each write before its record, the select before the data, so that resume
  // replays them in the same order. Without a save-state interface the ID still
  // holds for this boot; only the resume copy is missing.
  const UINT8 select = kIoApicIdRegister;
  MmioWrite8(kIoApicIndex, select);
  if (s3SaveState != nullptr) {
    WriteBootScriptEntry(s3SaveState, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint8, kIoApicIndex, 1,
                         &select);
  }
  const UINT32 idValue = UINT32(newId) << 24;
  MmioWrite32(kIoApicData, idValue);
  if (s3SaveState != nullptr) {
    WriteBootScriptEntry(s3SaveState, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, kIoApicData, 1,
                         &idValue);
  }

  PatchRoutingApicId(newId, UINT32(kIoApicBase));
}

void PatchRoutingApicId(UINT8 newId, UINT32 ioApicBase) {
  if (newId == 0) {
    return;
  }
  void* interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&kInterruptRoutingDataProtocolGuid, nullptr, &interface))) {
    return;
  }
  auto* routing = static_cast<INTERRUPT_ROUTING_DATA_VIEW*>(interface);

  // The ID the routing data knew this I/O APIC by; 1 when it does not list it.
  UINT8 oldId = 1;
  if (routing->IoApicTable != nullptr) {
    const UINT64 entries = routing->IoApicTableLength / kIoApicEntrySize;
    for (UINT64 i = 0; i < entries; ++i) {
      UINT8* entry = routing->IoApicTable + i * kIoApicEntrySize;
      UINT32 base;
      CopyBytes(&base, entry + kIoApicEntryBase, sizeof base);
      if (base == ioApicBase) {
        oldId = entry[kIoApicEntryId];
        entry[kIoApicEntryId] = newId;
      }
    }
  }

  if (routing->PciRoutingTable != nullptr) {
    const UINTN entries = routing->PciRoutingTableLength / kPciRoutingEntrySize;
    for (UINTN i = 0; i < entries; ++i) {
      UINT8* entry = routing->PciRoutingTable + i * kPciRoutingEntrySize;
      for (UINTN pin : kPciRoutingPinApicId) {
        if (entry[pin] == oldId) {
          entry[pin] = newId;
        }
      }
    }
  }
}

EFI_STATUS EnsureIsaIrqMask() {
  UINT16 mask = 0;
  UINTN size = sizeof mask;
  const EFI_STATUS status =
      LibRuntimeServices->GetVariable(kIsaIrqMaskVariableName, &kIsaIrqMaskVariableGuid, nullptr, &size, &mask);
  if (status == EFI_NOT_FOUND) {
    mask = kIsaIrqMaskDefault;
  } else if (EFI_ERROR(status) || size != sizeof mask) {  // NOLINT(bugprone-branch-clone): two reasons, kept apart
    // Unreadable or not a 16-bit mask: nothing defined to build on, so the
    // variable is left as its writer made it.
    return EFI_SUCCESS;
  } else if ((mask & kIsaIrq7) != 0) {
    return EFI_SUCCESS;
  }
  mask |= kIsaIrq7;
  // A copy stored with other attributes (left by the OS, say) is replaced rather
  // than refusing the write and keeping its own mask.
  return WriteVariableReplacing(kIsaIrqMaskVariableName, &kIsaIrqMaskVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                sizeof mask, &mask);
}
