#include "DxeServices.h"

#include <cstdio>
#include <cstring>

#include "board/Board.h"
#include "StatusText.h"

namespace sim {

namespace {

// The low 12 bits of an address. A base or length with one of them set, such as 0x1800, is not a
// whole number of 4 KiB pages.
constexpr uint64_t kPageMask = 0xFFF;

// Compares everything but position and size. A field added to GcdEntry belongs here too, or Merge
// would join ranges that differ in it and lose one of the values.
bool SameRange(const GcdEntry& a, const GcdEntry& b) {
  return a.type == b.type && a.capabilities == b.capabilities && a.attributes == b.attributes && a.image == b.image &&
         a.device == b.device;
}

}  // namespace

// --- One map ------------------------------------------------------------------------------------

GcdMap::GcdMap(Space space, uint64_t size) : space_(space), size_(size) {
  // One non-existent range covers the space from the start. Later operations split, retag and
  // merge but leave no gaps, so the list is never empty and SplitAt can rely on each range ending
  // where the next begins.
  entries_.push_back({0, size, 0, 0, 0, nullptr, nullptr});
}

// Subtracts rather than adding base and length, because a huge length could wrap the sum past zero
// and look valid. With a size of 0x10000, base 0xF000 leaves room for 0x1000 and no more. A zero
// length passes here, so callers refuse it themselves.
bool GcdMap::InSpace(uint64_t base, uint64_t length) const { return base < size_ && length <= size_ - base; }

const GcdEntry* GcdMap::Find(uint64_t address) const {
  for (const GcdEntry& e : entries_) {
    // The difference is taken after address >= e.base holds, so it cannot go negative. With no
    // gaps in the list, the loop finds nothing only for an address at or past the size.
    if (address >= e.base && address - e.base < e.length) return &e;
  }
  return nullptr;
}

// Splitting [0, 0x10000) at 0x4000 leaves [0, 0x4000) in place, inserts [0x4000, 0x10000) after it
// and returns index 1. Both halves keep the same properties, which is why a later Merge can
// restore the original range.
size_t GcdMap::SplitAt(uint64_t address) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    GcdEntry& e = entries_[i];
    if (address == e.base) return i;
    if (address > e.base && address - e.base < e.length) {
      GcdEntry upper = e;
      upper.base = address;
      // Needs the old length of e, so it must come before the next line shortens it.
      upper.length = e.base + e.length - address;
      e.length = address - e.base;
      // The insertion may move the vector's storage and leave e dangling, so nothing uses e from
      // here on.
      entries_.insert(entries_.begin() + long(i) + 1, upper);
      return i + 1;
    }
  }
  return entries_.size();  // the end of the space
}

// Restores the rule that no two neighbours are equal in everything but position. The index stays
// put after an erase, because the following range has slid into that slot and may match as well:
// three equal ranges collapse into one this way.
void GcdMap::Merge() {
  for (size_t i = 1; i < entries_.size();) {
    if (SameRange(entries_[i - 1], entries_[i])) {
      entries_[i - 1].length += entries_[i].length;
      entries_.erase(entries_.begin() + long(i));
    } else {
      ++i;
    }
  }
}

// Checking and changing are separate passes so that a refusal by the last piece leaves the earlier
// ones untouched. Callers must have established that length is not zero and that the range lies in
// the space; otherwise base + length could wrap or the index range would mean nothing.
template <typename Check, typename Change>
EFI_STATUS GcdMap::Update(uint64_t base, uint64_t length, Check check, Change change) {
  const size_t first = SplitAt(base);
  // Splitting at the end inserts behind index first, since the end lies above base, so first stays
  // valid. The pieces to handle are first up to, but not including, last.
  const size_t last = SplitAt(base + length);
  for (size_t i = first; i < last; ++i) {
    const EFI_STATUS status = check(entries_[i]);
    if (EFI_ERROR(status)) {
      Merge();  // undoes the splits
      return status;
    }
  }
  for (size_t i = first; i < last; ++i) change(entries_[i]);
  Merge();
  return EFI_SUCCESS;
}

