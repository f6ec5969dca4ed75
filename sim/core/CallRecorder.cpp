#include "CallRecorder.h"

#include <DriverSupportLib/DxeServicesTable.h>
#include <Protocol/AcpiSupport.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/BlockIo.h>
#include <Protocol/BootScriptSave.h>
#include <Protocol/CpuArch.h>
#include <Protocol/EmbeddedImage.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/ProcessorTableSource.h>
#include <Protocol/S3SaveState.h>
#include <Protocol/SmmControl2.h>
#include <Protocol/SocketTransport.h>
#include <Protocol/StatusCode.h>
#include <Protocol/Tcp4.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "Guid.h"
#include "StatusText.h"
#include "VariableStore.h"

namespace sim {

namespace {

// Table functions get no context argument, so this is how a wrapper finds the recorder. It is set
// by the constructor and again by BootBegun, so the recorder whose board booted last is the active
// one.
CallRecorder* gRecorder = nullptr;

// --- Wrappers ------------------------------------------------------------------------
//
// One wrapper per table slot: it counts the call, fails it when planned, and
// otherwise calls the function the slot held before (the same for every table of
// that kind, so one is kept per slot).

template <typename Table, size_t Offset, typename F>
struct Slot;

// Matches a non-variadic EFIAPI function pointer. Offset is part of the type, so two members with
// the same signature still get their own wrapper, original and name.
template <typename Table, size_t Offset, typename R, typename... A>
struct Slot<Table, Offset, R(EFIAPI*)(A...)> {
  using Function = R(EFIAPI*)(A...);
  // Static, so it outlives a boot and even the recorder: interfaces patched in place keep working
  // through it afterwards. Patch sets it before the wrapper goes into a table, so Call does not
  // meet it null.
  static inline Function original = nullptr;
  static inline const char* name = "?";

  static R EFIAPI Call(A... args) {
    if (CallRecorder* r = CallRecorder::Active()) {
      EFI_STATUS status;
      if (r->Enter(name, &status)) {
        // A function that does not return EFI_STATUS cannot report the planned failure, so the
        // original below still runs; RaiseTPL, for instance, has to give its caller the old TPL.
        if constexpr (std::is_same_v<R, EFI_STATUS>) return status;
      }
    }
    return original(args...);
  }
};

// What a slot needs to be patched: where it is, its wrapper, and where the
// function it held is kept.
struct SlotPatch {
  size_t offset;
  uintptr_t wrapper;
  uintptr_t* original;
  // Refers to the slot type's static name, which Patch fills from label when it installs the
  // wrapper.
  const char*& name;
  const char* label;
};

// The wrapper is passed separately from S, so a hand-written function can go into the slot while S
// still fixes the signature it must have and the place where the original is kept.
template <typename S>
SlotPatch PatchOf(size_t offset, typename S::Function wrapper, const char* label) {
  return {offset, std::bit_cast<uintptr_t>(wrapper), reinterpret_cast<uintptr_t*>(&S::original), S::name, label};
}

// decltype of a plain member access gives the member's declared type without a reference, which is
// what the Slot specialization matches.
#define SWEEP_SLOT_TYPE(Type, member) Slot<Type, offsetof(Type, member), decltype(std::declval<Type&>().member)>
#define SWEEP_SLOT(Type, member, label) \
  PatchOf<SWEEP_SLOT_TYPE(Type, member)>(offsetof(Type, member), &SWEEP_SLOT_TYPE(Type, member)::Call, label)
// A slot whose wrapper is written out below (it follows what the call hands over).
#define SWEEP_OWN_SLOT(Type, member, label, wrapper) \
  PatchOf<SWEEP_SLOT_TYPE(Type, member)>(offsetof(Type, member), wrapper, label)
#define SWEEP_ORIGINAL(Type, member) SWEEP_SLOT_TYPE(Type, member)::original

// Puts the wrapper into the slot, keeping what it held. A slot that already holds
// its wrapper stays; one whose function differs from the kept one is left alone.
bool Patch(void* table, const SlotPatch& p) {
  auto* slot = reinterpret_cast<uintptr_t*>(static_cast<uint8_t*>(table) + p.offset);
  uintptr_t current;
  std::memcpy(&current, slot, sizeof current);
  // The wrapper test must come before the store: keeping the wrapper as its own original would
  // make Call recurse without end. A null slot stays null, so a caller that checks for a missing
  // function still sees it missing.
  if (current == p.wrapper || current == 0) return true;
  // One original is kept per slot type, not per table. A second interface with another function
  // there cannot share it, and wrapping it would send its calls to the first one's function.
  if (*p.original != 0 && *p.original != current) return false;
  *p.original = current;
  p.name = p.label;
  std::memcpy(slot, &p.wrapper, sizeof p.wrapper);
  return true;
}

// --- Boot services that hand something over ---------------------------------------------

using BS = EFI_BOOT_SERVICES;
using RT = EFI_RUNTIME_SERVICES;

// Asks the recorder whether this call is the planned one; the GUID's name becomes the detail shown
// in the log. status is written when the result is true and not otherwise, so callers may read it
// only then.
bool Fails(const char* service, EFI_STATUS* status, const EFI_GUID* guid = nullptr) {
  CallRecorder* r = CallRecorder::Active();
  return r != nullptr && r->Enter(service, status, guid != nullptr ? GuidName(*guid) : std::string());
}

std::string VariableName(const CHAR16* name) { return name != nullptr ? FromUtf16(NameOf(name)) : "(null)"; }

// Sets the scheme for the boot service wrappers below: ask Fails first, call the kept original,
// and report to the recorder on success alone, when the output parameter holds a value. Here the
// new block is also filled with a known byte, so that bytes the driver never sets can be
// recognised in a later variable write.
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  EFI_STATUS status;
  if (Fails("AllocatePool", &status)) return status;
  status = SWEEP_ORIGINAL(BS, AllocatePool)(type, size, buffer);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) CallRecorder::Active()->PoolGiven(*buffer, true);
  return status;
}

