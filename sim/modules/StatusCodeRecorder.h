// Stand-in for the firmware's status code router: installs the runtime status
// code protocol and keeps every report in order.
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Protocol/StatusCode.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class DxeCore;

struct StatusCodeReport {
  uint32_t type;
  uint32_t value;
  uint32_t instance;
  std::optional<EFI_GUID> callerId;
  bool hasData;
};

class StatusCodeRecorder {
 public:
  // Publishes the protocol in this boot's handle database.
  void Install(DxeCore& core);

  const std::vector<StatusCodeReport>& Reports() const { return reports_; }
  void Record(const StatusCodeReport& report) { reports_.push_back(report); }
  void Clear() { reports_.clear(); }

 private:
  EFI_STATUS_CODE_PROTOCOL protocol_{};
  std::vector<StatusCodeReport> reports_;
};

}  // namespace sim
