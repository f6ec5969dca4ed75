// Handles and the protocol interfaces installed on them, in installation order.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <functional>
#include <memory>
#include <vector>

namespace sim {

struct ProtocolEntry {
  EFI_GUID guid;
  void* interface;
};

struct HandleRecord {
  uint64_t id;  // stable, for logs
  std::vector<ProtocolEntry> protocols;
};

class HandleDatabase {
 public:
  // Adds a protocol to *handle, creating the handle when *handle is null.
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID& guid, void* oldInterface, void* newInterface);

  bool IsHandle(EFI_HANDLE handle) const;
  // The interface of the protocol on the handle, or null.
  const ProtocolEntry* Find(EFI_HANDLE handle, const EFI_GUID& guid) const;
  // The first installed instance of a protocol, in installation order.
  const ProtocolEntry* FindFirst(const EFI_GUID& guid, EFI_HANDLE* handle = nullptr) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) const;
  std::vector<EFI_HANDLE> AllHandles() const;
  uint64_t IdOf(EFI_HANDLE handle) const;

  // Called after each successful installation (protocol notify hooks in here).
  std::function<void(EFI_HANDLE, const EFI_GUID&, void*)> onInstall;

 private:
  HandleRecord* Record(EFI_HANDLE handle) const;

  std::vector<std::unique_ptr<HandleRecord>> handles_;
  // Protocol installations in order, for first-instance lookups.
  std::vector<std::pair<HandleRecord*, EFI_GUID>> installOrder_;
  uint64_t nextId_ = 1;
};

}  // namespace sim