EFI_STATUS EFIAPI FreePool(void* buffer) {
  EFI_STATUS status;
  if (Fails("FreePool", &status)) return status;
  status = SWEEP_ORIGINAL(BS, FreePool)(buffer);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) CallRecorder::Active()->PoolFreed(buffer);
  return status;
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory) {
  EFI_STATUS status;
  if (Fails("AllocatePages", &status)) return status;
  status = SWEEP_ORIGINAL(BS, AllocatePages)(type, memoryType, pages, memory);
  // The address is read after the call, because the service writes the chosen one there; what the
  // caller put in may be just an upper limit or nothing at all.
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) CallRecorder::Active()->PagesGiven(*memory, pages);
  return status;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  EFI_STATUS status;
  if (Fails("FreePages", &status)) return status;
  status = SWEEP_ORIGINAL(BS, FreePages)(memory, pages);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) CallRecorder::Active()->PagesFreed(memory);
  return status;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, void* context,
                              EFI_EVENT* event) {
  EFI_STATUS status;
  if (Fails("CreateEvent", &status)) return status;
  status = SWEEP_ORIGINAL(BS, CreateEvent)(type, notifyTpl, notify, context, event);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) CallRecorder::Active()->EventCreated(*event);
  return status;
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void* context,
                                const EFI_GUID* group, EFI_EVENT* event) {
  EFI_STATUS status;
  if (Fails("CreateEventEx", &status)) return status;
  status = SWEEP_ORIGINAL(BS, CreateEventEx)(type, notifyTpl, notify, context, group, event);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) CallRecorder::Active()->EventCreated(*event);
  return status;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  EFI_STATUS status;
  if (Fails("CloseEvent", &status)) return status;
  status = SWEEP_ORIGINAL(BS, CloseEvent)(event);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) CallRecorder::Active()->EventClosed(event);
  return status;
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                           void* interface) {
  EFI_STATUS status;
  if (Fails("InstallProtocolInterface", &status, protocol)) return status;
  status = SWEEP_ORIGINAL(BS, InstallProtocolInterface)(handle, protocol, type, interface);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) {
    // A caller may pass a null handle and get a new one, so *handle is read after the call.
    CallRecorder::Active()->ProtocolInstalled(*handle, protocol, interface);
  }
  return status;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface) {
  EFI_STATUS status;
  if (Fails("UninstallProtocolInterface", &status, protocol)) return status;
  status = SWEEP_ORIGINAL(BS, UninstallProtocolInterface)(handle, protocol, interface);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr)
    CallRecorder::Active()->ProtocolRemoved(handle, protocol);
  return status;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  EFI_STATUS status;
  if (Fails("HandleProtocol", &status, protocol)) return status;
  status = SWEEP_ORIGINAL(BS, HandleProtocol)(handle, protocol, interface);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) {
    CallRecorder::Active()->InterfaceGiven(protocol, *interface);
  }
  return status;
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface, EFI_HANDLE agent,
                               EFI_HANDLE controller, UINT32 attributes) {
  EFI_STATUS status;
  if (Fails("OpenProtocol", &status, protocol)) return status;
  status = SWEEP_ORIGINAL(BS, OpenProtocol)(handle, protocol, interface, agent, controller, attributes);
  // With a test-only open the caller may pass no place for the interface, so there may be nothing
  // to read.
  if (!EFI_ERROR(status) && interface != nullptr && CallRecorder::Active() != nullptr) {
    CallRecorder::Active()->InterfaceGiven(protocol, *interface);
  }
  return status;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  EFI_STATUS status;
  if (Fails("LocateProtocol", &status, protocol)) return status;
  status = SWEEP_ORIGINAL(BS, LocateProtocol)(protocol, registration, interface);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) {
    CallRecorder::Active()->InterfaceGiven(protocol, *interface);
  }
  return status;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void* searchKey,
                                     UINTN* noHandles, EFI_HANDLE** buffer) {
  EFI_STATUS status;
  if (Fails("LocateHandleBuffer", &status, protocol)) return status;
  status = SWEEP_ORIGINAL(BS, LocateHandleBuffer)(searchType, protocol, searchKey, noHandles, buffer);
  // The buffer is the caller's pool to free.
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) CallRecorder::Active()->PoolGiven(*buffer, false);
  return status;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count) {
  EFI_STATUS status;
  if (Fails("ProtocolsPerHandle", &status)) return status;
  status = SWEEP_ORIGINAL(BS, ProtocolsPerHandle)(handle, buffer, count);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) CallRecorder::Active()->PoolGiven(*buffer, false);
  return status;
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration) {
  EFI_STATUS status;
  if (Fails("RegisterProtocolNotify", &status, protocol)) return status;
  status = SWEEP_ORIGINAL(BS, RegisterProtocolNotify)(protocol, event, registration);
  // From here on the event counts as a watch, which HeldNow takes out of the plain events.
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) CallRecorder::Active()->EventWatches(event);
  return status;
}

using ProtocolPair = std::pair<const EFI_GUID*, void*>;

// Reads GUID and interface in turn until the null GUID that must end the list; without it the loop
// would run past the arguments. The Microsoft form of va_list is needed because EFIAPI functions
// take their arguments by that calling convention, whatever the host's own is.
std::vector<ProtocolPair> TakePairs(__builtin_ms_va_list& args) {
  std::vector<ProtocolPair> pairs;
  for (;;) {
    auto* guid = __builtin_va_arg(args, const EFI_GUID*);
    if (guid == nullptr) return pairs;
    pairs.push_back({guid, __builtin_va_arg(args, void*)});
  }
}

// Calls a variadic service with the pairs, up to the six any driver here passes.
template <typename H, typename F>
EFI_STATUS WithPairs(F function, H handle, const std::vector<ProtocolPair>& p) {
  // A typed null pointer, so the terminator goes through the variadic call at full pointer width;
  // a bare 0 would be passed as an int.
  const EFI_GUID* end = nullptr;
  switch (p.size()) {
    case 1: return function(handle, p[0].first, p[0].second, end);
    case 2: return function(handle, p[0].first, p[0].second, p[1].first, p[1].second, end);
    case 3: return function(handle, p[0].first, p[0].second, p[1].first, p[1].second, p[2].first, p[2].second, end);
    case 4:
      return function(handle, p[0].first, p[0].second, p[1].first, p[1].second, p[2].first, p[2].second, p[3].first,
                      p[3].second, end);
    case 5:
      return function(handle, p[0].first, p[0].second, p[1].first, p[1].second, p[2].first, p[2].second, p[3].first,
                      p[3].second, p[4].first, p[4].second, end);
    case 6:
      return function(handle, p[0].first, p[0].second, p[1].first, p[1].second, p[2].first, p[2].second, p[3].first,
                      p[3].second, p[4].first, p[4].second, p[5].first, p[5].second, end);
    // Serves the empty list, which is just the terminator. More than six pairs would land here too
    // and all be lost, so callers reject that size first.
    default: return function(handle, end);
  }
}