// Turns a non-existent range into one of the given type, with no attributes in force and no owner.
// If even one piece of the range already has a type, the whole call fails with EFI_ACCESS_DENIED.
// Type 0 is refused because it is the mark of a non-existent range.
EFI_STATUS GcdMap::Add(uint32_t type, uint64_t base, uint64_t length, uint64_t capabilities) {
  const bool validType = space_ == Space::Memory ? type > EfiGcdMemoryTypeNonExistent && type < EfiGcdMemoryTypeMaximum
                                                 : type > EfiGcdIoTypeNonExistent && type < EfiGcdIoTypeMaximum;
  if (!validType || length == 0) return EFI_INVALID_PARAMETER;
  if (!InSpace(base, length)) return EFI_UNSUPPORTED;
  // Ports carry no capabilities. Holding the field at 0 keeps it from blocking a merge.
  if (space_ == Space::Io) capabilities = 0;
  return Update(
      base, length, [](const GcdEntry& e) { return e.type == 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED; },
      [&](GcdEntry& e) { e = {e.base, e.length, type, capabilities, 0, nullptr, nullptr}; });
}

bool GcdMap::Search(uint32_t type, uint64_t length, uint64_t alignMask, uint64_t max, bool topDown,
                    uint64_t* start) const {
  // Runs of free ranges of the type, clipped to [0, max].
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  // Neighbouring free ranges may differ in capabilities or attributes and so stay separate
  // entries, yet one allocation may span them. Joining them into runs first lets the search see
  // the full room.
  for (const GcdEntry& e : entries_) {
    if (e.type != type || e.image != nullptr || e.base > max) continue;
    // Clips a range that reaches past max, so the whole allocation ends at or below it, not just
    // its start. A range at 0x1000 of length 0x3000 with max 0x2FFF ends at 0x3000, exclusive.
    // Comparing length - 1 avoids adding numbers that could wrap, and max + 1 cannot wrap because
    // the caller caps max at size_ - 1.
    const uint64_t end = e.length - 1 > max - e.base ? max + 1 : e.base + e.length;
    if (!runs.empty() && runs.back().second == e.base) {
      runs.back().second = end;
    } else {
      runs.push_back({e.base, end});
    }
  }
  // Rounding can push the start out of the run: down below its first address or up past its end.
  // Both are ruled out before the subtraction, which would otherwise wrap and report plenty of
  // room.
  auto fits = [&](uint64_t s, const std::pair<uint64_t, uint64_t>& run) {
    return s >= run.first && s < run.second && run.second - s >= length;
  };
  if (topDown) {
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
      // A run shorter than the request would make the subtraction on the next line fall below the
      // run or wrap below zero.
      if (run->second - run->first < length) continue;
      // Rounds down from the highest possible start. For the run [0x1000, 0x5800), length 0x1000
      // and mask 0xFFF, 0x4800 becomes 0x4000, and the allocation ends at 0x5000.
      const uint64_t s = (run->second - length) & ~alignMask;
      if (fits(s, *run)) return *start = s, true;
    }
  } else {
    for (const auto& run : runs) {
      if (run.first > ~alignMask) continue;  // aligning up would wrap
      // Rounds up to the next aligned address: with mask 0xFFF, a run starting at 0x1800 gives
      // 0x2000, while one starting at 0x2000 stays there.
      const uint64_t s = (run.first + alignMask) & ~alignMask;
      if (fits(s, run)) return *start = s, true;
    }
  }
  return false;
}

