// The two hooks of the policy record that do work. The chipset initialisation
// code calls them at points of its own; nothing in this driver does.
#include <DriverSupportLib/BootScript.h>
#include <DriverSupportLib/HwAccess.h>

#include "SbPolicyDxe.h"

namespace {

// Located on the first call of the resume-script hook and kept.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* gRootBridge;
EFI_S3_SAVE_STATE_PROTOCOL* gSaveState;

// Reported before the boot stops for a missing protocol.
constexpr UINT32 kMissingProtocolCodeType = EFI_PROGRESS_CODE;
constexpr UINT32 kMissingProtocolCodeValue = 0x0006800E;

// Registers of device 0x14 function 2 whose boot-time values S3 resume must
// restore: bus 0, registers 0x10 and 0x14, both 32-bit.
constexpr UINT64 kSavedPciRegisters[] = {PciAddress(0, 0x14, 2, 0x10), PciAddress(0, 0x14, 2, 0x14)};

// Chipset register updates replayed at resume: (read AND mask) OR data. Handed
// to the script exactly as the chipset code expects them.
struct MemoryUpdate {
  UINT64 address;
  UINT32 data;
  UINT32 mask;
};
constexpr MemoryUpdate kMemoryUpdates[] = {
    {0xFED80288, 0x00000800, 0x00000000},
    {0xFED802B2, 0x00000040, 0x000000C0},
    {0xFED80298, 0x00000000, 0x80000000},
    {0xFED80298, 0x10000000, 0x00000000},
};

// Two software SMI commands on the command port, in this order.
constexpr UINT16 kSmiCommandPort = 0xB2;
constexpr UINT8 kResumeSmiCommands[] = {0xB3, 0xB4};

// Chipset revisions from 0x15 on take the other value at block offset 143.
constexpr UINT64 kRevisionIdAddress = PciAddress(0, 0x14, 0, 0x08);
constexpr UINT8 kFirstNewRevision = 0x15;
constexpr UINT32 kUnknownRevisionWordBeforeRevision15 = 0xFF820010;
constexpr UINT32 kUnknownRevisionWordFromRevision15 = 0xFF830000;

template <typename T>
void LocateOnce(const EFI_GUID* guid, T** cache) {
  if (*cache == nullptr) {
    void* interface = nullptr;
    if (!EFI_ERROR(LibBootServices->LocateProtocol(guid, nullptr, &interface))) {
      *cache = static_cast<T*>(interface);
    }
  }
}

}  // namespace

void EFIAPI SaveResumeScriptHook(void*, void*) {
  LocateOnce(&EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &gRootBridge);
  LocateOnce(&EFI_S3_SAVE_STATE_PROTOCOL_GUID, &gSaveState);
  if (gRootBridge == nullptr || gSaveState == nullptr) {
    EmitStatusCode(kMissingProtocolCodeType, kMissingProtocolCodeValue, 0, nullptr, nullptr);
    CpuDeadLoop();
  }

  // Statuses are not checked: a failed read still records what it left behind,
  // and the remaining entries are worth writing.
  for (const UINT64 address : kSavedPciRegisters) {
    UINT32 value = 0;
    gRootBridge->Pci.Read(gRootBridge, EfiPciWidthUint32, address, 1, &value);
    WriteBootScriptEntry(gSaveState, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32, address, 1,
                         &value);
  }
  for (const MemoryUpdate& update : kMemoryUpdates) {
    WriteBootScriptEntry(gSaveState, EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, EfiBootScriptWidthUint32, update.address,
                         &update.data, &update.mask);
  }
  for (const UINT8 command : kResumeSmiCommands) {
    WriteBootScriptEntry(gSaveState, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, kSmiCommandPort, 1,
                         &command);
  }
}

void EFIAPI FillConfigBlockHook(void* record, void* block) {
  const auto* policy = static_cast<const SB_POLICY_PROTOCOL*>(record);
  auto* config = static_cast<SB_POLICY_CONFIG_BLOCK*>(block);

  if (policy->SetupUnavailable == 0) {
    CopySetupFieldsToBlock(config, &policy->ConfigImage);
    config->UnknownRevisionWord = PciCf8Read8(kRevisionIdAddress) < kFirstNewRevision
                                      ? kUnknownRevisionWordBeforeRevision15
                                      : kUnknownRevisionWordFromRevision15;
    config->UnknownClearedQword = 0;
    config->UnknownSetupReadFlag = 1;
  }
  // The tables are handed over even when Setup was not read.
  config->RegisterTable = policy->ConfigImage.RegisterTable;
  config->CodecTable = policy->ConfigImage.CodecTable;
}
