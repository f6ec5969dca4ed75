// Stand-in for the chipset's SMM control driver: publishes EFI_SMM_CONTROL2_PROTOCOL, whose Trigger writes the data
// value to port 0xB3 and then the command value to port 0xB2, where the SMI command port raises the SMI (so the port
// trace shows each one). A null data pointer writes 0; a null command pointer and periodic SMIs are refused with
// EFI_INVALID_PARAMETER and EFI_UNSUPPORTED. Clear has nothing to stop.
#pragma once

#include <Protocol/SmmControl2.h>

#include <cstdint>

#include "hw/PortBus.h"

namespace sim {

class DxeCore;

class SmmControl {
 public:
  explicit SmmControl(PortBus& ports);

  // Publishes the protocol on a handle of its own in this boot's database.
  void Install(DxeCore& core);
  EFI_SMM_CONTROL2_PROTOCOL* Protocol() { return &instance_.protocol; }
  // Triggers accepted since the board was made.
  unsigned Triggers() const { return triggers_; }

  // The record, followed by the way back to this object.
  struct Instance {
    EFI_SMM_CONTROL2_PROTOCOL protocol;
    SmmControl* owner;
  };

 private:
  friend struct SmmControlThunks;
  PortBus& ports_;
  Instance instance_{};
  unsigned triggers_ = 0;
};

}  // namespace sim
