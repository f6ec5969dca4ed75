// The legacy 8259 interrupt controller protocol over the southbridge's cascaded
// 8259 pair and its edge/level registers. Two sets of masks are kept, one per
// mode; the hardware always shows the set of the current mode.
#include <DriverSupportLib/HwAccess.h>

#include <Protocol/Legacy8259.h>
#include <Protocol/PciIo.h>
#include "SbPlatformDxe.h"

namespace {

constexpr UINT16 kMasterCommand = 0x20;
constexpr UINT16 kMasterData = 0x21;
constexpr UINT16 kSlaveCommand = 0xA0;
constexpr UINT16 kSlaveData = 0xA1;
constexpr UINT16 kEdgeLevelMaster = 0x4D0;  // IRQ 0-7, a set bit: level-triggered
constexpr UINT16 kEdgeLevelSlave = 0x4D1;   // IRQ 8-15

// Initialisation words: ICW1 (edge, cascade, ICW4 follows), then ICW2 the vector
// base, ICW3 the cascade wiring (slave on master IRQ 2), ICW4 8086 mode.
constexpr UINT8 kIcw1 = 0x11;
constexpr UINT8 kMasterIcw3 = 0x04;
constexpr UINT8 kSlaveIcw3 = 0x02;
constexpr UINT8 kIcw4 = 0x01;
constexpr UINT8 kNonSpecificEoi = 0x20;

// Where the controllers' vectors sit while the firmware runs in protected mode.
constexpr UINT8 kProtectedModeMasterBase = 0x58;
constexpr UINT8 kProtectedModeSlaveBase = 0x70;

struct Legacy8259State {
  UINT8 MasterBase;
  UINT8 SlaveBase;
  UINT8 Mode;
  UINT16 Mask[Efi8259MaxMode];
  UINT16 EdgeLevel[Efi8259MaxMode];
};

// Bases 0: the first SetVectorBase programs both controllers.
Legacy8259State gState = {0, 0, Efi8259ProtectedMode, {0xFFFF, 0xFFFF}, {0x0000, 0x0000}};

void WriteMasks() {
  const UINT16 mask = gState.Mask[gState.Mode];
  const UINT16 edgeLevel = gState.EdgeLevel[gState.Mode];
  PortOut8(kMasterData, UINT8(mask));
  PortOut8(kSlaveData, UINT8(mask >> 8));
  PortOut8(kEdgeLevelMaster, UINT8(edgeLevel));
  PortOut8(kEdgeLevelSlave, UINT8(edgeLevel >> 8));
}

constexpr bool ValidIrq(EFI_8259_IRQ irq) { return irq <= Efi8259Irq15; }

EFI_STATUS EFIAPI SetVectorBase(EFI_LEGACY_8259_PROTOCOL*, UINT8 masterBase, UINT8 slaveBase) {
  // An 8259 clears its mask when it is initialised: each controller programmed
  // here gets the current mode's mask back after its initialisation words.
  const UINT16 mask = gState.Mask[gState.Mode];
  if (masterBase != gState.MasterBase) {
    PortOut8(kMasterCommand, kIcw1);
    PortOut8(kMasterData, masterBase);
    PortOut8(kMasterData, kMasterIcw3);
    PortOut8(kMasterData, kIcw4);
    PortOut8(kMasterData, UINT8(mask));
    gState.MasterBase = masterBase;
  }
  if (slaveBase != gState.SlaveBase) {
    PortOut8(kSlaveCommand, kIcw1);
    PortOut8(kSlaveData, slaveBase);
    PortOut8(kSlaveData, kSlaveIcw3);
    PortOut8(kSlaveData, kIcw4);
    PortOut8(kSlaveData, UINT8(mask >> 8));
    gState.SlaveBase = slaveBase;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMask(EFI_LEGACY_8259_PROTOCOL*, UINT16* legacyMask, UINT16* legacyEdgeLevel, UINT16* protectedMask,
                          UINT16* protectedEdgeLevel) {
  if (legacyMask != nullptr) *legacyMask = gState.Mask[Efi8259LegacyMode];
  if (legacyEdgeLevel != nullptr) *legacyEdgeLevel = gState.EdgeLevel[Efi8259LegacyMode];
  if (protectedMask != nullptr) *protectedMask = gState.Mask[Efi8259ProtectedMode];
  if (protectedEdgeLevel != nullptr) *protectedEdgeLevel = gState.EdgeLevel[Efi8259ProtectedMode];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMask(EFI_LEGACY_8259_PROTOCOL*, UINT16* legacyMask, UINT16* legacyEdgeLevel, UINT16* protectedMask,
                          UINT16* protectedEdgeLevel) {
  if (legacyMask != nullptr) gState.Mask[Efi8259LegacyMode] = *legacyMask;
  if (legacyEdgeLevel != nullptr) gState.EdgeLevel[Efi8259LegacyMode] = *legacyEdgeLevel;
  if (protectedMask != nullptr) gState.Mask[Efi8259ProtectedMode] = *protectedMask;
  if (protectedEdgeLevel != nullptr) gState.EdgeLevel[Efi8259ProtectedMode] = *protectedEdgeLevel;
  WriteMasks();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_LEGACY_8259_PROTOCOL*, EFI_8259_MODE mode, UINT16* mask, UINT16* edgeLevel) {
  if (mode >= Efi8259MaxMode) {
    return EFI_INVALID_PARAMETER;
  }
  gState.Mode = UINT8(mode);
  if (mask != nullptr) gState.Mask[mode] = *mask;
  if (edgeLevel != nullptr) gState.EdgeLevel[mode] = *edgeLevel;
  WriteMasks();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVector(EFI_LEGACY_8259_PROTOCOL*, EFI_8259_IRQ irq, UINT8* vector) {
  if (!ValidIrq(irq) || vector == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *vector = irq <= Efi8259Irq7 ? UINT8(gState.MasterBase + irq) : UINT8(gState.SlaveBase + irq - Efi8259Irq8);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableIrq(EFI_LEGACY_8259_PROTOCOL*, EFI_8259_IRQ irq, BOOLEAN levelTriggered) {
  if (!ValidIrq(irq)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT16 bit = UINT16(1u << irq);
  gState.Mask[gState.Mode] &= UINT16(~bit);
  gState.EdgeLevel[gState.Mode] &= UINT16(~bit);
  if (levelTriggered) {
    gState.EdgeLevel[gState.Mode] |= bit;
  }
  WriteMasks();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DisableIrq(EFI_LEGACY_8259_PROTOCOL*, EFI_8259_IRQ irq) {
  if (!ValidIrq(irq)) {
    return EFI_INVALID_PARAMETER;
  }
  // The trigger mode stays, for when the IRQ is enabled again.
  gState.Mask[gState.Mode] |= UINT16(1u << irq);
  WriteMasks();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInterruptLine(EFI_LEGACY_8259_PROTOCOL*, EFI_HANDLE pciHandle, UINT8* vector) {
  if (vector == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* interface = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(pciHandle, &EFI_PCI_IO_PROTOCOL_GUID, &interface))) {
    return EFI_INVALID_PARAMETER;
  }
  auto* pciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
  // The IRQ number the register holds, as it is: the caller maps it to a vector.
  UINT8 line = 0;
  const EFI_STATUS status = pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, kPciInterruptLineOffset, 1, &line);
  if (EFI_ERROR(status)) {
    return status;
  }
  *vector = line;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndOfInterrupt(EFI_LEGACY_8259_PROTOCOL*, EFI_8259_IRQ irq) {
  if (!ValidIrq(irq)) {
    return EFI_INVALID_PARAMETER;
  }
  // A slave IRQ is in service at both controllers: the slave first.
  if (irq >= Efi8259Irq8) {
    PortOut8(kSlaveCommand, kNonSpecificEoi);
  }
  PortOut8(kMasterCommand, kNonSpecificEoi);
  return EFI_SUCCESS;
}

EFI_LEGACY_8259_PROTOCOL gLegacy8259 = {SetVectorBase, GetMask,    SetMask,          SetMode,       GetVector,
                                        EnableIrq,     DisableIrq, GetInterruptLine, EndOfInterrupt};

}  // namespace

EFI_STATUS InstallLegacy8259(EFI_HANDLE imageHandle) {
  // The controllers are reprogrammed with the processor's interrupts masked.
  const UINT32 interruptsWereOn = InterruptsEnabled();
  InterruptsOff();

  SetVectorBase(&gLegacy8259, kProtectedModeMasterBase, kProtectedModeSlaveBase);
  UINT16 mask = 0xFFFF;
  UINT16 edgeLevel = 0x0000;
  SetMode(&gLegacy8259, Efi8259ProtectedMode, &mask, &edgeLevel);

  EFI_HANDLE handle = imageHandle;
  const EFI_STATUS status = LibBootServices->InstallMultipleProtocolInterfaces(
      &handle, &EFI_LEGACY_8259_PROTOCOL_GUID, &gLegacy8259, static_cast<void*>(nullptr));

  if (interruptsWereOn == 1) {
    InterruptsOn();
  }
  return status;
}
