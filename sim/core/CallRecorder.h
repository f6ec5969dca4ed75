// A recording and failing layer between the driver images and the simulated core.
//
//   sim::CallRecorder recorder(board);          // from the next boot on
//   recorder.FailOnce({{"AllocatePool", 2, EFI_OUT_OF_RESOURCES}});
//   board.Boot({"CaseOpenDxe"});
//   recorder.Calls();                           // every call the images made, in order
//
// Every boot-service, runtime-service and DXE-service call the images make through
// their tables is counted under the service's name ("AllocatePool", "GetVariable");
// every call they make into a stand-in's protocol under "<protocol>.<function>"
// ("AcpiTable.InstallAcpiTable"). The stand-ins reach the core through its own
// objects, not through these tables, so their calls are not seen. One planned call
// fails with a planned status, and the boot log says so. The layer also follows
// what the images hold (pool, pages, events, protocols), fills new pool with a
// pattern, and notes what a failure exposes: a variable written back after its
// read failed, pattern bytes written to a variable, a boot that does not end.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "board/Board.h"

namespace sim {

class CallRecorder {
 public:
  struct Call {
    std::string service;
    unsigned nth;        // 1-based count of this service's calls in the boot
    std::string detail;  // the protocol or variable it names, if any
  };
  struct Failure {
    std::string service;
    unsigned nth;
    EFI_STATUS status;
  };
  // What the images still hold at the end of a boot.
  struct Held {
    size_t poolBlocks = 0;
    size_t poolBytes = 0;
    size_t pages = 0;
    size_t events = 0;
    // Events that wait for a protocol to arrive (registered for its notify).
    size_t watches = 0;
    size_t protocols = 0;
  };
  // A boot that makes more calls, or runs longer in board time, is stopped as a hang.
  struct Bounds {
    uint64_t calls = 200'000;
    uint64_t boardNs = 4ull * 3600 * 1'000'000'000;
  };

  // Pool handed out to the images starts with this byte everywhere.
  static constexpr uint8_t kPoolPattern = 0xAF;
  // Error statuses a service can return, the ones worth trying; empty: the
  // service returns nothing or cannot fail.
  static std::vector<EFI_STATUS> FailureStatuses(const std::string& service);

  explicit CallRecorder(Board& board);
  ~CallRecorder();
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  // The call that fails in the following boots (none: every call goes through).
  void FailOnce(std::optional<Failure> failure) { plan_ = std::move(failure); }
  void SetBounds(Bounds bounds) { bounds_ = bounds; }

  // --- What the last boot did ----------------------------------------------------
  const std::vector<Call>& Calls() const { return calls_; }
  // Whether the planned call was reached and failed.
  bool Injected() const { return injected_; }
  // Whether the boot was stopped by the bounds.
  bool Stopped() const { return stopped_; }
  // What went wrong beyond the failure itself, one line each.
  const std::vector<std::string>& Findings() const { return findings_; }
  Held HeldNow() const;

  // --- For the wrappers --------------------------------------------------------------
  // Counts the call; true when it must fail, with the status to return.
  bool Enter(const char* service, EFI_STATUS* status, std::string detail = {});
  void PoolGiven(void* buffer, bool fill);
  void PoolFreed(void* buffer) { pool_.erase(buffer); }
  void PagesGiven(EFI_PHYSICAL_ADDRESS address, UINTN pages) { pages_[address] = pages; }
  void PagesFreed(EFI_PHYSICAL_ADDRESS address) { pages_.erase(address); }
  void EventCreated(EFI_EVENT event) { events_.insert(event); }
  void EventClosed(EFI_EVENT event) {
    events_.erase(event);
    watches_.erase(event);
  }
  void EventWatches(EFI_EVENT event) { watches_.insert(event); }
  void ProtocolInstalled(EFI_HANDLE handle, const EFI_GUID* guid, void* interface);
  void ProtocolRemoved(EFI_HANDLE handle, const EFI_GUID* guid);
  // A stand-in's interface the images got: its functions go through the layer.
  void InterfaceGiven(const EFI_GUID* guid, void* interface);
  // A read that failed by the plan (or, with EFI_SUCCESS, one that worked).
  void VariableRead(const CHAR16* name, const EFI_GUID* guid, EFI_STATUS status);
  void VariableWritten(const CHAR16* name, const EFI_GUID* guid, UINTN size, const void* data);

  static CallRecorder* Active();

 private:
  void BootBegun();
  void Note(std::string finding);
  std::string CurrentCall() const;

  Board& board_;
  std::optional<Failure> plan_;
  Bounds bounds_;
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::vector<Call> calls_;
  std::map<std::string, unsigned> counts_;
  bool injected_ = false;
  bool stopped_ = false;
  uint64_t bootStartNs_ = 0;
  std::vector<std::string> findings_;
  std::set<void*> pool_;
  std::map<EFI_PHYSICAL_ADDRESS, UINTN> pages_;
  std::set<EFI_EVENT> events_;
  std::set<EFI_EVENT> watches_;
  std::set<std::tuple<EFI_HANDLE, std::string>> protocols_;
  std::set<void*> ownInterfaces_;
  // Variables whose read failed by the plan, with the status.
  std::map<std::string, EFI_STATUS> failedReads_;
};

// For stand-in functions the layer cannot wrap (variadic ones): counts the call
// under the name and says whether it must fail, when a recorder is active.
bool RecordedCallFails(const char* service, EFI_STATUS* status);

}  // namespace sim
