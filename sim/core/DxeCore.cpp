/*
 * Implements the UEFI boot and runtime services that simulated drivers call, and the core state
 * behind them. A driver's call enters through a table entry in the thunk namespace, which checks
 * arguments, may take an injected failure, and passes on to the active board's DxeCore, handle
 * database, event state or variable store. Protocol installs flow back through the onInstall hook,
 * which starts the timer tick and queues notifications. Notifications run from RunNotifiesAbove,
 * reached by RestoreTpl and DispatchPending, so the task priority in tpl_ decides when they run.
 */
#include "DxeCore.h"

#include <DriverSupportLib/FirmwareServices.h>
#include <Protocol/RealTimeClockArch.h>
#include <Protocol/Timer.h>
#include <Protocol/WatchdogTimer.h>
#include <Protocol/VariableArch.h>
#include <Protocol/VariableWriteArch.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "board/Board.h"
#include "Events.h"
#include "Guid.h"
#include "StatusText.h"
#include "hw/LowMemory.h"

namespace sim {

namespace {

// The service tables hold plain function pointers with no context argument, so the entry points
// find their core through the active board on each call. A driver's call therefore lands in
// whichever board is active at that moment, not in the one whose table it came from.
DxeCore& Core() { return Board::Active().Core(); }
Board& TheBoard() { return Board::Active(); }

// Fault injection: true when this call must fail with *status.
bool Injected(const char* service, EFI_STATUS* status) { return TheBoard().Injected(service, status); }

// Pool and pages may be of every standard type but the two that only the
// platform describes (persistent and not yet accepted memory), and of the OEM
// and OS loader types from 0x70000000 up; the rest of the range is reserved.
constexpr UINT32 kFirstOemMemoryType = 0x70000000;
// For example, 0x70000000 passes, while 0x6FFFFFFF and EfiMaxMemoryType itself are refused. Both
// the pool and the page services rely on this one test.
bool AllocatableType(EFI_MEMORY_TYPE type) {
  if (type >= EfiMaxMemoryType) return type >= kFirstOemMemoryType;
  return type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

}  // namespace

// The service entry points, as the tables hold them.
namespace thunk {
namespace {

// --- Task priority -----------------------------------------------------------

EFI_TPL EFIAPI RaiseTPL(EFI_TPL newTpl) { return Core().RaiseTpl(newTpl); }
void EFIAPI RestoreTPL(EFI_TPL oldTpl) { Core().RestoreTpl(oldTpl); }

// --- Memory ------------------------------------------------------------------

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory) {
  // Injection comes before the arguments are looked at, so an injected failure wins even over a
  // bad argument. AllocatePool below does it the other way round: there a bad argument is reported
  // first.
  EFI_STATUS status;
  if (Injected("AllocatePages", &status)) return status;
  return Core().AllocatePages(type, memoryType, pages, memory);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return Core().FreePages(memory, pages); }

EFI_STATUS EFIAPI GetMemoryMap(UINTN* mapSize, EFI_MEMORY_DESCRIPTOR*, UINTN* mapKey, UINTN* descriptorSize,
                               UINT32* descriptorVersion) {
  // Only mapSize is required; the other outputs are filled when given. The map key is a constant
  // 1, as the empty map never changes, and the descriptor buffer is left untouched.
  if (mapSize == nullptr) return EFI_INVALID_PARAMETER;
  // The host owns the real memory; the map the simulated core reports is empty.
  *mapSize = 0;
  if (mapKey != nullptr) *mapKey = 1;
  if (descriptorSize != nullptr) *descriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  if (descriptorVersion != nullptr) *descriptorVersion = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void** buffer) {
  if (buffer == nullptr || !AllocatableType(poolType)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("AllocatePool", &status)) return status;
  // The caller's pointer is written only on success, so after a failure it still holds its old
  // value. The pool limit and an exhausted host heap both come back as null and give the same
  // status.
  void* p = Core().AllocatePool(poolType, size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(void* buffer) { return Core().FreePool(buffer) ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }

// memmove rather than memcpy, because CopyMem callers may pass overlapping ranges.
void EFIAPI CopyMem(void* destination, const void* source, UINTN length) { std::memmove(destination, source, length); }

// The argument order differs from memset: here the size comes before the value.
void EFIAPI SetMem(void* buffer, UINTN size, UINT8 value) { std::memset(buffer, value, size); }

EFI_STATUS EFIAPI CalculateCrc32(void* data, UINTN dataSize, UINT32* crc32) {
  if (data == nullptr || crc32 == nullptr || dataSize == 0) return EFI_INVALID_PARAMETER;
  // This is the common reflected CRC-32, worked bit by bit from an all-ones start and inverted at
  // the end. The nine ASCII bytes "123456789" give 0xCBF43926, a handy check after a change here.
  uint32_t crc = 0xFFFFFFFFu;
  for (UINTN i = 0; i < dataSize; ++i) {
    crc ^= static_cast<const uint8_t*>(data)[i];
    // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  *crc32 = ~crc;
  return EFI_SUCCESS;
}

// --- Protocols -----------------------------------------------------------------

EFI_STATUS InstallOne(EFI_HANDLE* handle, const EFI_GUID* protocol, void* interface) {
  if (handle == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("InstallProtocolInterface", &status)) return status;
  status = Core().Handles().Install(handle, *protocol, interface);
  TheBoard().LogProtocolInstall(*handle, *protocol, status);
  return status;
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                           EFI_INTERFACE_TYPE interfaceType, void* interface) {
  if (interfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return InstallOne(handle, protocol, interface);
}

// Uninstalling or replacing an interface that a driver holds open BY_DRIVER (or
// EXCLUSIVE) would pull it from under that driver. A real core first asks the
// driver to stop; no driver of this board stops on request (DisconnectController
// stops nobody), so the interface stays and the call fails. True when refused.
bool HeldByDriver(const char* what, EFI_HANDLE handle, const EFI_GUID& protocol, void* interface) {
  const ProtocolEntry* entry = Core().Handles().Find(handle, protocol);
  // A protocol that is not there, or an interface other than the installed one, is not refused
  // here. The call goes on to the database, whose own status then tells the driver what was wrong.
  if (entry == nullptr || entry->interface != interface || !Core().Handles().OpenByDriver(handle, protocol)) {
    return false;
  }
  Core().Record().Logf("  %s %s on handle #%llu refused: open by a driver", what, GuidName(protocol).c_str(),
                       static_cast<unsigned long long>(Core().Handles().IdOf(handle)));
  return true;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, void* oldInterface,
                                             void* newInterface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // The check uses the old interface, the one a driver would lose; the new one plays no part in
  // it.
  if (HeldByDriver("reinstall", handle, *protocol, oldInterface)) return EFI_ACCESS_DENIED;
  // Lighter openings (get, by handle) stay with the handle and protocol: their
  // holders see the new interface from now on.
  return Core().Handles().Reinstall(handle, *protocol, oldInterface, newInterface);
}

// Both the single and the multiple uninstall come through here, so neither can get round the
// open-by-driver check. The check must come first, while the entry is still in the database.
EFI_STATUS UninstallChecked(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface) {
  if (HeldByDriver("uninstall", handle, protocol, interface)) return EFI_ACCESS_DENIED;
  return Core().Handles().Uninstall(handle, protocol, interface);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  return UninstallChecked(handle, *protocol, interface);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  EFI_STATUS status;
  if (Injected("HandleProtocol", &status)) return status;
  if (!Core().Handles().IsHandle(handle)) return EFI_INVALID_PARAMETER;
  // A protocol may be installed with a null interface, as the constructor does for the variable
  // and clock protocols. So the entry pointer, not the interface, decides success, and a driver
  // can get EFI_SUCCESS together with a null interface.
  const ProtocolEntry* entry = Core().Handles().Find(handle, *protocol);
  if (entry == nullptr) return EFI_UNSUPPORTED;
  *interface = entry->interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface, EFI_HANDLE agent,
                               EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A test opening asks only whether the protocol is there, so it alone may pass a null interface
  // pointer. For the other kinds the output is cleared first, so that a failure from here on
  // leaves no stale pointer.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  HandleDatabase& handles = Core().Handles();
  if (!handles.IsHandle(handle)) return EFI_INVALID_PARAMETER;
  // Each kind of opening names what it must.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL: break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller must differ from the handle being opened, as a handle cannot be its own
      // child.
      if (!handles.IsHandle(agent) || !handles.IsHandle(controller) || controller == handle) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    // The combined flags are a case of their own: the switch compares the whole attribute value,
    // not single bits. Any other mixture, such as GET_PROTOCOL with EXCLUSIVE, falls to the
    // default and is refused.
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!handles.IsHandle(agent) || !handles.IsHandle(controller)) return EFI_INVALID_PARAMETER;
      break;
    // Exclusive on its own is for applications, which manage no controller, so only the agent is
    // checked.
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!handles.IsHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    default: return EFI_INVALID_PARAMETER;
  }
  return handles.Open(handle, *protocol, agent, controller, attributes, interface);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller) {
  HandleDatabase& handles = Core().Handles();
  // The controller may be null, since openings such as GET_PROTOCOL need not name one, but a value
  // that is given must be a live handle. The agent has no such exception.
  if (protocol == nullptr || !handles.IsHandle(handle) || !handles.IsHandle(agent) ||
      (controller != nullptr && !handles.IsHandle(controller))) {
    return EFI_INVALID_PARAMETER;
  }
  return handles.Close(handle, *protocol, agent, controller);
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count) {
  if (protocol == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  const ProtocolEntry* entry = Core().Handles().Find(handle, *protocol);
  if (entry == nullptr) return EFI_NOT_FOUND;
  // With no openings the size is 0, and the core's pool still returns a block of its own for that.
  // The caller then gets EFI_SUCCESS, a count of 0 and a buffer to free, just as with a longer
  // list.
  auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(
      Core().AllocatePool(EfiBootServicesData, sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) * entry->opens.size()));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t i = 0; i < entry->opens.size(); ++i) {
    const OpenEntry& open = entry->opens[i];
    out[i] = {open.agent, open.controller, open.attributes, open.count};
  }
  *entries = out;
  *count = entry->opens.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count) {
  if (buffer == nullptr || count == nullptr || !Core().Handles().IsHandle(handle)) return EFI_INVALID_PARAMETER;
  // The handle is the address of its HandleRecord. The cast may be made only after the IsHandle
  // test above, since drivers can pass any value as a handle.
  auto* record = static_cast<HandleRecord*>(handle);
  auto** out = static_cast<EFI_GUID**>(Core().AllocatePool(
      EfiBootServicesData,
      sizeof(EFI_GUID*) * record->protocols.size()));  // NOLINT(bugprone-sizeof-expression): an array of GUID pointers
  // Only the array belongs to the caller. Its elements point at the GUIDs inside the handle's own
  // protocol entries, so they must not be freed and do not outlive those entries.
  for (size_t i = 0; i < record->protocols.size(); ++i) out[i] = &record->protocols[i].guid;
  *buffer = out;
  *count = record->protocols.size();
  return EFI_SUCCESS;
}

// Handles the two searches that have no state. A registration search gives an empty list here,
// because it uses up a handle with each call and its callers deal with it themselves.
std::vector<EFI_HANDLE> Search(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol) {
  if (searchType == AllHandles) return Core().Handles().AllHandles();
  if (searchType == ByProtocol && protocol != nullptr) return Core().Handles().HandlesWith(*protocol);
  return {};
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void* searchKey,
                               UINTN* bufferSize, EFI_HANDLE* buffer) {
  if (bufferSize == nullptr || (searchType == ByProtocol && protocol == nullptr)) return EFI_INVALID_PARAMETER;
  if (searchType == ByRegisterNotify) {
    // One new handle per call, and only once the caller can take it.
    if (searchKey == nullptr) return EFI_INVALID_PARAMETER;
    // This only looks whether a handle is waiting. Taking it at this point would lose it for a
    // caller that first asks for the size with a buffer of 0 bytes and then calls again.
    if (!Core().Events().HasNextByRegistration(searchKey)) return EFI_NOT_FOUND;
    if (*bufferSize < sizeof(EFI_HANDLE)) {
      *bufferSize = sizeof(EFI_HANDLE);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    *bufferSize = sizeof(EFI_HANDLE);
    return Core().Events().NextHandleByRegistration(searchKey, buffer);
  }
  const std::vector<EFI_HANDLE> found = Search(searchType, protocol);
  if (found.empty()) return EFI_NOT_FOUND;
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // The size is checked before the buffer pointer, so the usual first call with size 0 and a null
  // buffer learns the size. Three handles need 24 bytes with 8-byte handles: a size of 16 is
  // answered with EFI_BUFFER_TOO_SMALL and 24.
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *bufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void* searchKey,
                                     UINTN* noHandles, EFI_HANDLE** buffer) {
  if (noHandles == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (searchType == ByRegisterNotify && searchKey == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("LocateHandleBuffer", &status)) return status;
  std::vector<EFI_HANDLE> found;
  // A registration yields at most one handle per call, so the caller repeats the call until it
  // gets EFI_NOT_FOUND. No size has to be negotiated here, so the handle can be taken at once.
  if (searchType == ByRegisterNotify) {
    EFI_HANDLE next;
    if (!EFI_ERROR(Core().Events().NextHandleByRegistration(searchKey, &next))) found.push_back(next);
  } else {
    found = Search(searchType, protocol);
  }
  *noHandles = 0;
  *buffer = nullptr;
  if (found.empty()) return EFI_NOT_FOUND;
  auto* out = static_cast<EFI_HANDLE*>(Core().AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE)));
  std::memcpy(out, found.data(), found.size() * sizeof(EFI_HANDLE));
  *noHandles = found.size();
  *buffer = out;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) { return EFI_NOT_FOUND; }

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  EFI_STATUS status;
  if (Injected("LocateProtocol", &status)) return status;
  // With a registration the answer comes from the arrivals recorded for it; without one, the first
  // handle with the protocol serves. The interface was cleared above, so a miss leaves it null.
  if (registration != nullptr) return Core().Events().LocateByRegistration(*protocol, registration, interface);
  const ProtocolEntry* entry = Core().Handles().FindFirst(*protocol);
  if (entry == nullptr) return EFI_NOT_FOUND;
  *interface = entry->interface;
  return EFI_SUCCESS;
}

using ProtocolPair = std::pair<const EFI_GUID*, void*>;

// The (GUID, interface) pairs of a variadic call, up to the null GUID that ends them.
std::vector<ProtocolPair> TakeProtocolPairs(__builtin_ms_va_list& args) {
  std::vector<ProtocolPair> pairs;
  for (;;) {
    auto* guid = __builtin_va_arg(args, const EFI_GUID*);
    if (guid == nullptr) return pairs;
    pairs.push_back({guid, __builtin_va_arg(args, void*)});
  }
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  // EFIAPI functions use the Microsoft calling convention, so their variable arguments need the
  // ms_ forms; the platform's ordinary va_list lays them out differently.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  const std::vector<ProtocolPair> pairs = TakeProtocolPairs(args);
  __builtin_ms_va_end(args);

  // All or nothing: a failure takes back what this call installed.
  const EFI_HANDLE original = *handle;
  // At TPL_NOTIFY, notifications of that level or below wait until the whole set is in place, so
  // none sees half of it. They run in RestoreTpl at the end. The caller must be at TPL_NOTIFY or
  // lower, or RaiseTpl reports an assertion.
  EFI_TPL old = Core().RaiseTpl(TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  size_t done = 0;
  for (; done < pairs.size(); ++done) {
    status = InstallOne(handle, pairs[done].first, pairs[done].second);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    // done is the index of the pair that failed, so only the pairs before it are undone, last one
    // first. If the third of four fails, done is 2 and pairs 1 and 0 are removed. This goes
    // straight to the database, past the open-by-driver check.
    for (size_t i = done; i-- > 0;) Core().Handles().Uninstall(*handle, *pairs[i].first, pairs[i].second);
    *handle = original;
  }
  Core().RestoreTpl(old);
  return status;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  const std::vector<ProtocolPair> pairs = TakeProtocolPairs(args);
  __builtin_ms_va_end(args);
  size_t done = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (; done < pairs.size(); ++done) {
    status = UninstallChecked(handle, *pairs[done].first, pairs[done].second);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    // Pairs before the failing one are put back in reverse order. The caller sees
    // EFI_INVALID_PARAMETER whatever the cause, even when UninstallChecked answered
    // EFI_ACCESS_DENIED.
    for (size_t i = done; i-- > 0;) Core().Handles().Install(&handle, *pairs[i].first, pairs[i].second);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* guid, void* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return Core().InstallConfigurationTable(guid, table);
}

// --- Images and the rest ------------------------------------------------------------

EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN, EFI_HANDLE*) {
  // Drivers of this board never load images themselves.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN*, CHAR16**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = TheBoard().NextMonotonicCount();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall(UINTN microseconds) {
  // Timers that come due during the stall fire at their own deadlines.
  const uint64_t at = TheBoard().Nanoseconds();
  TheBoard().AdvanceTime(uint64_t(microseconds) * 1000);
  Core().Record().Waited(Recorder::WaitKind::Stall, at, uint64_t(microseconds) * 1000);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64, UINTN, CHAR16*) {
  // Without a watchdog nothing guards the boot; with one, the timeout (seconds)
  // becomes its period (100 ns units), and 0 stops it.
  auto* watchdog = static_cast<EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*>(Core().WatchdogArch());
  if (watchdog == nullptr) return EFI_SUCCESS;
  constexpr UINT64 kSecond = 10'000'000;
  // The division tests for overflow before multiplying, and a timeout too long to express becomes
  // the longest period. A usual timeout of 300 seconds becomes 3,000,000,000 units.
  const UINT64 period = timeout > UINT64(-1) / kSecond ? UINT64(-1) : UINT64(timeout) * kSecond;
  const EFI_STATUS status = watchdog->SetTimerPeriod(watchdog, period);
  return EFI_ERROR(status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controller, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  // The handle is checked here because Connect passes it on to its handlers without a test of its
  // own.
  if (!Core().Handles().IsHandle(controller)) return EFI_INVALID_PARAMETER;
  return Core().Connect(controller);
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
  return Core().Handles().IsHandle(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// --- Runtime services ---------------------------------------------------------------

EFI_STATUS EFIAPI GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("GetTime", &status)) return status;
  *time = TheBoard().WallClock();
  // The capabilities are optional. They describe a clock that counts whole seconds (1 Hz), is
  // accurate to 50 parts per million, and keeps its smaller time fields when set.
  if (capabilities != nullptr) *capabilities = {1, 50000000, 0};
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetTime(EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ConvertPointer(UINTN, void**) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                              void* data) {
  EFI_STATUS status;
  if (Injected("GetVariable", &status)) return status;
  return TheBoard().Variables().Get(name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  return TheBoard().Variables().GetNextName(nameSize, name, guid);
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                              const void* data) {
  // The old value is copied before the write, because Set may change or remove the variable that
  // Find points to. It stays empty for a new variable, and the log then receives a null pointer
  // instead of an empty value.
  std::optional<std::vector<uint8_t>> before;
  if (name != nullptr && guid != nullptr) {
    if (const Variable* v = TheBoard().Variables().Find(NameOf(name), *guid)) before = v->data;
  }
  EFI_STATUS status;
  // An injected failure skips the write but not the log, so the record also shows the attempts
  // that changed nothing.
  if (!Injected("SetVariable", &status)) {
    status = TheBoard().Variables().Set(name, guid, attributes, dataSize, data);
  }
  TheBoard().LogVariableWrite(name, guid, attributes, dataSize, data, before ? &*before : nullptr, status);
  return status;
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* high) {
  if (high == nullptr) return EFI_INVALID_PARAMETER;
  *high = uint32_t(TheBoard().NextMonotonicCount() >> 32);
  return EFI_SUCCESS;
}

void EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, const void*) { TheBoard().Reset(type, status); }

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                    UINT64* maximumSize) {
  return TheBoard().Variables().QueryInfo(attributes, maximumStorage, remainingStorage, maximumSize);
}

}  // namespace
}  // namespace thunk

DxeCore::DxeCore(Board& board)
    : board_(board), recorder_(board.Record()), events_(std::make_unique<EventState>(*this)) {
  FillBootServices();
  FillRuntimeServices();
  systemTable_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof systemTable_, 0, 0};
  systemTable_.FirmwareVendor = vendor_.data();
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;
  // The hook must be in place before the installs at the end of this constructor, or their arrival
  // would go unnoticed. The core looks at a protocol first and the events second, so the tick is
  // set up before drivers hear of the timer protocol.
  handles_.onInstall = [this](EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
    ArchProtocolInstalled(guid, interface);
    events_->ProtocolInstalled(handle, guid, interface);
  };
  InstallConfigurationTable(&HOB_LIST_GUID, hobs_.Head());
  // The configuration table stores the list's address, so when the list moves, the entry must be
  // replaced or drivers would follow a stale pointer. The GUID is already present, so this updates
  // the entry in place.
  hobs_.OnMove([this](void* head) { InstallConfigurationTable(&HOB_LIST_GUID, head); });
  InstallConfigurationTable(&DXE_SERVICES_TABLE_GUID, dxe_.Table());
  // The variable and time services are the core's own and work from the start;
  // their architectural protocols (no interface) say so to the dispatcher.
  EFI_HANDLE services = nullptr;
  handles_.Install(&services, EFI_VARIABLE_ARCH_PROTOCOL_GUID, nullptr);
  handles_.Install(&services, EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, nullptr);
  handles_.Install(&services, EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, nullptr);
}

DxeCore::~DxeCore() {
  // Blocks that drivers never freed are released here. fixedPages_ needs no such loop: its entries
  // only mark ranges of the board's low memory and own nothing on the heap.
  for (auto& [address, block] : pool_) std::free(address);
  for (auto& [address, block] : pages_) std::free(block.first);
}

void DxeCore::FillBootServices() {
  EFI_BOOT_SERVICES& bs = bootServices_;
  bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof bs, 0, 0};
  bs.RaiseTPL = thunk::RaiseTPL;
  bs.RestoreTPL = thunk::RestoreTPL;
  bs.AllocatePages = thunk::AllocatePages;
  bs.FreePages = thunk::FreePages;
  bs.GetMemoryMap = thunk::GetMemoryMap;
  bs.AllocatePool = thunk::AllocatePool;
  bs.FreePool = thunk::FreePool;
  bs.InstallProtocolInterface = thunk::InstallProtocolInterface;
  bs.ReinstallProtocolInterface = thunk::ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = thunk::UninstallProtocolInterface;
  bs.HandleProtocol = thunk::HandleProtocol;
  bs.LocateHandle = thunk::LocateHandle;
  bs.LocateDevicePath = thunk::LocateDevicePath;
  bs.InstallConfigurationTable = thunk::InstallConfigurationTable;
  bs.LoadImage = thunk::LoadImage;
  bs.StartImage = thunk::StartImage;
  bs.Exit = thunk::Exit;
  bs.UnloadImage = thunk::UnloadImage;
  bs.ExitBootServices = thunk::ExitBootServices;
  bs.GetNextMonotonicCount = thunk::GetNextMonotonicCount;
  bs.Stall = thunk::Stall;
  bs.SetWatchdogTimer = thunk::SetWatchdogTimer;
  bs.ConnectController = thunk::ConnectController;
  bs.DisconnectController = thunk::DisconnectController;
  bs.OpenProtocol = thunk::OpenProtocol;
  bs.CloseProtocol = thunk::CloseProtocol;
  bs.OpenProtocolInformation = thunk::OpenProtocolInformation;
  bs.ProtocolsPerHandle = thunk::ProtocolsPerHandle;
  bs.LocateHandleBuffer = thunk::LocateHandleBuffer;
  bs.LocateProtocol = thunk::LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = thunk::InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = thunk::UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = thunk::CalculateCrc32;
  bs.CopyMem = thunk::CopyMem;
  bs.SetMem = thunk::SetMem;
  // The entries for events and timers, such as CreateEvent and SetTimer, are not set above; the
  // table is passed on to receive its event services.
  InstallEventServices(bs);
}

void DxeCore::FillRuntimeServices() {
  EFI_RUNTIME_SERVICES& rt = runtimeServices_;
  rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof rt, 0, 0};
  rt.GetTime = thunk::GetTime;
  rt.SetTime = thunk::SetTime;
  rt.GetWakeupTime = thunk::GetWakeupTime;
  rt.SetWakeupTime = thunk::SetWakeupTime;
  rt.SetVirtualAddressMap = thunk::SetVirtualAddressMap;
  rt.ConvertPointer = thunk::ConvertPointer;
  rt.GetVariable = thunk::GetVariable;
  rt.GetNextVariableName = thunk::GetNextVariableName;
  rt.SetVariable = thunk::SetVariable;
  rt.GetNextHighMonotonicCount = thunk::GetNextHighMonotonicCount;
  rt.ResetSystem = thunk::ResetSystem;
  rt.UpdateCapsule = thunk::UpdateCapsule;
  rt.QueryCapsuleCapabilities = thunk::QueryCapsuleCapabilities;
  rt.QueryVariableInfo = thunk::QueryVariableInfo;
}

