// The records FtpTransferDxe shares with other modules: the protocol it
// publishes (FTP_TRANSFER_PROTOCOL), the per-session instance its callers see
// and partly fill in, the progress record, and the socket transport it drives
// (SOCKET_TRANSPORT_PROTOCOL, provided by another firmware module). Each is a
// format read at fixed offsets by code on the other side, so each is pinned.
#pragma once

#include <DriverSupportLib/Tcp4.h>
#include <DriverSupportLib/Uefi.h>

// --- Socket transport ---------------------------------------------------------------

// 7E0DDD3E-2C56-4F96-AC41-847A32894A6C
constexpr EFI_GUID SOCKET_TRANSPORT_PROTOCOL_GUID = {
    0x7E0DDD3E, 0x2C56, 0x4F96, {0xAC, 0x41, 0x84, 0x7A, 0x32, 0x89, 0x4A, 0x6C}};

// One user's set of sockets. The first 24 bytes belong to the transport.
struct SOCKET_TRANSPORT_CONTEXT {
  UINT64 Signature;
  void* TransportPrivate;
  UINT64 Reserved;
  UINT32 BufferSize;  // bytes the user gives its command and reply buffer
  UINT32 Reserved2;
};
static_assert(offsetof(SOCKET_TRANSPORT_CONTEXT, BufferSize) == 24);
static_assert(sizeof(SOCKET_TRANSPORT_CONTEXT) == 32);

struct SOCKET_TRANSPORT_SOCKET {
  UINT64 Signature;
  EFI_TCP4_PROTOCOL* Tcp4;  // the connection under the socket, for direct token use
  void* TransportPrivate;
};
static_assert(offsetof(SOCKET_TRANSPORT_SOCKET, Tcp4) == 8);
static_assert(sizeof(SOCKET_TRANSPORT_SOCKET) == 24);

// Timeouts are in seconds. Send and Receive wait at most that long for any
// progress and then fail with EFI_TIMEOUT; a peer that closed its side makes
// Receive fail with EFI_CONNECTION_FIN, never succeed with no bytes.
struct SOCKET_TRANSPORT_PROTOCOL {
  EFI_STATUS(EFIAPI* CreateContext)(SOCKET_TRANSPORT_CONTEXT** context);
  EFI_STATUS(EFIAPI* DestroyContext)(SOCKET_TRANSPORT_CONTEXT* context);
  EFI_STATUS(EFIAPI* CreateSocket)(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET** socket);
  EFI_STATUS(EFIAPI* DestroySocket)(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket);
  // address: IPv4, first octet in the lowest-addressed byte; port in host order.
  EFI_STATUS(EFIAPI* SetRemote)
  (SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, UINT32 address, UINT16 port);
  // Connects to the remote end; a socket still connected is disconnected first.
  EFI_STATUS(EFIAPI* Connect)(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket);
  EFI_STATUS(EFIAPI* Disconnect)(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket);
  // Lets the transport complete what has arrived, without waiting.
  EFI_STATUS(EFIAPI* Poll)(SOCKET_TRANSPORT_CONTEXT* context);
  EFI_STATUS(EFIAPI* Send)
  (SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, const void* buffer, UINTN count, UINT32 timeout);
  // count is in/out: the room at destination going in, the bytes written coming
  // out. The transport never writes past the room; what did not fit stays
  // queued for the next Receive.
  EFI_STATUS(EFIAPI* Receive)
  (SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, void* destination, UINT32* count,
   UINT32 timeout);
};
static_assert(offsetof(SOCKET_TRANSPORT_PROTOCOL, SetRemote) == 32);
static_assert(offsetof(SOCKET_TRANSPORT_PROTOCOL, Connect) == 40);
static_assert(offsetof(SOCKET_TRANSPORT_PROTOCOL, Send) == 64);
static_assert(offsetof(SOCKET_TRANSPORT_PROTOCOL, Receive) == 72);
static_assert(sizeof(SOCKET_TRANSPORT_PROTOCOL) == 80);

// --- FTP transfer --------------------------------------------------------------------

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
  // caller releases with FreePool; on failure it is null.
  EFI_STATUS(EFIAPI* GetFile)
  (FTP_TRANSFER_INSTANCE* instance, const CHAR8* path, void** buffer, FTP_TRANSFER_PROGRESS* progress,
   FTP_TRANSFER_PROGRESS_CALLBACK callback);
};
static_assert(offsetof(FTP_TRANSFER_PROTOCOL, GetFile) == 32);
static_assert(sizeof(FTP_TRANSFER_PROTOCOL) == 40);