// The base pointer is both input and output: the wanted address for EfiGcdAllocateAddress, the
// highest permitted address for the two max-address searches, and ignored as input by the others.
// It is written only on success. A null image is refused because a non-null image is what marks a
// range as allocated.
EFI_STATUS GcdMap::Allocate(EFI_GCD_ALLOCATE_TYPE how, uint32_t type, UINTN alignment, uint64_t length, uint64_t* base,
                            EFI_HANDLE image, EFI_HANDLE device) {
  const uint32_t typeLimit =
      space_ == Space::Memory ? uint32_t(EfiGcdMemoryTypeMaximum) : uint32_t(EfiGcdIoTypeMaximum);
  if (base == nullptr || length == 0 || image == nullptr || how >= EfiGcdMaxAllocateType || type >= typeLimit ||
      alignment >= 64) {
    return EFI_INVALID_PARAMETER;
  }
  // Alignment is a count of low zero bits, not a byte size: 12 gives the mask 0xFFF and 0 gives no
  // constraint. Counts of 64 and up were refused above, as shifting a 64-bit value that far is
  // undefined.
  const uint64_t alignMask = (1ull << alignment) - 1;
  uint64_t start = *base;
  if (how == EfiGcdAllocateAddress) {
    if ((start & alignMask) != 0 || !InSpace(start, length)) return EFI_NOT_FOUND;
  } else {
    uint64_t max = size_ - 1;
    if (how == EfiGcdAllocateMaxAddressSearchBottomUp || how == EfiGcdAllocateMaxAddressSearchTopDown) {
      // A limit above the space is cut to its last address, which keeps Search's max + 1 within
      // range.
      if (*base < max) max = *base;
    }
    const bool topDown = how == EfiGcdAllocateAnySearchTopDown || how == EfiGcdAllocateMaxAddressSearchTopDown;
    if (!Search(type, length, alignMask, max, topDown, &start)) return EFI_NOT_FOUND;
  }
  // For a fixed address this check is the only test that the range is free and of the type. For a
  // searched one it holds already, and Update just records the owner.
  const EFI_STATUS status = Update(
      start, length,
      [&](const GcdEntry& e) { return e.type == type && e.image == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND; },
      [&](GcdEntry& e) {
        e.image = image;
        e.device = device;
      });
  if (!EFI_ERROR(status)) *base = start;
  return status;
}

// The range need not match an earlier allocation: part of one, or several side by side, can be
// freed as long as each piece has an owner. Type, capabilities and attributes stay, so the range
// can be allocated again.
EFI_STATUS GcdMap::Free(uint64_t base, uint64_t length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (!InSpace(base, length)) return EFI_UNSUPPORTED;
  return Update(
      base, length, [](const GcdEntry& e) { return e.image != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND; },
      [](GcdEntry& e) { e.image = e.device = nullptr; });
}

// The reverse of Add. An allocated range must be freed first, and a hole in the range fails the
// call. Clearing the other fields along with the type lets the result merge with non-existent
// neighbours.
EFI_STATUS GcdMap::Remove(uint64_t base, uint64_t length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (!InSpace(base, length)) return EFI_UNSUPPORTED;
  return Update(
      base, length,
      [](const GcdEntry& e) {
        if (e.type == 0) return EFI_NOT_FOUND;
        return e.image == nullptr ? EFI_SUCCESS : EFI_ACCESS_DENIED;
      },
      [](GcdEntry& e) { e = {e.base, e.length, 0, 0, 0, nullptr, nullptr}; });
}

EFI_STATUS GcdMap::SetAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  // Attributes reach the processor through page tables: whole pages only.
  if (space_ != Space::Memory || length == 0 || ((base | length) & kPageMask) != 0) return EFI_INVALID_PARAMETER;
  if (!InSpace(base, length)) return EFI_UNSUPPORTED;
  return Update(
      base, length,
      [&](const GcdEntry& e) { return (attributes & ~e.capabilities) == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED; },
      [&](GcdEntry& e) { e.attributes = attributes; });
}

EFI_STATUS GcdMap::SetCapabilities(uint64_t base, uint64_t length, uint64_t capabilities) {
  if (space_ != Space::Memory || length == 0 || ((base | length) & kPageMask) != 0) return EFI_INVALID_PARAMETER;
  if (!InSpace(base, length)) return EFI_UNSUPPORTED;
  return Update(
      base, length,
      [&](const GcdEntry& e) {
        // Attributes in force must stay possible.
        return e.type != 0 && (e.attributes & ~capabilities) == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
      },
      [&](GcdEntry& e) { e.capabilities = capabilities; });
}

// --- The table ------------------------------------------------------------------------------------

