// Stand-in for the firmware module whose protocol starts the hardware-monitor
// warning prompt: it installs that protocol (an interface nobody reads) on a
// handle of its own when the board reaches the point of the boot its profile
// names. Installing it runs whatever waits for it, possibly holding the boot.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstdint>
#include <string>

namespace sim {

class DxeCore;

// Where in the boot the trigger is installed.
struct PromptTriggerPoint {
  enum class Kind { Never, AfterImage, AfterDrivers };
  Kind kind = Kind::AfterDrivers;
  std::string image;  // AfterImage: the image's name

  // "never", "after:IMAGE" or "drivers-done".
  static bool Parse(const std::string& text, PromptTriggerPoint* point, std::string* error);
  std::string Describe() const;
};

class PromptTrigger {
 public:
  // A new boot: not installed yet.
  void Reset() { installed_ = false; }
  // Installs the protocol (once a boot); the status of the installation.
  EFI_STATUS Install(DxeCore& core);
  bool Installed() const { return installed_; }
  // Whether a module waits for the protocol: only then does its arrival matter.
  static bool Watched(DxeCore& core);

 private:
  uint8_t interface_ = 0;
  bool installed_ = false;
};

}  // namespace sim