void* DxeCore::AllocatePool(EFI_MEMORY_TYPE type, size_t size) {
  // A limit of 0 means no limit. The sum counts requested bytes, without the heap's overhead: with
  // a limit of 1000 and 900 in use, 100 more bytes succeed and 101 fail.
  if (poolLimit_ != 0 && poolInUse_ + size > poolLimit_) return nullptr;
  // Pool is 8-byte aligned; a zero-size request still yields a unique block.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  // Fresh blocks get a fixed fill in this mode, so a driver that reads pool before writing it sees
  // the same bytes on each run. The fill covers size bytes, hence none of a zero-size block.
  if (keepFreed_) std::memset(p, kFreshPoolFill, size);
  pool_[p] = {type, size};
  poolInUse_ += size;
  return p;
}

bool DxeCore::FreePool(void* buffer) {
  // Only addresses that AllocatePool handed out are in the map, so null, a pointer into the middle
  // of a block and a second free are all refused without reaching std::free.
  auto it = pool_.find(buffer);
  if (it == pool_.end()) return false;
  poolInUse_ -= it->second.size;
  if (keepFreed_) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The contents are copied before std::free, as the block may not be read after it. The copy
    // keeps the memory type and the bytes as the driver left them.
    freed_.push_back({it->second.type, std::vector<uint8_t>(bytes, bytes + it->second.size)});
  }
  std::free(buffer);
  pool_.erase(it);
  return true;
}

