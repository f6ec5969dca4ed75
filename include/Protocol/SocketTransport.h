// Socket transport protocol. Producer: the board's network module (simulator: SocketTransport); consumer:
// FtpTransferDxe.
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Protocol/Tcp4.h>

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
// progress and then fail with EFI_TIMEOUT (at once, when it is 0); a peer that
// closed its side makes Receive fail with EFI_CONNECTION_FIN, never succeed
// with no bytes.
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
