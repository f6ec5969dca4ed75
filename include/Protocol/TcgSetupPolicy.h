// The TPM setup policy: the TPM choices of Setup as one record, with a function
// through which the TPM support code replaces them later in the boot. Produced
// by TcgSetupPolicyDxe (on its image handle); consumed by the TPM support code.
#pragma once

#include <DriverSupportLib/Uefi.h>

// BB6CBEFF-E072-40D2-A6EB-BAB75BDE87E7
constexpr EFI_GUID TCG_SETUP_POLICY_PROTOCOL_GUID = {
    0xBB6CBEFF, 0xE072, 0x40D2, {0xA6, 0xEB, 0xBA, 0xB7, 0x5B, 0xDE, 0x87, 0xE7}};

constexpr UINTN kTcgPolicySettingCount = 18;

// settings: 18 bytes laid out as TCG_SETUP_POLICY_PROTOCOL::Settings. No
// interface pointer: the function serves the one policy there is.
using TCG_SETUP_POLICY_UPDATE = EFI_STATUS(EFIAPI*)(const UINT8* settings, BOOLEAN saveToSetup);

struct TCG_SETUP_POLICY_PROTOCOL {
  UINT8 Header;  // 1
  UINT8 Settings[kTcgPolicySettingCount];
  UINT8 Reserved[5];
  TCG_SETUP_POLICY_UPDATE UpdatePolicy;
};
static_assert(offsetof(TCG_SETUP_POLICY_PROTOCOL, Header) == 0);
static_assert(offsetof(TCG_SETUP_POLICY_PROTOCOL, Settings) == 1);
static_assert(offsetof(TCG_SETUP_POLICY_PROTOCOL, Reserved) == 19);
static_assert(offsetof(TCG_SETUP_POLICY_PROTOCOL, UpdatePolicy) == 24);
static_assert(sizeof(TCG_SETUP_POLICY_PROTOCOL) == 32);

// Settings bytes with a meaning of their own; the rest follow Setup fields.
constexpr UINTN kTcgPolicyDisallowedSetting = 5;  // InternalDisallowTpmFlag as read
constexpr UINTN kTcgPolicySyncSetting = 14;       // TcgInternalSyncFlag
