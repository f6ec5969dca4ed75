/*
 * Plays the chipset code that uses the southbridge policy protocol: it finds the policy record on
 * the simulated board and calls the function pointers stored in it. Locate leaves record_ pointing
 * at the live record, which the hook calls depend on, so it has to succeed first.
 */
#include "ChipsetInit.h"

#include <DriverSupportLib/Uefi.h>
#include <Protocol/SbPolicy.h>

#include <cstring>
#include <stdexcept>

#include "board/Board.h"

namespace sim {

namespace {

using PolicyHook = void(EFIAPI*)(void* first, void* second);

}  // namespace

ChipsetInit::ChipsetInit(Board& board) : board_(board), block_(kConfigBlockSize, kBlockDefault) {}

bool ChipsetInit::Locate() {
  void* interface = nullptr;
  const EFI_STATUS status = board_.Core().BootServices()->LocateProtocol(&SB_POLICY_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status) || interface == nullptr) {
    board_.Log().Add("chipset init: no southbridge policy protocol");
    return false;
  }
  record_ = static_cast<uint8_t*>(interface);
  uint32_t flags;
  // Copied bytewise because record_ is a plain byte pointer, so the field's alignment and type
  // don't matter.
  std::memcpy(&flags, record_ + kPolicyFlagsOffset, sizeof flags);
  board_.Log().Addf("chipset init: southbridge policy record found, PolicyFlags 0x%08X, Setup %s", flags,
                    record_[kSetupUnavailableOffset] != 0 ? "unavailable" : "read");
  return true;
}

std::vector<uint8_t> ChipsetInit::RecordBytes() const {
  if (record_ == nullptr) return {};
  return std::vector<uint8_t>(record_, record_ + kRecordSize);
}

uint64_t ChipsetInit::HookAddress(unsigned slot) const {
  if (record_ == nullptr || slot >= kHookCount) throw std::logic_error("no such policy hook");
  uint64_t address;
  // Slots are 8-byte addresses in a row: slot 2 is read from kHookOffset + 16.
  std::memcpy(&address, record_ + kHookOffset + 8 * slot, sizeof address);
  return address;
}

bool ChipsetInit::CallHook(unsigned slot, void* first, void* second) {
  const auto hook = reinterpret_cast<PolicyHook>(HookAddress(slot));
  board_.Log().Addf("chipset init: calling policy hook %u", slot);
  // Set only after the hook comes back, so the result is false if RunInBoot ends the call early.
  // The hook's own outcome is not reported, as it returns void.
  bool returned = false;
  board_.RunInBoot([&] {
    hook(first, second);
    returned = true;
  });
  return returned;
}

bool ChipsetInit::SaveResumeScript() { return CallHook(kSaveResumeScriptSlot, nullptr, nullptr); }

bool ChipsetInit::FillConfigBlock() { return CallHook(kFillConfigBlockSlot, record_, block_.data()); }

// Stops at the first step that fails, so no hook is called without a record.
bool ChipsetInit::Run() { return Locate() && SaveResumeScript() && FillConfigBlock(); }

}  // namespace sim
