// Southbridge policy: builds the policy record from Setup, attaches copies of the
// codec and register tables, and publishes it for the chipset initialisation code
// and SbPlatformDxe. Once published, the record and the tables stay for the rest
// of the boot; the driver stays resident because the record's hooks point into it.
#include <DriverSupportLib/FirmwareServices.h>

#include "SbPolicyDxe.h"

EFI_STATUS NvsPoolAlloc(UINTN size, void** buffer) {
  *buffer = nullptr;
  return LibBootServices->AllocatePool(EfiACPIMemoryNVS, size, buffer);
}

namespace {

UINT32 PolicyFlagsOf(const SB_POLICY_CONFIG_BLOCK& image) {
  UINT32 flags = image.SataMode & kSbPolicySataModeMask;
  if ((image.SbOpt079 & 1) != 0) flags |= kSbPolicySbOpt079Bit;
  if ((image.Dev14ChannelSwap & 1) != 0) flags |= kSbPolicyChannelSwapBit;
  return flags;
}

// A record that is never published is lost to everyone, and NVS pool stays
// out of the OS's hands for good: a failing entry gives back what it took.
EFI_STATUS ReleasePolicy(SB_POLICY_PROTOCOL* policy, EFI_STATUS status) {
  ReleaseCodecTable(policy->ConfigImage.CodecTable);
  if (policy->ConfigImage.RegisterTable != 0) {
    LibBootServices->FreePool(reinterpret_cast<void*>(UINTN(policy->ConfigImage.RegisterTable)));
  }
  LibBootServices->FreePool(policy);
  return status;
}

}  // namespace

DXE_DRIVER_ENTRY SbPolicyDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);

  void* buffer = nullptr;
  EFI_STATUS status = NvsPoolAlloc(sizeof(SB_POLICY_PROTOCOL), &buffer);
  if (EFI_ERROR(status)) {
    return status;
  }
  auto* policy = static_cast<SB_POLICY_PROTOCOL*>(buffer);
  LibBootServices->SetMem(policy, sizeof *policy, 0);

  for (UINTN slot = 0; slot < kSbPolicyHookCount; ++slot) {
    policy->Hook[slot] = NoOpNotify;
  }
  policy->Hook[kSbPolicySaveResumeScriptSlot] = SaveResumeScriptHook;
  policy->Hook[kSbPolicyFillConfigBlockSlot] = FillConfigBlockHook;

  SbSetupConfig config;
  ReadSbSetupConfig(LibRuntimeServices, &config);
  policy->SetupUnavailable = config.SetupDefaultsInUse;
  // Without Setup only the table addresses go into the image.
  if (config.SetupDefaultsInUse == 0) {
    FillConfigImage(&policy->ConfigImage, &config);
  }

  policy->ConfigImage.CodecTable = CopyCodecTable();
  UINT64 registerTable = 0;
  status = CopyRegisterTable(&registerTable);
  if (EFI_ERROR(status)) {
    return ReleasePolicy(policy, status);
  }
  policy->ConfigImage.RegisterTable = registerTable;

  policy->PolicyFlags = PolicyFlagsOf(policy->ConfigImage);

  EFI_HANDLE handle = nullptr;
  status = LibBootServices->InstallProtocolInterface(&handle, &SB_POLICY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, policy);
  return EFI_ERROR(status) ? ReleasePolicy(policy, status) : status;
}
