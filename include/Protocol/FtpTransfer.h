// FTP transfer protocol: one file from an FTP server, with progress. Producer: FtpTransferDxe; consumers: other
// firmware modules (boardsim fetch).
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Protocol/SocketTransport.h>
#include <Protocol/Tcp4.h>

// 0EF26927-17AA-4C36-B4EA-B5A3B64F0E52
constexpr EFI_GUID FTP_TRANSFER_PROTOCOL_GUID = {
    0x0EF26927, 0x17AA, 0x4C36, {0xB4, 0xEA, 0xB5, 0xA3, 0xB6, 0x4F, 0x0E, 0x52}};

// Owned by the caller; the driver fills it while a file comes in.
struct FTP_TRANSFER_PROGRESS {
  UINT32 Total;     // file size in bytes
  UINT32 Received;  // bytes so far
};
static_assert(offsetof(FTP_TRANSFER_PROGRESS, Received) == 4);
static_assert(sizeof(FTP_TRANSFER_PROGRESS) == 8);

using FTP_TRANSFER_PROGRESS_CALLBACK = void(EFIAPI*)(FTP_TRANSFER_PROGRESS* progress);

// One session, in boot-services pool. The caller writes ServerAddress,
// ServerPort, UserName and Password between CreateInstance and OpenSockets.
struct FTP_TRANSFER_INSTANCE {
  SOCKET_TRANSPORT_PROTOCOL* Transport;
  SOCKET_TRANSPORT_CONTEXT* Context;
  SOCKET_TRANSPORT_SOCKET* ControlSocket;
  SOCKET_TRANSPORT_SOCKET* DataSocket;
  UINT32 ServerAddress;  // first octet in the lowest-addressed byte
  UINT16 ServerPort;     // host order
  UINT16 Reserved;
  const CHAR8* UserName;  // not owned: the caller keeps both texts alive
  const CHAR8* Password;
  EFI_TCP4_IO_TOKEN ReplyToken;     // the final transfer reply, received asynchronously
  EFI_TCP4_RECEIVE_DATA ReplyData;  // one fragment: the command buffer
  // EFI_ALREADY_STARTED while the final reply is awaited, EFI_SUCCESS after a
  // "226 " reply, EFI_ABORTED after any other outcome.
  EFI_STATUS TransferStatus;
};
static_assert(offsetof(FTP_TRANSFER_INSTANCE, Transport) == 0);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, Context) == 8);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ControlSocket) == 16);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, DataSocket) == 24);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ServerAddress) == 32);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ServerPort) == 36);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, Reserved) == 38);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, UserName) == 40);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, Password) == 48);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ReplyToken) == 56);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ReplyToken.CompletionToken.Status) == 64);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ReplyToken.Packet) == 72);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ReplyData) == 80);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ReplyData.DataLength) == 84);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ReplyData.FragmentCount) == 88);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ReplyData.FragmentTable[0].FragmentLength) == 96);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, ReplyData.FragmentTable[0].FragmentBuffer) == 104);
static_assert(offsetof(FTP_TRANSFER_INSTANCE, TransferStatus) == 112);
static_assert(sizeof(FTP_TRANSFER_INSTANCE) == 120);

struct FTP_TRANSFER_PROTOCOL {
  EFI_STATUS(EFIAPI* CreateInstance)(FTP_TRANSFER_INSTANCE** instance);
  EFI_STATUS(EFIAPI* DestroyInstance)(FTP_TRANSFER_INSTANCE* instance);
  EFI_STATUS(EFIAPI* OpenSockets)(FTP_TRANSFER_INSTANCE* instance);
  EFI_STATUS(EFIAPI* CloseSockets)(FTP_TRANSFER_INSTANCE* instance);
  // On success *buffer is a pool block of exactly the file's size that the
  // caller releases with FreePool; on failure it is null. A user name, password
  // or path holding CR or LF is refused with EFI_INVALID_PARAMETER before
  // anything is sent.
  EFI_STATUS(EFIAPI* GetFile)
  (FTP_TRANSFER_INSTANCE* instance, const CHAR8* path, void** buffer, FTP_TRANSFER_PROGRESS* progress,
   FTP_TRANSFER_PROGRESS_CALLBACK callback);
};
static_assert(offsetof(FTP_TRANSFER_PROTOCOL, GetFile) == 32);
static_assert(sizeof(FTP_TRANSFER_PROTOCOL) == 40);
