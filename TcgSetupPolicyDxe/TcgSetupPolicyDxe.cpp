// TPM setup policy: publishes the TPM choices of Setup as one record for the
// TPM support code, which may replace them later in the boot through
// UpdatePolicy. A module outside this system can disallow the TPM; then the
// choices are cleared in Setup and no policy is published.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/SetupMap.h>
#include <Guid/TcgSyncFlag.h>
#include <Guid/TpmDisallowFlag.h>
#include <Protocol/TcgSetupPolicy.h>

namespace {

// Where each Setup TPM choice sits in Settings. Settings 5 (the disallow flag),
// 6, 7, 14 (the sync flag) and 15-17 have no Setup source. A byte each: the
// table is brace-initialised, so an index that does not fit does not compile.
struct SettingSource {
  UINT8 setting;
  UINT8 setupField;
};
constexpr SettingSource kSettingSources[] = {
    {0, SetupField::TpmDecodeEnable}, {1, SetupField::TcgOpt037},  {2, SetupField::TcgOpt030},
    {3, SetupField::TcgOpt039},       {4, SetupField::TcgOpt031},  {8, SetupField::TcgOpt038},
    {9, SetupField::TcgOpt032},       {10, SetupField::TcgOpt033}, {11, SetupField::TcgOpt034},
    {12, SetupField::TcgOpt036},      {13, SetupField::TcgOpt041},
};

// Settings that keep their start-of-boot values through every update.
constexpr UINTN kDecodeSetting = 0;
constexpr UINTN kFixedSetting3 = 3;

// The handle the policy went onto, and the settings as published at entry
// (byte 5 there is 1 only when the TPM is disallowed).
EFI_HANDLE policyHandle;
UINT8 shadow[kTcgPolicySettingCount];

// A one-byte flag variable; 0 when it cannot be read.
UINT8 ReadFlag(const CHAR16* name, const EFI_GUID* guid) {
  UINT8 value = 0;
  UINTN size = sizeof value;
  if (EFI_ERROR(LibRuntimeServices->GetVariable(name, guid, nullptr, &size, &value))) return 0;
  return value;
}

// Zeroed first, so a short record reads as 0 past its end. *size: what the read
// returned, which a write-back keeps.
bool ReadSetup(UINT8 (&setup)[kSetupSize], UINTN* size) {
  ZeroBytes(setup, kSetupSize);
  *size = kSetupSize;
  return !EFI_ERROR(LibRuntimeServices->GetVariable(kSetupVariableName, &kSetupVariableGuid, nullptr, size, setup));
}

EFI_STATUS WriteSetup(const UINT8 (&setup)[kSetupSize], UINTN size) {
  return LibRuntimeServices->SetVariable(kSetupVariableName, &kSetupVariableGuid, kVariablePersistent, size, setup);
}

// The TPM is disallowed: no choice of it may stand in Setup.
EFI_STATUS ClearTpmChoices() {
  UINT8 setup[kSetupSize];
  UINTN size;
  if (!ReadSetup(setup, &size)) return EFI_SUCCESS;
  for (const SettingSource& source : kSettingSources) setup[source.setupField] = 0;
  setup[SetupField::TpmDisallowed] = 1;
  return WriteSetup(setup, size);
}

EFI_STATUS EFIAPI UpdatePolicy(const UINT8* settings, BOOLEAN saveToSetup);

void BuildFromSetup(TCG_SETUP_POLICY_PROTOCOL* policy, UINT8 disallowFlag) {
  ZeroBytes(policy, sizeof *policy);
  policy->Header = 1;
  const UINT8 syncFlag = ReadFlag(kTcgSyncFlagName, &kTcgSyncFlagGuid);
  UINT8 setup[kSetupSize];
  UINTN size;
  // Without Setup every setting stays 0, the two flags included.
  if (ReadSetup(setup, &size)) {
    for (const SettingSource& source : kSettingSources) policy->Settings[source.setting] = setup[source.setupField];
    policy->Settings[kTcgPolicyDisallowedSetting] = disallowFlag;
    policy->Settings[kTcgPolicySyncSetting] = syncFlag;
  }
  policy->UpdatePolicy = UpdatePolicy;
}

EFI_STATUS EFIAPI UpdatePolicy(const UINT8* settings, BOOLEAN saveToSetup) {
  if (shadow[kTcgPolicyDisallowedSetting] == kTpmDisallowed) return EFI_INVALID_PARAMETER;
  void* current = nullptr;
  EFI_STATUS status = LibBootServices->LocateProtocol(&TCG_SETUP_POLICY_PROTOCOL_GUID, nullptr, &current);
  if (EFI_ERROR(status)) return status;
  // Checked before the allocation, so that a bad call leaves nothing behind.
  if (settings == nullptr) return EFI_INVALID_PARAMETER;
  void* memory = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiBootServicesData, sizeof(TCG_SETUP_POLICY_PROTOCOL), &memory)) ||
      memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* policy = static_cast<TCG_SETUP_POLICY_PROTOCOL*>(memory);
  ZeroBytes(policy, sizeof *policy);
  policy->Header = 1;
  // Eighteen bytes into a fresh record, a byte at a time: CopyBytes' wide paths
  // would be the largest routine in the image.
  for (UINTN i = 0; i < kTcgPolicySettingCount; ++i) policy->Settings[i] = settings[i];
  policy->Settings[kDecodeSetting] = shadow[kDecodeSetting];
  policy->Settings[kFixedSetting3] = shadow[kFixedSetting3];
  policy->Settings[kTcgPolicyDisallowedSetting] = 0;
  policy->UpdatePolicy = UpdatePolicy;

  // The old record stays allocated: a caller may still hold it.
  LibBootServices->UninstallMultipleProtocolInterfaces(policyHandle, &TCG_SETUP_POLICY_PROTOCOL_GUID, current, nullptr);
  status = LibBootServices->InstallMultipleProtocolInterfaces(&policyHandle, &TCG_SETUP_POLICY_PROTOCOL_GUID, policy,
                                                              nullptr);
  if (EFI_ERROR(status)) {
    // The TPM support code keeps finding the policy it had; the new record
    // never went out.
    LibBootServices->InstallMultipleProtocolInterfaces(&policyHandle, &TCG_SETUP_POLICY_PROTOCOL_GUID, current,
                                                       nullptr);
    LibBootServices->FreePool(policy);
    return status;
  }
  if (!saveToSetup) return EFI_SUCCESS;

  UINT8 setup[kSetupSize];
  UINTN size;
  if (ReadSetup(setup, &size)) {
    for (const SettingSource& source : kSettingSources) setup[source.setupField] = policy->Settings[source.setting];
    WriteSetup(setup, size);
  }
  return LibRuntimeServices->SetVariable(kTcgSyncFlagName, &kTcgSyncFlagGuid, kVariablePersistent, 1,
                                         &policy->Settings[kTcgPolicySyncSetting]);
}

}  // namespace