// Kept apart from the slot template: a variadic slot has no fixed signature.
uintptr_t gInstallMultiple = 0;
// Both are set by BootBegun from the core's own table, and cast back to the variadic types below
// when called.
uintptr_t gUninstallMultiple = 0;
using MultipleInstall = EFI_STATUS(EFIAPI*)(EFI_HANDLE*, ...);
using MultipleUninstall = EFI_STATUS(EFIAPI*)(EFI_HANDLE, ...);

// Collects the arguments before asking Fails, then repeats the call with the same pairs. More than
// six pairs get EFI_INVALID_PARAMETER without reaching the core. On success each pair is recorded
// as if installed alone, under the handle the service may just have created.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  const std::vector<ProtocolPair> pairs = TakePairs(args);
  __builtin_ms_va_end(args);
  EFI_STATUS status;
  if (Fails("InstallMultipleProtocolInterfaces", &status)) return status;
  if (pairs.size() > 6) return EFI_INVALID_PARAMETER;
  status = WithPairs(std::bit_cast<MultipleInstall>(gInstallMultiple), handle, pairs);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) {
    for (const ProtocolPair& p : pairs) CallRecorder::Active()->ProtocolInstalled(*handle, p.first, p.second);
  }
  return status;
}

// Works like the install wrapper, but each pair of a successful call leaves the record. After a
// failure the record keeps them all.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  const std::vector<ProtocolPair> pairs = TakePairs(args);
  __builtin_ms_va_end(args);
  EFI_STATUS status;
  if (Fails("UninstallMultipleProtocolInterfaces", &status)) return status;
  if (pairs.size() > 6) return EFI_INVALID_PARAMETER;
  status = WithPairs(std::bit_cast<MultipleUninstall>(gUninstallMultiple), handle, pairs);
  if (!EFI_ERROR(status) && CallRecorder::Active() != nullptr) {
    for (const ProtocolPair& p : pairs) CallRecorder::Active()->ProtocolRemoved(handle, p.first);
  }
  return status;
}

// --- Runtime services that read and write variables ----------------------------------

EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                              void* data) {
  CallRecorder* r = CallRecorder::Active();
  EFI_STATUS status;
  // Just a planned failure is remembered as a failed read; errors from the real service are passed
  // on unrecorded.
  if (r != nullptr && r->Enter("GetVariable", &status, VariableName(name))) {
    r->VariableRead(name, guid, status);
    return status;
  }
  status = SWEEP_ORIGINAL(RT, GetVariable)(name, guid, attributes, dataSize, data);
  // A call that merely asks for the size passes no data, so it does not cancel an earlier failed
  // read.
  if (status == EFI_SUCCESS && data != nullptr && r != nullptr) r->VariableRead(name, guid, status);
  return status;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                              const void* data) {
  CallRecorder* r = CallRecorder::Active();
  // Runs before the original, because it compares the new bytes with the stored variable, which
  // the write would replace. It also runs for a write that is then made to fail: the attempt is
  // what counts.
  if (r != nullptr) r->VariableWritten(name, guid, dataSize, data);
  EFI_STATUS status;
  if (r != nullptr && r->Enter("SetVariable", &status, VariableName(name))) return status;
  return SWEEP_ORIGINAL(RT, SetVariable)(name, guid, attributes, dataSize, data);
}

// --- The tables ---------------------------------------------------------------------------

