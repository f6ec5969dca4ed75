#include <DriverSupportLib/BootScript.h>
#include <DriverSupportLib/HwAccess.h>

namespace {

// Filled on first success, kept for the life of the image. The boot script for
// PCI writes has a cache of its own, apart from LocateFrameworkBootScript's.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* gPciRootBridge;
EFI_BOOT_SCRIPT_SAVE_PROTOCOL* gPciBootScript;

constexpr UINT16 kPostCodePort = 0x80;

// Without the root bridge or the boot script the chipset cannot be programmed
// and restored at resume: the boot goes no further.
[[noreturn]] void HaltMissingPciProtocol() {
  PortOut8(kPostCodePort, kPostCodeMissingPciProtocol);
  CpuDeadLoop();
}

}  // namespace

EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* LocatePciRootBridgeOrHalt() {
  if (gPciRootBridge == nullptr) {
    void* interface = nullptr;
    if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &interface))) {
      HaltMissingPciProtocol();
    }
    gPciRootBridge = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*>(interface);
  }
  return gPciRootBridge;
}

EFI_BOOT_SCRIPT_SAVE_PROTOCOL* LocateBootScriptOrHalt() {
  if (gPciBootScript == nullptr) {
    void* interface = nullptr;
    if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, nullptr, &interface))) {
      HaltMissingPciProtocol();
    }
    gPciBootScript = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(interface);
  }
  return gPciBootScript;
}

UINT64 PciRbRead(UINT32 width, UINT64 pciAddress) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rootBridge = LocatePciRootBridgeOrHalt();
  // Eight bytes hold any one element; a narrower read leaves the rest zero.
  UINT64 value = 0;
  rootBridge->Pci.Read(rootBridge, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH(width), pciAddress, 1, &value);
  return value;
}

void PciRbWrite(UINT32 width, UINT64 pciAddress, UINT64 value) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rootBridge = LocatePciRootBridgeOrHalt();
  // Located even for an unsaved write, so a board without it stops here.
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* bootScript = LocateBootScriptOrHalt();
  const UINT32 accessWidth = width & kPciWidthMask;
  rootBridge->Pci.Write(rootBridge, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH(accessWidth), pciAddress, 1, &value);
  if ((width & PCI_WIDTH_SAVE) != 0) {
    WriteBootScriptEntry(bootScript, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EFI_BOOT_SCRIPT_WIDTH(accessWidth),
                         pciAddress, UINTN(1), &value);
  }
}

void PciRbModify(UINT32 width, UINT64 pciAddress, UINT64 setBits, UINT64 clearMask) {
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* bootScript = LocateBootScriptOrHalt();
  const UINT32 accessWidth = width & kPciWidthMask;
  const UINT64 old = PciRbRead(accessWidth, pciAddress);
  // Written unsaved: the script gets the read-write below, not a plain write of
  // this boot's result.
  PciRbWrite(accessWidth, pciAddress, (old & ~clearMask) | setBits);
  if ((width & PCI_WIDTH_SAVE) != 0) {
    const UINT64 keepMask = ~clearMask;
    WriteBootScriptEntry(bootScript, EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, EFI_BOOT_SCRIPT_WIDTH(accessWidth),
                         pciAddress, &setBits, &keepMask);
  }
}
