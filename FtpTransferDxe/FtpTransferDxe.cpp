// FTP file transfer: publishes FTP_TRANSFER_PROTOCOL and does all its work
// inside the protocol's operations. The networking is the socket transport's,
// another firmware module; this file holds the entry point and the instance's
// life: create, open the two sockets, close them, destroy.
#include <DriverSupportLib/DriverEntry.h>

#include "FtpTransfer.h"

namespace {

// Installed once, never changed.
FTP_TRANSFER_PROTOCOL gFtpTransfer = {CreateInstance, DestroyInstance, OpenSockets, CloseSockets, GetFile};

}  // namespace

EFI_STATUS EFIAPI CreateInstance(FTP_TRANSFER_INSTANCE** instance) {
  void* memory = nullptr;
  const EFI_STATUS status = LibBootServices->AllocatePool(EfiBootServicesData, sizeof(FTP_TRANSFER_INSTANCE), &memory);
  if (EFI_ERROR(status)) {
    *instance = nullptr;
    return status;
  }
  *instance = static_cast<FTP_TRANSFER_INSTANCE*>(memory);
  LibBootServices->SetMem(memory, sizeof(FTP_TRANSFER_INSTANCE), 0);
  FTP_TRANSFER_INSTANCE* self = *instance;
  // Without a transport the instance is of no use; the caller may still
  // release it with FreePool.
  const EFI_STATUS located = LibBootServices->LocateProtocol(&SOCKET_TRANSPORT_PROTOCOL_GUID, nullptr,
                                                             reinterpret_cast<void**>(&self->Transport));
  if (EFI_ERROR(located)) {
    return located;
  }
  return self->Transport->CreateContext(&self->Context);
}

EFI_STATUS EFIAPI DestroyInstance(FTP_TRANSFER_INSTANCE* instance) {
  instance->Transport->DestroyContext(instance->Context);
  LibBootServices->FreePool(instance);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenSockets(FTP_TRANSFER_INSTANCE* instance) {
  const EFI_STATUS status = instance->Transport->CreateSocket(instance->Context, &instance->DataSocket);
  if (EFI_ERROR(status)) {
    return status;
  }
  return instance->Transport->CreateSocket(instance->Context, &instance->ControlSocket);
}

EFI_STATUS EFIAPI CloseSockets(FTP_TRANSFER_INSTANCE* instance) {
  instance->Transport->DestroySocket(instance->Context, instance->DataSocket);
  instance->Transport->DestroySocket(instance->Context, instance->ControlSocket);
  return EFI_SUCCESS;
}

DXE_DRIVER_ENTRY FtpTransferDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  EFI_HANDLE handle = imageHandle;
  return LibBootServices->InstallMultipleProtocolInterfaces(&handle, &FTP_TRANSFER_PROTOCOL_GUID, &gFtpTransfer,
                                                            nullptr);
}