const std::vector<SlotPatch>& BootServicePatches() {
  // Built once, as offsets, wrappers and labels do not change between boots. The two services for
  // multiple protocols are absent, since a variadic function does not fit Slot; BootBegun puts
  // their wrappers in by hand. A plan must name a service exactly by its label.
  static const std::vector<SlotPatch> patches = {
      SWEEP_SLOT(BS, RaiseTPL, "RaiseTPL"),
      SWEEP_SLOT(BS, RestoreTPL, "RestoreTPL"),
      SWEEP_OWN_SLOT(BS, AllocatePages, "AllocatePages", AllocatePages),
      SWEEP_OWN_SLOT(BS, FreePages, "FreePages", FreePages),
      SWEEP_SLOT(BS, GetMemoryMap, "GetMemoryMap"),
      SWEEP_OWN_SLOT(BS, AllocatePool, "AllocatePool", AllocatePool),
      SWEEP_OWN_SLOT(BS, FreePool, "FreePool", FreePool),
      SWEEP_OWN_SLOT(BS, CreateEvent, "CreateEvent", CreateEvent),
      SWEEP_SLOT(BS, SetTimer, "SetTimer"),
      SWEEP_SLOT(BS, WaitForEvent, "WaitForEvent"),
      SWEEP_SLOT(BS, SignalEvent, "SignalEvent"),
      SWEEP_OWN_SLOT(BS, CloseEvent, "CloseEvent", CloseEvent),
      SWEEP_SLOT(BS, CheckEvent, "CheckEvent"),
      SWEEP_OWN_SLOT(BS, InstallProtocolInterface, "InstallProtocolInterface", InstallProtocolInterface),
      SWEEP_SLOT(BS, ReinstallProtocolInterface, "ReinstallProtocolInterface"),
      SWEEP_OWN_SLOT(BS, UninstallProtocolInterface, "UninstallProtocolInterface", UninstallProtocolInterface),
      SWEEP_OWN_SLOT(BS, HandleProtocol, "HandleProtocol", HandleProtocol),
      SWEEP_OWN_SLOT(BS, RegisterProtocolNotify, "RegisterProtocolNotify", RegisterProtocolNotify),
      SWEEP_SLOT(BS, LocateHandle, "LocateHandle"),
      SWEEP_SLOT(BS, LocateDevicePath, "LocateDevicePath"),
      SWEEP_SLOT(BS, InstallConfigurationTable, "InstallConfigurationTable"),
      SWEEP_SLOT(BS, LoadImage, "LoadImage"),
      SWEEP_SLOT(BS, StartImage, "StartImage"),
      SWEEP_SLOT(BS, Exit, "Exit"),
      SWEEP_SLOT(BS, UnloadImage, "UnloadImage"),
      SWEEP_SLOT(BS, ExitBootServices, "ExitBootServices"),
      SWEEP_SLOT(BS, GetNextMonotonicCount, "GetNextMonotonicCount"),
      SWEEP_SLOT(BS, Stall, "Stall"),
      SWEEP_SLOT(BS, SetWatchdogTimer, "SetWatchdogTimer"),
      SWEEP_SLOT(BS, ConnectController, "ConnectController"),
      SWEEP_SLOT(BS, DisconnectController, "DisconnectController"),
      SWEEP_OWN_SLOT(BS, OpenProtocol, "OpenProtocol", OpenProtocol),
      SWEEP_SLOT(BS, CloseProtocol, "CloseProtocol"),
      SWEEP_SLOT(BS, OpenProtocolInformation, "OpenProtocolInformation"),
      SWEEP_OWN_SLOT(BS, ProtocolsPerHandle, "ProtocolsPerHandle", ProtocolsPerHandle),
      SWEEP_OWN_SLOT(BS, LocateHandleBuffer, "LocateHandleBuffer", LocateHandleBuffer),
      SWEEP_OWN_SLOT(BS, LocateProtocol, "LocateProtocol", LocateProtocol),
      SWEEP_SLOT(BS, CalculateCrc32, "CalculateCrc32"),
      SWEEP_SLOT(BS, CopyMem, "CopyMem"),
      SWEEP_SLOT(BS, SetMem, "SetMem"),
      SWEEP_OWN_SLOT(BS, CreateEventEx, "CreateEventEx", CreateEventEx),
  };
  return patches;
}

const std::vector<SlotPatch>& RuntimeServicePatches() {
  static const std::vector<SlotPatch> patches = {
      SWEEP_SLOT(RT, GetTime, "GetTime"),
      SWEEP_SLOT(RT, SetTime, "SetTime"),
      SWEEP_SLOT(RT, GetWakeupTime, "GetWakeupTime"),
      SWEEP_SLOT(RT, SetWakeupTime, "SetWakeupTime"),
      SWEEP_SLOT(RT, SetVirtualAddressMap, "SetVirtualAddressMap"),
      SWEEP_SLOT(RT, ConvertPointer, "ConvertPointer"),
      SWEEP_OWN_SLOT(RT, GetVariable, "GetVariable", GetVariable),
      SWEEP_SLOT(RT, GetNextVariableName, "GetNextVariableName"),
      SWEEP_OWN_SLOT(RT, SetVariable, "SetVariable", SetVariable),
      SWEEP_SLOT(RT, GetNextHighMonotonicCount, "GetNextHighMonotonicCount"),
      SWEEP_SLOT(RT, ResetSystem, "ResetSystem"),
      SWEEP_SLOT(RT, UpdateCapsule, "UpdateCapsule"),
      SWEEP_SLOT(RT, QueryCapsuleCapabilities, "QueryCapsuleCapabilities"),
      SWEEP_SLOT(RT, QueryVariableInfo, "QueryVariableInfo"),
  };
  return patches;
}

using DS = DXE_SERVICES;
const std::vector<SlotPatch>& DxeServicePatches() {
  // Unlike the boot and runtime services, these wrappers go into the core's own table, not a copy.
  // If a table is patched a second time, the slots that hold their wrapper stay as they are.
  static const std::vector<SlotPatch> patches = {
      SWEEP_SLOT(DS, AddMemorySpace, "AddMemorySpace"),
      SWEEP_SLOT(DS, AllocateMemorySpace, "AllocateMemorySpace"),
      SWEEP_SLOT(DS, FreeMemorySpace, "FreeMemorySpace"),
      SWEEP_SLOT(DS, RemoveMemorySpace, "RemoveMemorySpace"),
      SWEEP_SLOT(DS, GetMemorySpaceDescriptor, "GetMemorySpaceDescriptor"),
      SWEEP_SLOT(DS, SetMemorySpaceAttributes, "SetMemorySpaceAttributes"),
      SWEEP_SLOT(DS, GetMemorySpaceMap, "GetMemorySpaceMap"),
      SWEEP_SLOT(DS, AddIoSpace, "AddIoSpace"),
      SWEEP_SLOT(DS, AllocateIoSpace, "AllocateIoSpace"),
      SWEEP_SLOT(DS, FreeIoSpace, "FreeIoSpace"),
      SWEEP_SLOT(DS, RemoveIoSpace, "RemoveIoSpace"),
      SWEEP_SLOT(DS, GetIoSpaceDescriptor, "GetIoSpaceDescriptor"),
      SWEEP_SLOT(DS, GetIoSpaceMap, "GetIoSpaceMap"),
      SWEEP_SLOT(DS, Dispatch, "Dispatch"),
      SWEEP_SLOT(DS, Schedule, "Schedule"),
      SWEEP_SLOT(DS, Trust, "Trust"),
      SWEEP_SLOT(DS, ProcessFirmwareVolume, "ProcessFirmwareVolume"),
      SWEEP_SLOT(DS, SetMemorySpaceCapabilities, "SetMemorySpaceCapabilities"),
  };
  return patches;
}

const std::vector<SlotPatch>& ConsoleInPatches() {
  using P = EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
  static const std::vector<SlotPatch> patches = {
      SWEEP_SLOT(P, Reset, "ConIn.Reset"),
      SWEEP_SLOT(P, ReadKeyStroke, "ConIn.ReadKeyStroke"),
  };
  return patches;
}

// The stand-ins' protocols whose functions the images call.
struct StandInProtocol {
  const EFI_GUID* guid;
  std::vector<SlotPatch> slots;
};

