// The simulated DXE core of one boot: the system table, the boot and runtime
// services tables, the handle database, pool and pages, the configuration table,
// the task priority level and the notifications it holds back, the HOB list and
// the DXE services. Every service is reached through the tables, with the x64
// UEFI calling convention, exactly as a driver image calls them.
#pragma once

#include "board/Recorder.h"

#include <DriverSupportLib/Uefi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DxeServices.h"
#include "HandleDatabase.h"
#include "HobList.h"

namespace sim {

class Board;
class EventState;

struct PoolBlock {
  EFI_MEMORY_TYPE type;
  size_t size;
};

// A pool block as it was when it was freed: what a later owner of that memory could read.
struct FreedPoolBlock {
  EFI_MEMORY_TYPE type;
  std::vector<uint8_t> bytes;
};

// Pages claimed at a chosen address (AllocateAddress) in the board's low memory.
struct FixedPages {
  UINTN pages;
  EFI_MEMORY_TYPE type;
};

class DxeCore {
 public:
  explicit DxeCore(Board& board);
  ~DxeCore();
  DxeCore(const DxeCore&) = delete;
  DxeCore& operator=(const DxeCore&) = delete;

  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES* BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtimeServices_; }
  HandleDatabase& Handles() { return handles_; }
  Board& Owner() { return board_; }
  // Where the core reports: the log, the timeline, the running image.
  Recorder& Record() { return recorder_; }

  // Pool: blocks the drivers allocated and have not freed, by address.
  void* AllocatePool(EFI_MEMORY_TYPE type, size_t size);
  bool FreePool(void* buffer);
  const std::map<void*, PoolBlock>& Pool() const { return pool_; }
  // Bytes of pool outstanding; allocations beyond the limit fail (0: none).
  size_t PoolInUse() const { return poolInUse_; }
  void SetPoolLimit(size_t bytes) { poolLimit_ = bytes; }
  // From now on, FreePool keeps a copy of what each block held (off by default: a boot frees much pool that
  // nobody looks at), and new blocks start filled with kFreshPoolFill, so that a block's bytes are all its
  // owner's doing, never the host allocator's leftovers. Off again forgets the copies.
  static constexpr uint8_t kFreshPoolFill = 0xC5;
  void KeepFreedPool(bool keep) {
    keepFreed_ = keep;
    if (!keep) freed_.clear();
  }
  const std::vector<FreedPoolBlock>& FreedPool() const { return freed_; }

  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // AllocateAddress succeeds only inside the board's low memory (hw/LowMemory.h),
  // on pages nobody holds yet this boot.
  const std::map<EFI_PHYSICAL_ADDRESS, FixedPages>& FixedAllocations() const { return fixedPages_; }

  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table);

  // The TPL, as RaiseTPL and RestoreTPL move it. Raising below the current TPL,
  // restoring above it or a notification that returns at another TPL is a caller
  // error that a debug build's core asserts on: the board halts and says which.
  // Raising to TPL_HIGH_LEVEL clears the interrupt flag; lowering the TPL runs
  // every queued notification above the new TPL, highest first, each at its own
  // notify TPL, and, once below TPL_HIGH_LEVEL, sets the flag again and takes the
  // interrupts that came meanwhile.
  EFI_TPL Tpl() const { return tpl_; }
  EFI_TPL RaiseTpl(EFI_TPL tpl);
  void RestoreTpl(EFI_TPL tpl);
  // Runs the queued notifications that the current TPL lets through.
  void DispatchPending();

  // The architectural protocols the core itself uses, once a driver installs them:
  // the timer (the core's tick function is registered with it) and the watchdog
  // (SetWatchdogTimer goes to it). Null until then.
  void* TimerArch() const { return timerArch_; }
  void* WatchdogArch() const { return watchdogArch_; }
  // The core's tick function, as the timer protocol calls it (100 ns units).
  static void EFIAPI TimerTick(UINT64 elapsed);

  // Events, timers and protocol notify live beside the core in Events.h.
  EventState& Events() { return *events_; }
  // The HOB list of this boot; installed in the configuration table.
  HobList& Hobs() { return hobs_; }
  // The GCD maps behind the DXE services table; installed in the configuration table.
  DxeServices& Dxe() { return dxe_; }

  // ConnectController: each bus-driver stand-in says whether it started on the controller; none did: EFI_NOT_FOUND.
  using ConnectHandler = std::function<bool(EFI_HANDLE controller)>;
  void AddConnectHandler(ConnectHandler handler) { connectHandlers_.push_back(std::move(handler)); }
  EFI_STATUS Connect(EFI_HANDLE controller);

 private:
  EFI_STATUS AllocateAt(EFI_PHYSICAL_ADDRESS address, UINTN pages, EFI_MEMORY_TYPE memoryType);
  void FillBootServices();
  void FillRuntimeServices();
  void RunNotifiesAbove(EFI_TPL tpl);
  // A driver installed a protocol: the architectural ones the core uses are taken up.
  void ArchProtocolInstalled(const EFI_GUID& guid, void* interface);
  [[noreturn]] void TplAssertion(const std::string& what);

  Board& board_;
  Recorder& recorder_;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  HandleDatabase handles_;
  std::map<void*, PoolBlock> pool_;
  size_t poolInUse_ = 0;
  size_t poolLimit_ = 0;
  bool keepFreed_ = false;
  std::vector<FreedPoolBlock> freed_;
  std::map<EFI_PHYSICAL_ADDRESS, std::pair<void*, UINTN>> pages_;
  std::map<EFI_PHYSICAL_ADDRESS, FixedPages> fixedPages_;
  std::vector<EFI_CONFIGURATION_TABLE> configurationTable_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  void* timerArch_ = nullptr;
  void* watchdogArch_ = nullptr;
  std::unique_ptr<EventState> events_;
  HobList hobs_;
  DxeServices dxe_;
  std::u16string vendor_ = u"Board simulator";
  std::vector<ConnectHandler> connectHandlers_;
};

}  // namespace sim
