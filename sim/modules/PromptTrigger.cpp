#include "PromptTrigger.h"

#include <Protocol/HwmPromptTrigger.h>

#include "core/DxeCore.h"
#include "core/Events.h"

namespace sim {

bool PromptTriggerPoint::Parse(const std::string& text, PromptTriggerPoint* point, std::string* error) {
  if (text == "never") {
    *point = {Kind::Never, ""};
  } else if (text == "drivers-done") {
    *point = {Kind::AfterDrivers, ""};
  } else if (text.rfind("after:", 0) == 0 && text.size() > 6) {
    *point = {Kind::AfterImage, text.substr(6)};
  } else {
    *error = "prompt-trigger takes never, drivers-done or after:IMAGE, not '" + text + "'";
    return false;
  }
  return true;
}

std::string PromptTriggerPoint::Describe() const {
  switch (kind) {
    case Kind::Never: return "never";
    case Kind::AfterImage: return "after " + image;
    case Kind::AfterDrivers: return "once every driver ran";
  }
  return "?";
}

EFI_STATUS PromptTrigger::Install(DxeCore& core) {
  if (installed_) return EFI_ALREADY_STARTED;
  installed_ = true;
  EFI_HANDLE handle = nullptr;
  return core.Handles().Install(&handle, HWM_PROMPT_TRIGGER_PROTOCOL_GUID, &interface_);
}

bool PromptTrigger::Watched(DxeCore& core) { return core.Events().Watched(HWM_PROMPT_TRIGGER_PROTOCOL_GUID); }

}  // namespace sim