const std::vector<StandInProtocol>& StandInProtocols() {
  using AcpiS = EFI_ACPI_SUPPORT_PROTOCOL;
  using AcpiT = EFI_ACPI_TABLE_PROTOCOL;
  using Script = EFI_BOOT_SCRIPT_SAVE_PROTOCOL;
  using Save = EFI_S3_SAVE_STATE_PROTOCOL;
  using Cpu = EFI_CPU_ARCH_PROTOCOL;
  using Emb = EMBEDDED_IMAGE_PROTOCOL;
  using Fv = EFI_FIRMWARE_VOLUME2_PROTOCOL;
  using PciIo = EFI_PCI_IO_PROTOCOL;
  using Rb = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;
  using Src = PROCESSOR_TABLE_SOURCE_PROTOCOL;
  using Sock = SOCKET_TRANSPORT_PROTOCOL;
  using Sc = EFI_STATUS_CODE_PROTOCOL;
  using Tcp = EFI_TCP4_PROTOCOL;
  using Smm = EFI_SMM_CONTROL2_PROTOCOL;
  using Blk = EFI_BLOCK_IO_PROTOCOL;
  // Maps a protocol to the functions that are counted in it. Interfaces of one protocol share a
  // slot's wrapper and original, so several instances can be patched side by side as long as they
  // use the same functions. The interface of a protocol not listed here is handed over untouched.
  static const std::vector<StandInProtocol> protocols = {
      {&EFI_ACPI_SUPPORT_PROTOCOL_GUID,
       {SWEEP_SLOT(AcpiS, GetAcpiTable, "AcpiSupport.GetAcpiTable"),
        SWEEP_SLOT(AcpiS, SetAcpiTable, "AcpiSupport.SetAcpiTable"),
        SWEEP_SLOT(AcpiS, PublishTables, "AcpiSupport.PublishTables")}},
      {&EFI_ACPI_TABLE_PROTOCOL_GUID,
       {SWEEP_SLOT(AcpiT, InstallAcpiTable, "AcpiTable.InstallAcpiTable"),
        SWEEP_SLOT(AcpiT, UninstallAcpiTable, "AcpiTable.UninstallAcpiTable")}},
      // Write and Insert are variadic: the stand-in counts Write itself.
      {&EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, {SWEEP_SLOT(Script, CloseTable, "BootScriptSave.CloseTable")}},
      {&EFI_S3_SAVE_STATE_PROTOCOL_GUID,
       {SWEEP_SLOT(Save, Label, "S3SaveState.Label"), SWEEP_SLOT(Save, Compare, "S3SaveState.Compare")}},
      {&EFI_CPU_ARCH_PROTOCOL_GUID,
       {SWEEP_SLOT(Cpu, FlushDataCache, "CpuArch.FlushDataCache"),
        SWEEP_SLOT(Cpu, EnableInterrupt, "CpuArch.EnableInterrupt"),
        SWEEP_SLOT(Cpu, DisableInterrupt, "CpuArch.DisableInterrupt"),
        SWEEP_SLOT(Cpu, GetInterruptState, "CpuArch.GetInterruptState"), SWEEP_SLOT(Cpu, Init, "CpuArch.Init"),
        SWEEP_SLOT(Cpu, RegisterInterruptHandler, "CpuArch.RegisterInterruptHandler"),
        SWEEP_SLOT(Cpu, GetTimerValue, "CpuArch.GetTimerValue"),
        SWEEP_SLOT(Cpu, SetMemoryAttributes, "CpuArch.SetMemoryAttributes")}},
      {&EMBEDDED_IMAGE_PROTOCOL_GUID, {SWEEP_SLOT(Emb, FindImage, "EmbeddedImage.FindImage")}},
      {&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
       {SWEEP_SLOT(Fv, GetVolumeAttributes, "FirmwareVolume2.GetVolumeAttributes"),
        SWEEP_SLOT(Fv, ReadFile, "FirmwareVolume2.ReadFile"),
        SWEEP_SLOT(Fv, ReadSection, "FirmwareVolume2.ReadSection"),
        SWEEP_SLOT(Fv, GetNextFile, "FirmwareVolume2.GetNextFile"),
        SWEEP_SLOT(Fv, GetInfo, "FirmwareVolume2.GetInfo")}},
      {&EFI_PCI_IO_PROTOCOL_GUID,
       {SWEEP_SLOT(PciIo, Pci.Read, "PciIo.Pci.Read"), SWEEP_SLOT(PciIo, Pci.Write, "PciIo.Pci.Write"),
        SWEEP_SLOT(PciIo, Mem.Read, "PciIo.Mem.Read"), SWEEP_SLOT(PciIo, Mem.Write, "PciIo.Mem.Write"),
        SWEEP_SLOT(PciIo, Io.Read, "PciIo.Io.Read"), SWEEP_SLOT(PciIo, Io.Write, "PciIo.Io.Write")}},
      {&EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID,
       {SWEEP_SLOT(Rb, Pci.Read, "PciRootBridgeIo.Pci.Read"), SWEEP_SLOT(Rb, Pci.Write, "PciRootBridgeIo.Pci.Write"),
        SWEEP_SLOT(Rb, Mem.Read, "PciRootBridgeIo.Mem.Read"), SWEEP_SLOT(Rb, Mem.Write, "PciRootBridgeIo.Mem.Write"),
        SWEEP_SLOT(Rb, Io.Read, "PciRootBridgeIo.Io.Read"), SWEEP_SLOT(Rb, Io.Write, "PciRootBridgeIo.Io.Write"),
        SWEEP_SLOT(Rb, PollMem, "PciRootBridgeIo.PollMem"), SWEEP_SLOT(Rb, PollIo, "PciRootBridgeIo.PollIo")}},
      {&PROCESSOR_TABLE_SOURCE_PROTOCOL_GUID, {SWEEP_SLOT(Src, GetTable, "ProcessorTableSource.GetTable")}},
      {&SOCKET_TRANSPORT_PROTOCOL_GUID,
       {SWEEP_SLOT(Sock, CreateContext, "SocketTransport.CreateContext"),
        SWEEP_SLOT(Sock, DestroyContext, "SocketTransport.DestroyContext"),
        SWEEP_SLOT(Sock, CreateSocket, "SocketTransport.CreateSocket"),
        SWEEP_SLOT(Sock, DestroySocket, "SocketTransport.DestroySocket"),
        SWEEP_SLOT(Sock, SetRemote, "SocketTransport.SetRemote"), SWEEP_SLOT(Sock, Connect, "SocketTransport.Connect"),
        SWEEP_SLOT(Sock, Disconnect, "SocketTransport.Disconnect"), SWEEP_SLOT(Sock, Poll, "SocketTransport.Poll"),
        SWEEP_SLOT(Sock, Send, "SocketTransport.Send"), SWEEP_SLOT(Sock, Receive, "SocketTransport.Receive")}},
      {&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, {SWEEP_SLOT(Sc, ReportStatusCode, "StatusCode.ReportStatusCode")}},
      {&EFI_SMM_CONTROL2_PROTOCOL_GUID,
       {SWEEP_SLOT(Smm, Trigger, "SmmControl2.Trigger"), SWEEP_SLOT(Smm, Clear, "SmmControl2.Clear")}},
      {&EFI_BLOCK_IO_PROTOCOL_GUID,
       {SWEEP_SLOT(Blk, Reset, "BlockIo.Reset"), SWEEP_SLOT(Blk, ReadBlocks, "BlockIo.ReadBlocks"),
        SWEEP_SLOT(Blk, WriteBlocks, "BlockIo.WriteBlocks"), SWEEP_SLOT(Blk, FlushBlocks, "BlockIo.FlushBlocks")}},
      {&EFI_TCP4_PROTOCOL_GUID,
       {SWEEP_SLOT(Tcp, GetModeData, "Tcp4.GetModeData"), SWEEP_SLOT(Tcp, Configure, "Tcp4.Configure"),
        SWEEP_SLOT(Tcp, Connect, "Tcp4.Connect"), SWEEP_SLOT(Tcp, Transmit, "Tcp4.Transmit"),
        SWEEP_SLOT(Tcp, Receive, "Tcp4.Receive"), SWEEP_SLOT(Tcp, Close, "Tcp4.Close"),
        SWEEP_SLOT(Tcp, Cancel, "Tcp4.Cancel"), SWEEP_SLOT(Tcp, Poll, "Tcp4.Poll")}},
  };
  return protocols;
}

