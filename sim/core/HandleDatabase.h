// Handles and the protocol interfaces installed on them, in installation order.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace sim {

// One agent's opening of a protocol (OpenProtocol), with how often it opened it so.
struct OpenEntry {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  UINT32 attributes;
  UINT32 count;
};

struct ProtocolEntry {
  EFI_GUID guid;
  void* interface;
  std::vector<OpenEntry> opens{};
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

  // OpenProtocol's bookkeeping, after the table's argument checks: the open rules
  // of BY_DRIVER and EXCLUSIVE, and the record each open leaves.
  EFI_STATUS Open(EFI_HANDLE handle, const EFI_GUID& guid, EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes,
                  void** interface);
  EFI_STATUS Close(EFI_HANDLE handle, const EFI_GUID& guid, EFI_HANDLE agent, EFI_HANDLE controller);
  // Whether an agent holds the protocol open BY_DRIVER or EXCLUSIVE.
  bool OpenByDriver(EFI_HANDLE handle, const EFI_GUID& guid) const;

  bool IsHandle(EFI_HANDLE handle) const;
  // The interface of the protocol on the handle, or null.
  const ProtocolEntry* Find(EFI_HANDLE handle, const EFI_GUID& guid) const;
  // The first installed instance of a protocol, in installation order.
  const ProtocolEntry* FindFirst(const EFI_GUID& guid, EFI_HANDLE* handle = nullptr) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) const;
  std::vector<EFI_HANDLE> AllHandles() const;
  // Every protocol on a handle now, in installation order.
  std::vector<std::pair<EFI_HANDLE, EFI_GUID>> Installed() const;
  uint64_t IdOf(EFI_HANDLE handle) const;

  // Called after each successful installation (protocol notify hooks in here).
  std::function<void(EFI_HANDLE, const EFI_GUID&, void*)> onInstall;

 private:
  HandleRecord* Record(EFI_HANDLE handle) const;
  ProtocolEntry* Entry(EFI_HANDLE handle, const EFI_GUID& guid) const;

  std::vector<std::unique_ptr<HandleRecord>> handles_;
  // Protocol installations in order, for first-instance lookups.
  std::vector<std::pair<HandleRecord*, EFI_GUID>> installOrder_;
  uint64_t nextId_ = 1;
};

}  // namespace sim
