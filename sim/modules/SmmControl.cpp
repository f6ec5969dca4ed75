#include "SmmControl.h"

#include "core/DxeCore.h"
#include "hw/SmiCommandPort.h"

namespace sim {

struct SmmControlThunks {
  static EFI_STATUS EFIAPI Trigger(EFI_SMM_CONTROL2_PROTOCOL* self, UINT8* command, UINT8* data, BOOLEAN periodic,
                                   UINTN) {
    if (self == nullptr || command == nullptr) return EFI_INVALID_PARAMETER;
    if (periodic) return EFI_UNSUPPORTED;
    SmmControl& owner = *reinterpret_cast<SmmControl::Instance*>(self)->owner;
    ++owner.triggers_;
    owner.ports_.Out(SmiCommandPort::kDataPort, 1, data != nullptr ? *data : 0);
    owner.ports_.Out(SmiCommandPort::kCommandPort, 1, *command);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Clear(EFI_SMM_CONTROL2_PROTOCOL* self, BOOLEAN) {
    return self == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
};

SmmControl::SmmControl(PortBus& ports) : ports_(ports) {
  instance_.protocol.Trigger = SmmControlThunks::Trigger;
  instance_.protocol.Clear = SmmControlThunks::Clear;
  instance_.protocol.MinimumTriggerPeriod = 0;
  instance_.owner = this;
}

void SmmControl::Install(DxeCore& core) {
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, EFI_SMM_CONTROL2_PROTOCOL_GUID, &instance_.protocol);
}

}  // namespace sim
