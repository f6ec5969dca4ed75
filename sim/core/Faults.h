// Fault injection: any service can be made to fail on its n-th call of this boot,
// or on every call, without touching the driver.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <map>
#include <set>
#include <string>

namespace sim {

class Faults {
 public:
  // The n-th call (1-based) of the service fails with the status.
  void FailNth(const std::string& service, unsigned n, EFI_STATUS status) { nth_[service][n] = status; }
  void FailAlways(const std::string& service, EFI_STATUS status) { always_[service] = status; }
  void Clear() {
    nth_.clear();
    always_.clear();
    calls_.clear();
  }
  // A new boot counts calls from one again; the plan stays.
  void ResetCounts() { calls_.clear(); }

  // Counts the call; true with the status to return when it must fail.
  bool Check(const std::string& service, EFI_STATUS* status) {
    const unsigned n = ++calls_[service];
    if (auto it = always_.find(service); it != always_.end()) {
      *status = it->second;
      return true;
    }
    if (auto s = nth_.find(service); s != nth_.end()) {
      if (auto it = s->second.find(n); it != s->second.end()) {
        *status = it->second;
        return true;
      }
    }
    return false;
  }
  unsigned Calls(const std::string& service) const {
    auto it = calls_.find(service);
    return it == calls_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, std::map<unsigned, EFI_STATUS>> nth_;
  std::map<std::string, EFI_STATUS> always_;
  std::map<std::string, unsigned> calls_;
};

}  // namespace sim