EFI_STATUS DxeCore::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || !AllocatableType(memoryType) || type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  const size_t bytes = size_t(pages) * 4096;
  // A request for a fixed address never touches the heap; it is booked by AllocateAt in a separate
  // map, which FreePages consults first.
  if (type == AllocateAddress) return AllocateAt(*memory, pages, memoryType);
  // A request for 0 pages still takes one page, so it gets an address of its own, but it is booked
  // as 0 pages and must be freed with that count.
  void* p = std::aligned_alloc(4096, bytes == 0 ? 4096 : bytes);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  const auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
  // The heap takes no upper bound, so the block is allocated first and given back if its last byte
  // lies above the caller's ceiling. Two pages at 0x200000 end at 0x201FFF, so a ceiling of
  // 0x201FFF accepts them and 0x201FFE does not.
  if (type == AllocateMaxAddress && address + bytes - 1 > *memory) {
    std::free(p);
    return EFI_NOT_FOUND;
  }
  pages_[address] = {p, pages};
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::AllocateAt(EFI_PHYSICAL_ADDRESS address, UINTN pages, EFI_MEMORY_TYPE memoryType) {
  // Only the board's low memory sits at its own address in the host.
  const uint64_t bytes = uint64_t(pages) * 4096;
  EFI_STATUS status = EFI_SUCCESS;
  // The page count is bounded before the range is tested: up to 2^40 pages the byte count stays
  // within 2^52 and cannot have wrapped. The tests run left to right, so Contains sees only a
  // usable, page-aligned range.
  if (pages == 0 || (address & 0xFFF) != 0 || pages > (1ull << 52) / 4096 || !LowMemory::Available() ||
      !LowMemory::Contains(address, bytes)) {
    status = EFI_NOT_FOUND;
  } else {
    for (const auto& [base, held] : fixedPages_) {
      // Two ranges overlap when each starts before the other ends. With 2 pages held at 0x20000, a
      // page at 0x21000 is refused, while one at 0x22000 only touches the end and is accepted.
      if (base < address + bytes && address < base + uint64_t(held.pages) * 4096) status = EFI_NOT_FOUND;
    }
  }
  if (!EFI_ERROR(status)) fixedPages_[address] = {pages, memoryType};
  if (!LowMemory::Available()) {
    recorder_.Log(
        "  the host refused to map the board's low memory at its own addresses (is vm.mmap_min_addr above "
        "0x10000?)");
  }
  // Refusals are logged as well as grants, so a driver that insists on an address leaves a trace
  // either way.
  recorder_.Logf("  AllocatePages at 0x%llX, %llu pages, memory type %u: %s", static_cast<unsigned long long>(address),
                 static_cast<unsigned long long>(pages), unsigned(memoryType), StatusText(status).c_str());
  return status;
}

