// The drive port-number service: a drive's controller device, channel and position
// turned into the southbridge's port number, by the controller mode and channel
// swap that the southbridge policy holds.
#include <Protocol/SbPolicy.h>
#include <Protocol/SbPortNumber.h>

#include "SbPlatformDxe.h"

namespace {

// The controller at device 0x14 has its own table and may have its channels swapped.
constexpr UINT8 kDevice14 = 0x14;

// Indexed by position + 2 x channel, two positions per channel.
constexpr UINT8 kDev14PortTable[] = {4, 5, 5, 4};
constexpr UINT8 kIdePortTable[] = {0, 2, 1, 3, 4, 5};
constexpr UINT32 kPositionsPerChannel = 2;

// Modes in which the channel number is the port number.
constexpr bool ChannelIsPort(UINT32 mode) { return mode == 1 || mode == 2 || mode == 5; }

// Located on first use and kept.
const SB_POLICY_PROTOCOL* policy;

EFI_STATUS EFIAPI GetPortNumber(UINT8 device, UINTN, UINT32 channel, UINT32 position, UINT32* port) {
  if (port == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (policy == nullptr) {
    void* interface = nullptr;
    // Without the policy the answer is unknown; a later call may find it.
    if (EFI_ERROR(LibBootServices->LocateProtocol(&SB_POLICY_PROTOCOL_GUID, nullptr, &interface))) {
      return EFI_NOT_READY;
    }
    policy = static_cast<const SB_POLICY_PROTOCOL*>(interface);
  }
  const UINT32 flags = policy->PolicyFlags;

  if (device == kDevice14) {
    if (channel >= kPositionsPerChannel || position >= kPositionsPerChannel) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT32 swapped = (flags & kSbPolicyChannelSwapBit) != 0 ? channel ^ 1 : channel;
    *port = kDev14PortTable[position + kPositionsPerChannel * swapped];
    return EFI_SUCCESS;
  }
  if (ChannelIsPort(flags & kSbPolicySataModeMask)) {
    *port = channel;
    return EFI_SUCCESS;
  }
  // In 64 bits: no channel or position wraps back into the table.
  const UINT64 index = UINT64(position) + UINT64(kPositionsPerChannel) * channel;
  if (index >= sizeof kIdePortTable / sizeof kIdePortTable[0]) {
    return EFI_INVALID_PARAMETER;
  }
  *port = kIdePortTable[index];
  return EFI_SUCCESS;
}

SB_PORT_NUMBER_PROTOCOL portNumberService = {GetPortNumber};

}  // namespace

EFI_STATUS InstallPortNumberService() {
  EFI_HANDLE handle = nullptr;
  return LibBootServices->InstallMultipleProtocolInterfaces(&handle, &SB_PORT_NUMBER_PROTOCOL_GUID, &portNumberService,
                                                            static_cast<void*>(nullptr));
}