namespace {

DxeServices& Dxe() { return Board::Active().Core().Dxe(); }
Board& TheBoard() { return Board::Active(); }
// True means that status has been filled in and stands for the service's result, so the caller
// must skip the real operation.
bool Injected(const char* service, EFI_STATUS* status) { return TheBoard().Injected(service, status); }

const char* MemoryTypeName(uint32_t type) {
  // Indexed by the enum's value, so the order must follow it. The type comes straight from a
  // driver and may be out of range, hence the test before the lookup.
  static const char* const kNames[] = {"NonExistent", "Reserved",     "SystemMemory", "MemoryMappedIo",
                                       "Persistent",  "MoreReliable", "Unaccepted"};
  return type < EfiGcdMemoryTypeMaximum ? kNames[type] : "?";
}

const char* IoTypeName(uint32_t type) {
  static const char* const kNames[] = {"NonExistent", "Reserved", "Io"};
  return type < EfiGcdIoTypeMaximum ? kNames[type] : "?";
}

// Changes to the maps are what a person wants to see of a driver's reservations.
EFI_STATUS Logged(EFI_STATUS status, const char* service, const char* type, uint64_t base, uint64_t length,
                  EFI_HANDLE image = nullptr) {
  Board& board = TheBoard();
  char owner[48] = "";
  if (image != nullptr) {
    const uint64_t id = board.Core().Handles().IdOf(image);
    if (id != 0) {
      std::snprintf(owner, sizeof owner, " for handle #%llu", static_cast<unsigned long long>(id));
    } else {
      std::snprintf(owner, sizeof owner, " for %p (not a handle)", image);
    }
  }
  board.Core().Record().Logf("  GCD %s%s%s 0x%llX+0x%llX%s: %s", service, type[0] != '\0' ? " " : "", type,
                             static_cast<unsigned long long>(base), static_cast<unsigned long long>(length), owner,
                             StatusText(status).c_str());
  return status;
}

// Copies the map into one pool buffer that passes to the caller, who frees it. The two outputs are
// written only once the copy is complete, so a failure leaves them as they were. Later changes to
// the map do not show in the copy.
template <typename Descriptor>
EFI_STATUS CopyMap(const GcdMap& map, UINTN* count, Descriptor** out, void (*fill)(const GcdEntry&, Descriptor*)) {
  if (count == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<GcdEntry>& entries = map.Entries();
  auto* buffer = static_cast<Descriptor*>(
      TheBoard().Core().AllocatePool(EfiBootServicesData, entries.size() * sizeof(Descriptor)));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t i = 0; i < entries.size(); ++i) fill(entries[i], &buffer[i]);
  *count = entries.size();
  *out = buffer;
  return EFI_SUCCESS;
}

void FillMemory(const GcdEntry& e, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* d) {
  // Clears padding and any field not assigned below, since pool memory or a driver's own buffer
  // may hold old bytes.
  std::memset(d, 0, sizeof *d);
  d->BaseAddress = e.base;
  d->Length = e.length;
  d->Capabilities = e.capabilities;
  d->Attributes = e.attributes;
  d->GcdMemoryType = EFI_GCD_MEMORY_TYPE(e.type);
  d->ImageHandle = e.image;
  d->DeviceHandle = e.device;
}

void FillIo(const GcdEntry& e, EFI_GCD_IO_SPACE_DESCRIPTOR* d) {
  std::memset(d, 0, sizeof *d);
  d->BaseAddress = e.base;
  d->Length = e.length;
  d->GcdIoType = EFI_GCD_IO_TYPE(e.type);
  d->ImageHandle = e.image;
  d->DeviceHandle = e.device;
}

EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 capabilities) {
  EFI_STATUS status;
  // An injected status leaves the map untouched but is logged like a real one.
  if (!Injected("AddMemorySpace", &status)) status = Dxe().Memory().Add(type, base, length, capabilities);
  return Logged(status, "AddMemorySpace", MemoryTypeName(type), base, length);
}

EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE how, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                      UINT64 length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device) {
  EFI_STATUS status;
  if (!Injected("AllocateMemorySpace", &status)) {
    status = Dxe().Memory().Allocate(how, type, alignment, length, base, image, device);
  }
  // Read after the allocation, so the log shows the address granted on success and the caller's
  // own input on failure. A null base was refused by Allocate and is logged as 0.
  return Logged(status, "AllocateMemorySpace", MemoryTypeName(type), base != nullptr ? *base : 0, length, image);
}

EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return Logged(Dxe().Memory().Free(base, length), "FreeMemorySpace", "", base, length);
}

EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return Logged(Dxe().Memory().Remove(base, length), "RemoveMemorySpace", "", base, length);
}