template <typename Table>
void PatchAll(Table* table, const std::vector<SlotPatch>& patches) {
  // The result of Patch is dropped: a slot it refuses keeps its function, and calls through it are
  // simply not counted.
  for (const SlotPatch& p : patches) Patch(table, p);
}

// Joins name and GUID, since a variable is identified by both: the same name under two GUIDs gives
// two keys. A null part becomes (null), so a read with bad arguments can still be recorded.
std::string VariableKey(const CHAR16* name, const EFI_GUID* guid) {
  return (name != nullptr ? FromUtf16(NameOf(name)) : "(null)") + ":" + (guid != nullptr ? GuidText(*guid) : "(null)");
}

}  // namespace

// --- The statuses worth trying -----------------------------------------------------------

std::vector<EFI_STATUS> CallRecorder::FailureStatuses(const std::string& service) {
  // Keyed by the names passed to Enter, along with S3SaveState.Write and BootScriptSave.Write,
  // which no slot here covers. An empty list means there is no failure to try.
  static const std::map<std::string, std::vector<EFI_STATUS>> kStatuses = {
      {"AllocatePages", {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}},
      {"AllocatePool", {EFI_OUT_OF_RESOURCES}},
      {"GetMemoryMap", {EFI_INVALID_PARAMETER}},
      {"CreateEvent", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"CreateEventEx", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"SetTimer", {EFI_INVALID_PARAMETER}},
      {"WaitForEvent", {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}},
      {"CheckEvent", {EFI_INVALID_PARAMETER}},
      {"InstallProtocolInterface", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"ReinstallProtocolInterface", {EFI_NOT_FOUND, EFI_ACCESS_DENIED}},
      {"UninstallProtocolInterface", {EFI_NOT_FOUND, EFI_ACCESS_DENIED}},
      {"HandleProtocol", {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER}},
      {"RegisterProtocolNotify", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"LocateHandle", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {"LocateDevicePath", {EFI_NOT_FOUND}},
      {"InstallConfigurationTable", {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}},
      {"GetNextMonotonicCount", {EFI_DEVICE_ERROR}},
      {"SetWatchdogTimer", {EFI_UNSUPPORTED, EFI_DEVICE_ERROR}},
      {"ConnectController", {EFI_NOT_FOUND}},
      {"DisconnectController", {EFI_DEVICE_ERROR}},
      {"OpenProtocol", {EFI_UNSUPPORTED, EFI_ACCESS_DENIED, EFI_ALREADY_STARTED}},
      {"CloseProtocol", {EFI_NOT_FOUND}},
      {"OpenProtocolInformation", {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}},
      {"ProtocolsPerHandle", {EFI_OUT_OF_RESOURCES}},
      {"LocateHandleBuffer", {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}},
      {"LocateProtocol", {EFI_NOT_FOUND}},
      {"InstallMultipleProtocolInterfaces", {EFI_OUT_OF_RESOURCES, EFI_ALREADY_STARTED, EFI_INVALID_PARAMETER}},
      {"UninstallMultipleProtocolInterfaces", {EFI_INVALID_PARAMETER}},
      {"CalculateCrc32", {EFI_INVALID_PARAMETER}},
      {"GetTime", {EFI_DEVICE_ERROR, EFI_UNSUPPORTED}},
      {"SetTime", {EFI_DEVICE_ERROR}},
      {"GetVariable", {EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_SECURITY_VIOLATION}},
      {"GetNextVariableName", {EFI_DEVICE_ERROR}},
      {"SetVariable", {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED, EFI_SECURITY_VIOLATION}},
      {"QueryVariableInfo", {EFI_UNSUPPORTED}},
      {"AddMemorySpace", {EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED}},
      {"AllocateMemorySpace", {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}},
      {"GetMemorySpaceDescriptor", {EFI_NOT_FOUND}},
      {"SetMemorySpaceAttributes", {EFI_UNSUPPORTED, EFI_ACCESS_DENIED}},
      {"AddIoSpace", {EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED}},
      {"AllocateIoSpace", {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}},
      {"GetIoSpaceDescriptor", {EFI_NOT_FOUND}},
      {"AcpiTable.InstallAcpiTable", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"AcpiSupport.SetAcpiTable", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"AcpiSupport.GetAcpiTable", {EFI_NOT_FOUND}},
      {"S3SaveState.Write", {EFI_OUT_OF_RESOURCES, EFI_UNSUPPORTED}},
      {"BootScriptSave.Write", {EFI_OUT_OF_RESOURCES}},
      {"CpuArch.RegisterInterruptHandler", {EFI_ALREADY_STARTED, EFI_INVALID_PARAMETER}},
      {"EmbeddedImage.FindImage", {EFI_NOT_FOUND}},
      {"FirmwareVolume2.ReadFile", {EFI_NOT_FOUND, EFI_DEVICE_ERROR}},
      {"FirmwareVolume2.ReadSection", {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}},
      {"ProcessorTableSource.GetTable", {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}},
      {"ConIn.ReadKeyStroke", {EFI_DEVICE_ERROR}},
      {"SmmControl2.Trigger", {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER}},
      {"BlockIo.ReadBlocks", {EFI_DEVICE_ERROR}},
      // Calls that cannot fail or whose failure the caller cannot see.
      {"RaiseTPL", {}},
      {"RestoreTPL", {}},
      {"CopyMem", {}},
      {"SetMem", {}},
      {"ResetSystem", {}},
      {"Stall", {}},
      {"SignalEvent", {}},
      {"CloseEvent", {}},
      {"FreePool", {}},
      {"FreePages", {}},
      {"StatusCode.ReportStatusCode", {}},
  };
  if (auto it = kStatuses.find(service); it != kStatuses.end()) return it->second;
  // A service without an entry is tried with one general error. LoadImage, for instance, gives
  // EFI_DEVICE_ERROR here, while RaiseTPL is found above with its empty list.
  return {EFI_DEVICE_ERROR};
}

// --- The recorder -------------------------------------------------------------------------

CallRecorder* CallRecorder::Active() { return gRecorder; }

// For code that has no slot wrapper but wants its calls counted and failed in the same way, as a
// variadic protocol function does. True means *status holds the error to return in place of doing
// the work; false leaves *status unset.
bool RecordedCallFails(const char* service, EFI_STATUS* status) {
  return gRecorder != nullptr && gRecorder->Enter(service, status);
}

// Hooks into the board's start of boot. Nothing is patched until that hook runs, so a boot already
// under way is not recorded. The board must outlive the recorder, whose destructor still uses it.
CallRecorder::CallRecorder(Board& board) : board_(board) {
  gRecorder = this;
  board_.onBootBegun = [this] { BootBegun(); };
}

CallRecorder::~CallRecorder() {
  board_.onBootBegun = nullptr;
  // The core keeps its own tables; give them back to whoever boots next.
  EFI_SYSTEM_TABLE* st = board_.Core().SystemTable();
  // The system table points at copies inside this object, which are about to vanish. Tables
  // patched in place keep their wrappers; once gRecorder is null, those go straight to the
  // originals.
  st->BootServices = board_.Core().BootServices();
  st->RuntimeServices = board_.Core().RuntimeServices();
  // Another recorder may have become the active one in the meantime and must stay so.
  if (gRecorder == this) gRecorder = nullptr;
}

// Clears what belongs to one boot, then installs the wrappers. plan_ and bounds_ are not touched,
// so a plan set beforehand holds for this boot, and clearing injected_ lets it take effect once
// more.
void CallRecorder::BootBegun() {
  gRecorder = this;
  calls_.clear();
  counts_.clear();
  injected_ = false;
  stopped_ = false;
  findings_.clear();
  pool_.clear();
  pages_.clear();
  events_.clear();
  watches_.clear();
  protocols_.clear();
  ownInterfaces_.clear();
  failedReads_.clear();
  // The board clock may already have run for a while, so the time limit is measured from here.
  bootStartNs_ = board_.Nanoseconds();

  DxeCore& core = board_.Core();
  // Copied afresh from the core at each boot, so the core's table stays unpatched: it is what the
  // destructor hands back and where the originals are read.
  bootServices_ = *core.BootServices();
  PatchAll(&bootServices_, BootServicePatches());
  // The variadic services bypass Patch, so their originals are taken from the core's table and not
  // from the copy, which is about to hold the wrappers.
  gInstallMultiple = std::bit_cast<uintptr_t>(core.BootServices()->InstallMultipleProtocolInterfaces);
  gUninstallMultiple = std::bit_cast<uintptr_t>(core.BootServices()->UninstallMultipleProtocolInterfaces);
  bootServices_.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bootServices_.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  runtimeServices_ = *core.RuntimeServices();
  PatchAll(&runtimeServices_, RuntimeServicePatches());
  // Images that take the services from the system table now get the copies. Calls made through the
  // core's own two tables stay uncounted and cannot be made to fail.
  core.SystemTable()->BootServices = &bootServices_;
  core.SystemTable()->RuntimeServices = &runtimeServices_;
  // The DXE services table and the console belong to this boot's core: patched in place.
  PatchAll(core.Dxe().Table(), DxeServicePatches());
  if (core.SystemTable()->ConIn != nullptr) PatchAll(core.SystemTable()->ConIn, ConsoleInPatches());
}

// Describes the newest entry in calls_, for example as: after AllocatePool #3. The number counts
// that service's calls alone, within this boot.
std::string CallRecorder::CurrentCall() const {
  if (calls_.empty()) return "before any call";
  return "after " + calls_.back().service + " #" + std::to_string(calls_.back().nth);
}

void CallRecorder::Note(std::string finding) {
  board_.Record().Log("  sweep finding: " + finding);
  findings_.push_back(std::move(finding));
}

// Runs at the start of a wrapped call. It counts and records the call, ends a boot that has run
// past its bounds, and returns true with *status set when this is the planned failure. Numbers
// start at 1 and run per service: a plan for AllocatePool with nth 3 hits the third AllocatePool,
// however many other calls lie between.
bool CallRecorder::Enter(const char* service, EFI_STATUS* status, std::string detail) {
  const unsigned nth = ++counts_[service];
  calls_.push_back({service, nth, std::move(detail)});
  if (!stopped_ && (calls_.size() > bounds_.calls || board_.Nanoseconds() - bootStartNs_ > bounds_.boardNs)) {
    // Set before the throw so that it happens once per boot: code that runs during the unwinding
    // may call services again, and an exception escaping there would end the whole program.
    stopped_ = true;
    Note("no end: " + std::to_string(calls_.size()) + " calls, " +
         std::to_string((board_.Nanoseconds() - bootStartNs_) / 1'000'000'000) + " s of board time");
    throw BootEnded{BootEnd::Halted, EfiResetCold, EFI_ABORTED, "stopped: the boot does not end"};
  }
  if (plan_ && !injected_ && plan_->nth == nth && plan_->service == service) {
    injected_ = true;
    *status = plan_->status;
    // detail was moved into calls_ above, so the text is read back from there.
    const std::string& about = calls_.back().detail;
    board_.Record().Logf("  injected: %s call #%u%s%s fails with %s", service, nth, about.empty() ? "" : " for ",
                         about.c_str(), StatusText(plan_->status).c_str());
    return true;
  }
  return false;
}

// Remembers the buffer for HeldNow. With fill, the block is overwritten with kPoolPattern, which
// VariableWritten looks for. Buffers that a service returns with results in them come without
// fill, or the results would be lost.
void CallRecorder::PoolGiven(void* buffer, bool fill) {
  pool_.insert(buffer);
  if (!fill) return;
  const auto& pool = board_.Core().Pool();
  // The size comes from the core's own record of the block. A buffer the core does not list is
  // left unfilled, since its length is unknown.
  if (auto it = pool.find(buffer); it != pool.end()) std::memset(buffer, kPoolPattern, it->second.size);
}

// Keyed by handle and GUID text, so one protocol on two handles counts twice. The interface is
// remembered as the images' own, which keeps InterfaceGiven from patching it. A null interface is
// legal for a protocol that is just a marker, and it has nothing to patch.
void CallRecorder::ProtocolInstalled(EFI_HANDLE handle, const EFI_GUID* guid, void* interface) {
  protocols_.insert({handle, GuidText(*guid)});
  if (interface != nullptr) ownInterfaces_.insert(interface);
}

void CallRecorder::ProtocolRemoved(EFI_HANDLE handle, const EFI_GUID* guid) {
  protocols_.erase({handle, GuidText(*guid)});
}

void CallRecorder::InterfaceGiven(const EFI_GUID* guid, void* interface) {
  if (guid == nullptr || interface == nullptr || ownInterfaces_.count(interface) != 0) return;
  for (const StandInProtocol& p : StandInProtocols()) {
    if (SameGuid(*p.guid, *guid)) PatchAll(interface, p.slots);
  }
}

void CallRecorder::VariableRead(const CHAR16* name, const EFI_GUID* guid, EFI_STATUS status) {
  // A later read that works gives the caller the record again.
  if (status == EFI_SUCCESS) {
    failedReads_.erase(VariableKey(name, guid));
  } else {
    failedReads_[VariableKey(name, guid)] = status;
  }
}

// Looks for two mistakes in a write that is about to happen: replacing a variable whose read was
// made to fail, and sending out pool bytes that still hold the fill. Findings are noted, but the
// write is not stopped.
void CallRecorder::VariableWritten(const CHAR16* name, const EFI_GUID* guid, UINTN size, const void* data) {
  if (name == nullptr || guid == nullptr) return;
  const std::string key = VariableKey(name, guid);
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A read that failed for a reason other than absence leaves the caller with
  // nothing it may write back; a stored variable must come out of it unchanged.
  if (auto it = failedReads_.find(key); it != failedReads_.end() && it->second != EFI_NOT_FOUND) {
    const Variable* stored = board_.Variables().Find(NameOf(name), *guid);
    // Equal means the same length and the same bytes; attributes are not compared. The lengths are
    // compared first so that memcmp stays inside the stored data, and size 0 skips it because the
    // pointers may be null.
    const bool same = stored != nullptr && stored->data.size() == size &&
                      (size == 0 || std::memcmp(stored->data.data(), bytes, size) == 0);
    // With nothing stored there is nothing to lose. A delete, which comes as size 0, differs from
    // a stored value that has bytes and is therefore noted.
    if (stored != nullptr && !same) {
      Note("'" + FromUtf16(NameOf(name)) + "' written (" + std::to_string(size) +
           " bytes) after its read failed with " + StatusText(it->second));
    }
  }
  // Sixteen pattern bytes in a row: pool the driver never filled went out.
  size_t run = 0;
  for (UINTN i = 0; i < size && bytes != nullptr; ++i) {
    // A byte that differs starts the count over. Pattern bytes at offsets 4 to 19 bring run to 16
    // at i = 19, and the finding gives their start, 19 - 15 = 4.
    run = bytes[i] == kPoolPattern ? run + 1 : 0;
    if (run == 16) {
      Note("'" + FromUtf16(NameOf(name)) + "' written with pool bytes nobody filled (at " + std::to_string(i - 15) +
           ")");
      break;
    }
  }
}

CallRecorder::Held CallRecorder::HeldNow() const {
  Held held;
  const auto& pool = board_.Core().Pool();
  for (void* p : pool_) {
    // pool_ may still name blocks the core no longer has, so a block counts when the core lists
    // it, with the size recorded there.
    if (auto it = pool.find(p); it != pool.end()) {
      ++held.poolBlocks;
      held.poolBytes += it->second.size;
    }
  }
  held.pages = pages_.size();
  held.watches = watches_.size();
  // An event that watches for a protocol is reported as a watch alone: 5 events of which 2 are
  // watches give events 3 and watches 2. This relies on watches_ being a part of events_.
  held.events = events_.size() - held.watches;
  held.protocols = protocols_.size();
  return held;
}

}  // namespace sim