DXE_DRIVER_ENTRY TcgSetupPolicyDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);

  void* memory = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiBootServicesData, sizeof(TCG_SETUP_POLICY_PROTOCOL), &memory)) ||
      memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* policy = static_cast<TCG_SETUP_POLICY_PROTOCOL*>(memory);

  const UINT8 disallowFlag = ReadFlag(kTpmDisallowFlagName, &kTpmDisallowFlagGuid);
  if (disallowFlag == kTpmDisallowed) {
    // No policy goes out, so nothing will ever read the record.
    LibBootServices->FreePool(policy);
    shadow[kTcgPolicyDisallowedSetting] = kTpmDisallowed;
    return ClearTpmChoices();
  }

  BuildFromSetup(policy, disallowFlag);
  for (UINTN i = 0; i < kTcgPolicySettingCount; ++i) {
    if (i != kTcgPolicyDisallowedSetting) shadow[i] = policy->Settings[i];
  }
  policyHandle = imageHandle;
  const EFI_STATUS status = LibBootServices->InstallMultipleProtocolInterfaces(
      &policyHandle, &TCG_SETUP_POLICY_PROTOCOL_GUID, policy, nullptr);
  // A failed entry is unloaded: the record it could not publish goes with it.
  if (EFI_ERROR(status)) LibBootServices->FreePool(policy);
  return status;
}