// The address may lie anywhere inside a range. The descriptor describes the whole range, so its
// BaseAddress can be lower than the address asked for.
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("GetMemorySpaceDescriptor", &status)) return status;
  const GcdEntry* e = Dxe().Memory().Find(base);
  if (e == nullptr) return EFI_NOT_FOUND;
  FillMemory(*e, descriptor);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  EFI_STATUS status;
  if (!Injected("SetMemorySpaceAttributes", &status)) status = Dxe().Memory().SetAttributes(base, length, attributes);
  char what[40];
  std::snprintf(what, sizeof what, "0x%llX", static_cast<unsigned long long>(attributes));
  return Logged(status, "SetMemorySpaceAttributes", what, base, length);
}

EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map) {
  return CopyMap(Dxe().Memory(), count, map, FillMemory);
}

EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  EFI_STATUS status;
  if (!Injected("AddIoSpace", &status)) status = Dxe().Io().Add(type, base, length, 0);
  return Logged(status, "AddIoSpace", IoTypeName(type), base, length);
}

EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE how, EFI_GCD_IO_TYPE type, UINTN alignment, UINT64 length,
                                  EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device) {
  EFI_STATUS status;
  if (!Injected("AllocateIoSpace", &status)) {
    status = Dxe().Io().Allocate(how, type, alignment, length, base, image, device);
  }
  return Logged(status, "AllocateIoSpace", IoTypeName(type), base != nullptr ? *base : 0, length, image);
}

EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return Logged(Dxe().Io().Free(base, length), "FreeIoSpace", "", base, length);
}

EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return Logged(Dxe().Io().Remove(base, length), "RemoveIoSpace", "", base, length);
}

EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("GetIoSpaceDescriptor", &status)) return status;
  const GcdEntry* e = Dxe().Io().Find(base);
  if (e == nullptr) return EFI_NOT_FOUND;
  FillIo(*e, descriptor);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetIoSpaceMap(UINTN* count, EFI_GCD_IO_SPACE_DESCRIPTOR** map) {
  return CopyMap(Dxe().Io(), count, map, FillIo);
}

// The drivers run from the dispatcher, and this board has no firmware volumes for
// them to hand it.
EFI_STATUS EFIAPI Dispatch() { return EFI_ALREADY_STARTED; }
EFI_STATUS EFIAPI Schedule(EFI_HANDLE, const EFI_GUID*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI Trust(EFI_HANDLE, const EFI_GUID*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI ProcessFirmwareVolume(const void*, UINTN, EFI_HANDLE*) {
  TheBoard().Core().Record().Log("  ProcessFirmwareVolume: not simulated");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  char what[40];
  std::snprintf(what, sizeof what, "0x%llX", static_cast<unsigned long long>(capabilities));
  return Logged(Dxe().Memory().SetCapabilities(base, length, capabilities), "SetMemorySpaceCapabilities", what, base,
                length);
}

}  // namespace

// The table holds free functions that do not know this object. They work on whichever board is
// active at the time of the call, even if the table was taken from another one.
DxeServices::DxeServices() : memory_(GcdMap::Space::Memory, kMemorySpaceSize), io_(GcdMap::Space::Io, kIoSpaceSize) {
  DXE_SERVICES& t = table_;
  // The revision packs the major number into the upper 16 bits and the minor into the lower, here
  // 1 and 70.
  t.Hdr = {DXE_SERVICES_SIGNATURE, (1u << 16) | 70u, sizeof t, 0, 0};
  t.AddMemorySpace = AddMemorySpace;
  t.AllocateMemorySpace = AllocateMemorySpace;
  t.FreeMemorySpace = FreeMemorySpace;
  t.RemoveMemorySpace = RemoveMemorySpace;
  t.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  t.SetMemorySpaceAttributes = SetMemorySpaceAttributes;
  t.GetMemorySpaceMap = GetMemorySpaceMap;
  t.AddIoSpace = AddIoSpace;
  t.AllocateIoSpace = AllocateIoSpace;
  t.FreeIoSpace = FreeIoSpace;
  t.RemoveIoSpace = RemoveIoSpace;
  t.GetIoSpaceDescriptor = GetIoSpaceDescriptor;
  t.GetIoSpaceMap = GetIoSpaceMap;
  t.Dispatch = Dispatch;
  t.Schedule = Schedule;
  t.Trust = Trust;
  t.ProcessFirmwareVolume = ProcessFirmwareVolume;
  t.SetMemorySpaceCapabilities = SetMemorySpaceCapabilities;
}

}  // namespace sim