EFI_STATUS DxeCore::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  // A range must be freed whole, from its first page and with the count it was allocated with. A
  // part of it, or a wrong count, gives EFI_NOT_FOUND and leaves the booking as it was.
  if (auto fixed = fixedPages_.find(memory); fixed != fixedPages_.end()) {
    if (fixed->second.pages != pages) return EFI_NOT_FOUND;
    fixedPages_.erase(fixed);
    return EFI_SUCCESS;
  }
  auto it = pages_.find(memory);
  if (it == pages_.end() || it->second.second != pages) return EFI_NOT_FOUND;
  std::free(it->second.first);
  pages_.erase(it);
  return EFI_SUCCESS;
}

// Adds, replaces or, with a null table, removes the entry for a GUID, so a GUID appears at most
// once. Removing one that is not there gives EFI_NOT_FOUND.
EFI_STATUS DxeCore::InstallConfigurationTable(const EFI_GUID* guid, void* table) {
  for (size_t i = 0; i < configurationTable_.size(); ++i) {
    if (SameGuid(configurationTable_[i].VendorGuid, *guid)) {
      if (table == nullptr) {
        configurationTable_.erase(configurationTable_.begin() + long(i));
      } else {
        configurationTable_[i].VendorTable = table;
      }
      // The system table points straight into the vector, and an insertion may move its storage.
      // Each path that changes the vector must therefore publish the count and the pointer again.
      systemTable_.NumberOfTableEntries = configurationTable_.size();
      systemTable_.ConfigurationTable = configurationTable_.data();
      return EFI_SUCCESS;
    }
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  configurationTable_.push_back({*guid, table});
  systemTable_.NumberOfTableEntries = configurationTable_.size();
  systemTable_.ConfigurationTable = configurationTable_.data();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::Connect(EFI_HANDLE controller) {
  bool started = false;
  // The handler stands left of the ||, so each one is called even after an earlier one has started
  // something; the other way round, the first success would skip the rest.
  for (const ConnectHandler& handler : connectHandlers_) started = handler(controller) || started;
  const EFI_STATUS status = started ? EFI_SUCCESS : EFI_NOT_FOUND;
  recorder_.Logf("  ConnectController(handle #%llu): %s", static_cast<unsigned long long>(handles_.IdOf(controller)),
                 StatusText(status).c_str());
  return status;
}

// The log line is written before the halt, so the reason stands in the record even if Halt does
// not return.
void DxeCore::TplAssertion(const std::string& what) {
  recorder_.Logf("  ASSERT: %s", what.c_str());
  board_.Halt("TPL misuse: " + what);
}

EFI_TPL DxeCore::RaiseTpl(EFI_TPL tpl) {
  const EFI_TPL old = tpl_;
  // Raising to the current level is allowed and changes nothing; only a lower level or one above
  // TPL_HIGH_LEVEL is misuse. At TPL 16, for example, RaiseTPL(8) is reported as not a raise.
  if (tpl < old || tpl > TPL_HIGH_LEVEL) {
    TplAssertion("RaiseTPL(" + std::to_string(tpl) + ") at TPL " + std::to_string(old) +
                 (tpl > TPL_HIGH_LEVEL ? ": above TPL_HIGH_LEVEL" : ": not a raise"));
  }
  // At TPL_HIGH_LEVEL no interrupt gets through: the core clears the flag.
  if (tpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) board_.Processor().SetInterruptFlag(false);
  tpl_ = tpl;
  return old;
}

// Lowers the priority and runs what had to wait for it. The order matters: interrupts are let
// through, due timers queue their notifications, the queue is worked off down to the new level,
// and only then are held-back interrupts delivered.
void DxeCore::RestoreTpl(EFI_TPL tpl) {
  const EFI_TPL from = tpl_;
  if (tpl > from) {
    TplAssertion("RestoreTPL(" + std::to_string(tpl) + ") at TPL " + std::to_string(from) + ": not a restore");
  }
  // Only a step down from TPL_HIGH_LEVEL reopens interrupts, and only once the CPU protocol is
  // installed; before that, a restore leaves the flag as it is.
  const bool opening = from >= TPL_HIGH_LEVEL && tpl < TPL_HIGH_LEVEL && board_.CpuArchitecture().Installed();
  // Notifications run below TPL_HIGH_LEVEL, with interrupts let through.
  if (opening) board_.Processor().SetInterruptFlag(true);
  // Timers are brought up to date before the queue runs, so a timer that came due at the high
  // level is notified by this very restore and not by a later one.
  if (tpl < TPL_HIGH_LEVEL) events_->CatchUpTimers();
  RunNotifiesAbove(tpl);
  // What the controllers raised while the flag was clear comes in now.
  if (opening) board_.DeliverInterrupts();
}

void DxeCore::ArchProtocolInstalled(const EFI_GUID& guid, void* interface) {
  // Only the first timer protocol with an interface is taken; later arrivals of the same GUID are
  // ignored, so the tick function is registered once. The watchdog below follows the same rule.
  if (SameGuid(guid, EFI_TIMER_ARCH_PROTOCOL_GUID) && timerArch_ == nullptr && interface != nullptr) {
    // As a real core does on the protocol's arrival: register the tick function and
    // ask how long a tick is. From here on the timers run on the ticks alone.
    auto* timer = static_cast<EFI_TIMER_ARCH_PROTOCOL*>(interface);
    timerArch_ = timer;
    const EFI_STATUS registered = timer->RegisterHandler(timer, TimerTick);
    UINT64 period = 0;
    const EFI_STATUS asked = timer->GetTimerPeriod(timer, &period);
    recorder_.Logf("  core: tick function registered with the timer protocol (%s), period %llu x 100 ns (%s)",
                   StatusText(registered).c_str(), static_cast<unsigned long long>(period), StatusText(asked).c_str());
    // The protocol counts in units of 100 ns and the events in nanoseconds: a period of 100000
    // becomes 10,000,000 ns, or 10 ms. If the period could not be read, 0 is passed.
    events_->StartTicking(EFI_ERROR(asked) ? 0 : period * 100);
  } else if (SameGuid(guid, EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID) && watchdogArch_ == nullptr &&
             interface != nullptr) {
    watchdogArch_ = interface;
  }
}

// A static function, because the timer protocol takes a plain function pointer; it finds its core
// through the active board. A product that would overflow becomes the largest value instead of
// wrapping to a short time.
void EFIAPI DxeCore::TimerTick(UINT64 elapsed) {
  Board::Active().Core().Events().Tick(elapsed > UINT64(-1) / 100 ? UINT64(-1) : elapsed * 100);
}

// Runs what is pending above the current level and leaves the level unchanged, for callers that
// have queued work without raising the priority.
void DxeCore::DispatchPending() { RunNotifiesAbove(tpl_); }

void DxeCore::RunNotifiesAbove(EFI_TPL tpl) {
  // Whether the loop ends or a notification ends the boot (BootEnded thrown through
  // it), the TPL lands where the caller asked; each notification has left its queue
  // before it runs, so none runs twice.
  struct Landing {
    EFI_TPL& current;
    EFI_TPL target;
    ~Landing() { current = target; }
  } landing{tpl_, tpl};
  // The highest level is asked for again after each notification, so one that queues more urgent
  // work is followed by that work. Going from TPL 31 to 4 with notifications pending at 8 and 16,
  // the one at 16 runs first, then the one at 8, and the level ends at 4.
  for (EFI_TPL level; (level = events_->HighestPending()) > tpl;) {
    tpl_ = level;
    events_->RunOneNotify(level);
    // A notification may raise the level while it runs but must restore it before it returns. This
    // is checked after each one, so the report comes right after the culprit and names both
    // levels.
    if (tpl_ != level) {
      TplAssertion("a notification at TPL " + std::to_string(level) + " returned at TPL " + std::to_string(tpl_));
    }
  }
}

}  // namespace sim
