// The operations of FTP_TRANSFER_PROTOCOL, as the driver's table holds them.
#pragma once

#include <Protocol/FtpTransfer.h>

// Callers create an instance, open its sockets, fetch a file, then close the sockets before
// destroying the instance.
EFI_STATUS EFIAPI CreateInstance(FTP_TRANSFER_INSTANCE** instance);
EFI_STATUS EFIAPI DestroyInstance(FTP_TRANSFER_INSTANCE* instance);
EFI_STATUS EFIAPI OpenSockets(FTP_TRANSFER_INSTANCE* instance);
EFI_STATUS EFIAPI CloseSockets(FTP_TRANSFER_INSTANCE* instance);
// On success the caller owns the pool memory in *buffer; failures leave it null.
EFI_STATUS EFIAPI GetFile(FTP_TRANSFER_INSTANCE* instance, const CHAR8* path, void** buffer,
                          FTP_TRANSFER_PROGRESS* progress, FTP_TRANSFER_PROGRESS_CALLBACK callback);
