/*
 * Keeps the handles, the protocols on each and who has opened them. A handle is the address of its
 * HandleRecord, and each record is allocated on its own, so handles stay valid while the list
 * grows. Installations are also kept in a second list, in order, which the first-instance and
 * per-protocol lookups walk; Install and Uninstall must change both lists together. Install and
 * Reinstall end by calling onInstall, when the new state is already in place. Open and Close work
 * on the list of openings inside a protocol's entry.
 */
#include "HandleDatabase.h"

#include <algorithm>

#include "Guid.h"

namespace sim {

// Compares addresses and never dereferences the handle it is given, so null or a handle already
// removed can be passed and simply gives null.
HandleRecord* HandleDatabase::Record(EFI_HANDLE handle) const {
  for (const auto& h : handles_) {
    if (h.get() == handle) return h.get();
  }
  return nullptr;
}

bool HandleDatabase::IsHandle(EFI_HANDLE handle) const { return handle != nullptr && Record(handle) != nullptr; }

// Zero means unknown handle, since ids start at 1 and are not reused.
uint64_t HandleDatabase::IdOf(EFI_HANDLE handle) const {
  const HandleRecord* r = Record(handle);
  return r == nullptr ? 0 : r->id;
}

// A handle carries a given protocol at most once, and a second installation of the same GUID is
// refused. All checks come before the first change, so a failed call leaves the database and
// *handle as they were.
EFI_STATUS HandleDatabase::Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* record = nullptr;
  if (*handle == nullptr) {
    handles_.push_back(std::make_unique<HandleRecord>(HandleRecord{nextId_++, {}}));
    record = handles_.back().get();
  } else {
    record = Record(*handle);
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    for (const ProtocolEntry& p : record->protocols) {
      if (SameGuid(p.guid, guid)) return EFI_INVALID_PARAMETER;
    }
  }
  record->protocols.push_back({guid, interface, {}});
  installOrder_.push_back({record, guid});
  *handle = record;
  // The callback comes last so that it can already find the new instance through either list, and
  // the caller's *handle is set. Nothing is read from the record afterwards, so the callback may
  // itself change the database.
  if (onInstall) onInstall(record, guid, interface);
  return EFI_SUCCESS;
}

// The GUID and the interface pointer must both match; the right GUID with another interface gives
// EFI_NOT_FOUND. The openings recorded on the entry go with it.
EFI_STATUS HandleDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  HandleRecord* record = Record(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(record->protocols.begin(), record->protocols.end(),
                         [&](const ProtocolEntry& p) { return SameGuid(p.guid, guid) && p.interface == interface; });
  if (it == record->protocols.end()) return EFI_NOT_FOUND;
  record->protocols.erase(it);
  // This must happen before the record can be freed below, because the order list holds raw
  // pointers to records.
  std::erase_if(installOrder_, [&](const auto& e) { return e.first == record && SameGuid(e.second, guid); });
  // A handle with no protocol left is gone.
  if (record->protocols.empty()) {
    std::erase_if(handles_, [&](const auto& h) { return h.get() == record; });
  }
  return EFI_SUCCESS;
}

