#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>

namespace {
// Filled on first success, kept for the life of the image.
DXE_SERVICES* gDxeServices;
}  // namespace

void* PoolAlloc(UINTN size) {
  void* buffer = nullptr;
  LibBootServices->AllocatePool(EfiBootServicesData, size, &buffer);
  return buffer;
}

void* PoolAllocZeroed(UINTN size) {
  void* buffer = PoolAlloc(size);
  if (buffer != nullptr) {
    LibBootServices->SetMem(buffer, size, 0);
  }
  return buffer;
}

EFI_STATUS WatchProtocolArrival(const EFI_GUID* protocol, EFI_EVENT_NOTIFY notify, void* context, EFI_EVENT* event,
                                void** registration) {
  const EFI_STATUS status = LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, context, event);
  if (EFI_ERROR(status)) {
    return status;
  }
  return LibBootServices->RegisterProtocolNotify(protocol, *event, registration);
}

void EFIAPI NoOpNotify(EFI_EVENT, void*) {}

EFI_STATUS WatchReadyToBoot(EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, void* context, EFI_EVENT* event) {
  return LibBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, notifyTpl, notify != nullptr ? notify : NoOpNotify, context,
                                        &EFI_EVENT_GROUP_READY_TO_BOOT, event);
}

void* FindConfigurationTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID* guid) {
  for (UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = systemTable->ConfigurationTable[i];
    if (CompareBytes(&entry.VendorGuid, guid, sizeof(EFI_GUID)) == 0) {
      return entry.VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS SeekHobByType(UINT16 type, void** cursor) {
  if (cursor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto* hob = static_cast<UINT8*>(*cursor);
  for (;;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    // A zero length would never move on: treat it like the end of the list.
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength == 0) {
      return EFI_NOT_FOUND;
    }
    hob += header->HobLength;
    if (reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob)->HobType == type) {
      *cursor = hob;
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS SeekHobByGuid(const EFI_GUID* guid, void** cursor) {
  if (guid == nullptr || cursor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* probe = *cursor;
  for (;;) {
    const EFI_STATUS status = SeekHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &probe);
    if (EFI_ERROR(status)) {
      return status;
    }
    // A GUID-extension HOB too short to hold a name has none to compare: its
    // "name" would be the bytes of the HOBs after it, or past the list's end.
    const auto* hob = static_cast<const EFI_HOB_GUID_TYPE*>(probe);
    if (hob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) && CompareBytes(&hob->Name, guid, sizeof(EFI_GUID)) == 0) {
      *cursor = probe;
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS LocateDxeServices(DXE_SERVICES** table) {
  if (LibSystemTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gDxeServices == nullptr) {
    gDxeServices = static_cast<DXE_SERVICES*>(FindConfigurationTable(LibSystemTable, &DXE_SERVICES_TABLE_GUID));
    if (gDxeServices == nullptr) {
      return EFI_NOT_AVAILABLE_YET;
    }
  }
  if (table != nullptr) {
    *table = gDxeServices;
  }
  return EFI_SUCCESS;
}

EFI_STATUS WriteVariableReplacing(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                  const void* data) {
  // No variable has every attribute bit: the mark of attributes not reported.
  constexpr UINT32 kUnreported = ~UINT32(0);
  UINT32 stored = kUnreported;
  UINTN storedSize = 0;
  UINTN copySize = 0;
  // A zero-sized read learns the size, and the attributes with it where the
  // firmware reports them there, as later UEFI revisions ask.
  void* copy = nullptr;
  bool replace = false;
  if (LibRuntimeServices->GetVariable(name, guid, &stored, &storedSize, nullptr) == EFI_BUFFER_TOO_SMALL &&
      stored != attributes) {
    // Other attributes, or none reported (older firmware gives them only with
    // the data): the copy is read whole, to learn them and to put it back should
    // the new one find no room once the copy is gone. Without that copy nothing
    // is deleted: the write keeps the stored one, whatever its attributes.
    copy = PoolAlloc(storedSize);
    copySize = storedSize;
    stored = kUnreported;
    replace = copy != nullptr && !EFI_ERROR(LibRuntimeServices->GetVariable(name, guid, &stored, &copySize, copy)) &&
              stored != kUnreported && stored != attributes;
  }
  EFI_STATUS status = replace ? LibRuntimeServices->SetVariable(name, guid, 0, 0, nullptr) : EFI_SUCCESS;
  if (!EFI_ERROR(status)) {
    status = LibRuntimeServices->SetVariable(name, guid, attributes, size, data);
    if (EFI_ERROR(status) && replace) LibRuntimeServices->SetVariable(name, guid, stored, copySize, copy);
  }
  if (copy != nullptr) {
    // The data may be a secret (a drive's password record): it does not stay in released pool.
    LibBootServices->SetMem(copy, storedSize, 0);
    LibBootServices->FreePool(copy);
  }
  return status;
}