// Swaps the pointer in place, so the instance keeps its place in the installation order and its
// recorded openings. Listeners are told as for a new installation.
EFI_STATUS HandleDatabase::Reinstall(EFI_HANDLE handle, const EFI_GUID& guid, void* oldInterface, void* newInterface) {
  HandleRecord* record = Record(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  for (ProtocolEntry& p : record->protocols) {
    if (SameGuid(p.guid, guid) && p.interface == oldInterface) {
      p.interface = newInterface;
      // Returning straight after the callback matters: it may install or remove protocols on this
      // handle, which would invalidate p and the loop.
      if (onInstall) onInstall(record, guid, newInterface);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The writable counterpart of Find, for Open and Close. The pointer goes into the record's vector,
// so it lasts only until a protocol is added to or removed from the handle.
ProtocolEntry* HandleDatabase::Entry(EFI_HANDLE handle, const EFI_GUID& guid) const {
  HandleRecord* record = Record(handle);
  if (record == nullptr) return nullptr;
  for (ProtocolEntry& p : record->protocols) {
    if (SameGuid(p.guid, guid)) return &p;
  }
  return nullptr;
}

// First checks the request against every recorded opening, then hands out the interface and
// records the opening. For example, while agent A holds BY_DRIVER, agent B is denied BY_DRIVER or
// EXCLUSIVE, but a plain GET_PROTOCOL by B succeeds and is recorded.
EFI_STATUS HandleDatabase::Open(EFI_HANDLE handle, const EFI_GUID& guid, EFI_HANDLE agent, EFI_HANDLE controller,
                                UINT32 attributes, void** interface) {
  ProtocolEntry* entry = Entry(handle, guid);
  if (entry == nullptr) return EFI_UNSUPPORTED;
  const bool byDriver = (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  const bool exclusive = (attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
  for (const OpenEntry& open : entry->opens) {
    const bool heldExclusive = (open.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    const bool heldByDriver = (open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    // Tested before the conflict rules, since the driver's own earlier opening would otherwise
    // count as a conflict and give EFI_ACCESS_DENIED.
    if (open.agent == agent && byDriver && open.attributes == attributes && open.controller == controller) {
      // The same driver asking again: it has the interface already.
      if (interface != nullptr) *interface = entry->interface;
      return EFI_ALREADY_STARTED;
    }
    if ((byDriver || exclusive) && heldExclusive) return EFI_ACCESS_DENIED;
    // Another driver manages the controller through it. (EXCLUSIVE would first ask
    // that driver to let go; no driver of this board stops on request.)
    if ((byDriver || exclusive) && heldByDriver) return EFI_ACCESS_DENIED;
  }
  if (interface != nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = entry->interface;
  // A test only asks whether the protocol is there: it leaves *interface unwritten and records no
  // opening.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  // Only openings without BY_DRIVER and EXCLUSIVE can repeat here, because a repeat with either
  // flag has already returned above.
  for (OpenEntry& open : entry->opens) {
    if (open.agent == agent && open.controller == controller && open.attributes == attributes) {
      ++open.count;
      return EFI_SUCCESS;
    }
  }
  entry->opens.push_back({agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

// One call drops all openings of this agent and controller pair, whatever their attributes or
// count: an opening counted three times is gone after one Close.
EFI_STATUS HandleDatabase::Close(EFI_HANDLE handle, const EFI_GUID& guid, EFI_HANDLE agent, EFI_HANDLE controller) {
  ProtocolEntry* entry = Entry(handle, guid);
  if (entry == nullptr) return EFI_NOT_FOUND;
  const size_t removed = std::erase_if(
      entry->opens, [&](const OpenEntry& open) { return open.agent == agent && open.controller == controller; });
  return removed != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

bool HandleDatabase::OpenByDriver(EFI_HANDLE handle, const EFI_GUID& guid) const {
  const ProtocolEntry* entry = Entry(handle, guid);
  if (entry == nullptr) return false;
  return std::any_of(entry->opens.begin(), entry->opens.end(), [](const OpenEntry& open) {
    return (open.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0;
  });
}

const ProtocolEntry* HandleDatabase::Find(EFI_HANDLE handle, const EFI_GUID& guid) const {
  const HandleRecord* record = Record(handle);
  if (record == nullptr) return nullptr;
  for (const ProtocolEntry& p : record->protocols) {
    if (SameGuid(p.guid, guid)) return &p;
  }
  return nullptr;
}

// When no instance exists, *handle is left untouched.
const ProtocolEntry* HandleDatabase::FindFirst(const EFI_GUID& guid, EFI_HANDLE* handle) const {
  for (const auto& [record, g] : installOrder_) {
    if (SameGuid(g, guid)) {
      if (handle != nullptr) *handle = record;
      return Find(record, guid);
    }
  }
  return nullptr;
}

// Ordered by when this protocol was installed, not by when the handles were created. No handle
// appears twice.
std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID& guid) const {
  std::vector<EFI_HANDLE> out;
  for (const auto& [record, g] : installOrder_) {
    if (SameGuid(g, guid)) out.push_back(record);
  }
  return out;
}

std::vector<EFI_HANDLE> HandleDatabase::AllHandles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto& h : handles_) out.push_back(h.get());
  return out;
}

// Returns a copy, so a caller can install or uninstall while walking it, though a handle in the
// copy may then be gone.
std::vector<std::pair<EFI_HANDLE, EFI_GUID>> HandleDatabase::Installed() const {
  std::vector<std::pair<EFI_HANDLE, EFI_GUID>> out;
  for (const auto& [record, guid] : installOrder_) out.push_back({record, guid});
  return out;
}

}  // namespace sim
