// Tcp4TransportDxe: the test bench's socket transport for real UEFI. It gives
// FtpTransferDxe the SOCKET_TRANSPORT_PROTOCOL it expects over the firmware's
// own TCP stack: each socket is a child of the first EFI_TCP4_SERVICE_BINDING
// found, and every wait polls that child's EFI_TCP4_PROTOCOL until its token is
// signalled or a timer runs out. Timeouts count in seconds.
//
// A test-bench module, not one of the board's drivers: it is loaded by hand in
// OVMF after the shell has bound the network (`connect -r`, `ifconfig -s eth0
// dhcp`) and is never part of the board's volume.
//
// Receives go through a buffer of the socket's own, with one receive token that
// stays with the TCP driver when a wait runs out: nothing that the caller owns
// is ever left in the TCP driver's hands after a call returns. What did not fit
// the caller's room waits there for the next Receive.
//
// Everything it prints starts with "socket-transport:": connects, and every
// receive that waited out its whole timeout.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/Uefi.h>
#include <Protocol/SocketTransport.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp4ServiceBinding.h>

#include "../ShellConsole.h"

const CHAR16 kSayPrefix[] = u"socket-transport: ";

namespace {

constexpr UINT64 kContextSignature = 0x5458434E34504354ull;  // "TCP4NCXT"
constexpr UINT64 kSocketSignature = 0x4B434F5334504354ull;   // "TCP4SOCK"

// The command buffer the FTP driver takes: the board's transport gives the same.
constexpr UINT32 kBufferSize = 1024;
// The socket's own receive buffer: one token's worth.
constexpr UINT32 kStagingSize = 64 * 1024;
constexpr UINT32 kConnectTimeout = 20;
constexpr UINT32 kCloseTimeout = 5;
// How long Connect waits for the interface's address (DHCP may still run).
constexpr UINT32 kMappingWaitSteps = 100;
constexpr UINTN kMappingStepMicroseconds = 100 * 1000;
constexpr UINT64 kTicksPerSecond = 10 * 1000 * 1000;  // timer units of 100 ns
constexpr UINT8 kTimeToLive = 64;

struct Socket;

struct Context {
  SOCKET_TRANSPORT_CONTEXT record;  // first: the record leads back here
  EFI_SERVICE_BINDING_PROTOCOL* binding;
  Socket* sockets;  // every live socket of this context
  UINT32 nextNumber;
};

struct Socket {
  SOCKET_TRANSPORT_SOCKET record;  // first
  Context* owner;
  Socket* next;
  UINT32 number;  // from 1 in creation order, for the log
  EFI_HANDLE child;
  EFI_TCP4_PROTOCOL* tcp4;
  UINT32 address;  // first octet in the lowest byte
  UINT16 port;
  bool remoteSet;
  bool configured;  // Configure succeeded: a connection is set up or open
  bool connected;
  // A failure the connection ended with (EFI_CONNECTION_FIN, a reset): every
  // later Receive reports it once the buffered bytes are gone.
  EFI_STATUS ended;
  EFI_TCP4_IO_TOKEN rxToken;
  EFI_TCP4_RECEIVE_DATA rxData;
  bool rxPending;  // the token is with the TCP driver
  UINT8* staging;
  UINT32 stagedFrom;
  UINT32 stagedTo;
};

Context* FindContext(SOCKET_TRANSPORT_CONTEXT* record) {
  if (record == nullptr || record->Signature != kContextSignature || record->TransportPrivate != record) {
    return nullptr;
  }
  return reinterpret_cast<Context*>(record);
}

Socket* FindSocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* record) {
  Context* owner = FindContext(context);
  if (owner == nullptr || record == nullptr || record->Signature != kSocketSignature ||
      record->TransportPrivate != record) {
    return nullptr;
  }
  auto* socket = reinterpret_cast<Socket*>(record);
  return socket->owner == owner ? socket : nullptr;
}

// Polls the connection until the event is signalled (true) or the time is up
// (false); with 0 seconds it looks once. The event is left unsignalled.
bool WaitFor(Socket* s, EFI_EVENT event, UINT32 seconds) {
  EFI_BOOT_SERVICES* bs = LibBootServices;
  EFI_EVENT timer = nullptr;
  if (seconds != 0) {
    if (EFI_ERROR(bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &timer))) {
      return false;
    }
    bs->SetTimer(timer, TimerRelative, seconds * kTicksPerSecond);
  }
  bool signalled = false;
  for (;;) {
    s->tcp4->Poll(s->tcp4);
    if (bs->CheckEvent(event) == EFI_SUCCESS) {
      signalled = true;
      break;
    }
    if (timer == nullptr || bs->CheckEvent(timer) == EFI_SUCCESS) {
      break;
    }
  }
  if (timer != nullptr) {
    bs->CloseEvent(timer);
  }
  return signalled;
}

// Ends the connection at once; the TCP driver hands back every token it held.
void Abort(Socket* s) {
  if (s->configured) {
    s->tcp4->Configure(s->tcp4, nullptr);
  }
  s->configured = false;
  s->connected = false;
  if (s->rxPending) {
    LibBootServices->CheckEvent(s->rxToken.CompletionToken.Event);  // its abort signal
    s->rxPending = false;
  }
  s->stagedFrom = s->stagedTo = 0;
}

void Unlink(Socket* s) {
  for (Socket** link = &s->owner->sockets; *link != nullptr; link = &(*link)->next) {
    if (*link == s) {
      *link = s->next;
      return;
    }
  }
}

void Release(Socket* s) {
  Abort(s);
  if (s->child != nullptr) {
    s->owner->binding->DestroyChild(s->owner->binding, s->child);
  }
  if (s->rxToken.CompletionToken.Event != nullptr) {
    LibBootServices->CloseEvent(s->rxToken.CompletionToken.Event);
  }
  if (s->staging != nullptr) {
    LibBootServices->FreePool(s->staging);
  }
  s->record.Signature = 0;
  LibBootServices->FreePool(s);
}

// --- Contexts and sockets ------------------------------------------------------------

EFI_STATUS EFIAPI CreateContext(SOCKET_TRANSPORT_CONTEXT** context) {
  if (context == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES* bs = LibBootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      bs->LocateHandleBuffer(ByProtocol, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    Say(u"no TCP4 service binding (is the network connected?): %r", status);
    return status;
  }
  void* binding = nullptr;
  status = bs->HandleProtocol(handles[0], &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &binding);
  bs->FreePool(handles);
  if (EFI_ERROR(status)) {
    return status;
  }
  auto* created = static_cast<Context*>(PoolAllocZeroed(sizeof(Context)));
  if (created == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  created->record.Signature = kContextSignature;
  created->record.TransportPrivate = &created->record;
  created->record.BufferSize = kBufferSize;
  created->binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(binding);
  created->nextNumber = 1;
  *context = &created->record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyContext(SOCKET_TRANSPORT_CONTEXT* context) {
  Context* c = FindContext(context);
  if (c == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Its sockets go with it.
  while (c->sockets != nullptr) {
    Socket* s = c->sockets;
    c->sockets = s->next;
    Release(s);
  }
  c->record.Signature = 0;
  LibBootServices->FreePool(c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateSocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET** socket) {
  Context* c = FindContext(context);
  if (c == nullptr || socket == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES* bs = LibBootServices;
  auto* s = static_cast<Socket*>(PoolAllocZeroed(sizeof(Socket)));
  if (s == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  s->owner = c;
  s->ended = EFI_SUCCESS;
  s->staging = static_cast<UINT8*>(PoolAlloc(kStagingSize));
  EFI_STATUS status = s->staging != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(status)) {
    // No notification: the waits look at it themselves.
    status = bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &s->rxToken.CompletionToken.Event);
  }
  if (!EFI_ERROR(status)) {
    status = c->binding->CreateChild(c->binding, &s->child);
  }
  void* tcp4 = nullptr;
  if (!EFI_ERROR(status)) {
    status = bs->HandleProtocol(s->child, &EFI_TCP4_PROTOCOL_GUID, &tcp4);
  }
  if (EFI_ERROR(status)) {
    Release(s);
    return status;
  }
  s->tcp4 = static_cast<EFI_TCP4_PROTOCOL*>(tcp4);
  s->number = c->nextNumber++;
  s->record.Signature = kSocketSignature;
  s->record.Tcp4 = s->tcp4;
  s->record.TransportPrivate = &s->record;
  s->next = c->sockets;
  c->sockets = s;
  *socket = &s->record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroySocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Unlink(s);
  Release(s);
  return EFI_SUCCESS;
}

// --- Connections ---------------------------------------------------------------------

EFI_STATUS EFIAPI SetRemote(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, UINT32 address,
                            UINT16 port) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  s->address = address;
  s->port = port;
  s->remoteSet = true;
  return EFI_SUCCESS;
}

EFI_STATUS Configure(Socket* s) {
  EFI_TCP4_CONFIG_DATA config{};
  config.TimeToLive = kTimeToLive;
  config.AccessPoint.UseDefaultAddress = 1;
  CopyBytes(config.AccessPoint.RemoteAddress.Addr, &s->address, sizeof s->address);
  config.AccessPoint.RemotePort = s->port;
  config.AccessPoint.ActiveFlag = 1;
  // Until DHCP has given the interface its address, the default address is
  // not there to take.
  EFI_STATUS status = EFI_NO_MAPPING;
  for (UINT32 step = 0; step < kMappingWaitSteps && status == EFI_NO_MAPPING; ++step) {
    status = s->tcp4->Configure(s->tcp4, &config);
    if (status == EFI_NO_MAPPING) {
      LibBootServices->Stall(kMappingStepMicroseconds);
    }
  }
  s->configured = !EFI_ERROR(status);
  return status;
}

EFI_STATUS EFIAPI Connect(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!s->remoteSet) {
    return EFI_NOT_READY;
  }
  Abort(s);  // a connection still open goes first
  s->ended = EFI_SUCCESS;
  EFI_STATUS status = Configure(s);
  EFI_TCP4_CONNECTION_TOKEN token{};
  if (!EFI_ERROR(status)) {
    status = LibBootServices->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &token.CompletionToken.Event);
  }
  if (!EFI_ERROR(status)) {
    status = s->tcp4->Connect(s->tcp4, &token);
    if (!EFI_ERROR(status)) {
      status = WaitFor(s, token.CompletionToken.Event, kConnectTimeout) ? token.CompletionToken.Status : EFI_TIMEOUT;
    }
  }
  if (EFI_ERROR(status)) {
    Abort(s);
  } else {
    s->connected = true;
  }
  if (token.CompletionToken.Event != nullptr) {
    LibBootServices->CloseEvent(token.CompletionToken.Event);
  }
  const UINT8* octets = reinterpret_cast<const UINT8*>(&s->address);
  Say(u"socket %d connect %d.%d.%d.%d:%d: %r", s->number, octets[0], octets[1], octets[2], octets[3], s->port, status);
  return status;
}

EFI_STATUS EFIAPI Disconnect(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (s->connected) {
    // An orderly close first; whatever is left is cut off below.
    EFI_TCP4_CLOSE_TOKEN token{};
    if (!EFI_ERROR(LibBootServices->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &token.CompletionToken.Event))) {
      if (!EFI_ERROR(s->tcp4->Close(s->tcp4, &token))) {
        WaitFor(s, token.CompletionToken.Event, kCloseTimeout);
      }
      Abort(s);
      LibBootServices->CloseEvent(token.CompletionToken.Event);
    }
  }
  Abort(s);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Poll(SOCKET_TRANSPORT_CONTEXT* context) {
  Context* c = FindContext(context);
  if (c == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (Socket* s = c->sockets; s != nullptr; s = s->next) {
    if (s->configured) {
      s->tcp4->Poll(s->tcp4);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Send(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, const void* buffer,
                       UINTN count, UINT32 timeout) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr || (buffer == nullptr && count != 0) || count > 0xFFFFFFFFu) {
    return EFI_INVALID_PARAMETER;
  }
  if (!s->connected) {
    return EFI_NOT_STARTED;
  }
  if (count == 0) {
    return EFI_SUCCESS;
  }
  EFI_TCP4_TRANSMIT_DATA data{};
  data.Push = 1;
  data.DataLength = UINT32(count);
  data.FragmentCount = 1;
  data.FragmentTable[0].FragmentLength = UINT32(count);
  data.FragmentTable[0].FragmentBuffer = const_cast<void*>(buffer);
  EFI_TCP4_IO_TOKEN token{};
  token.Packet.TxData = &data;
  EFI_STATUS status = LibBootServices->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &token.CompletionToken.Event);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = s->tcp4->Transmit(s->tcp4, &token);
  if (!EFI_ERROR(status)) {
    if (WaitFor(s, token.CompletionToken.Event, timeout)) {
      status = token.CompletionToken.Status;
    } else {
      // The token points at the caller's bytes and this stack: the
      // connection goes, and the token with it, before the call returns.
      Abort(s);
      status = EFI_TIMEOUT;
    }
  }
  LibBootServices->CloseEvent(token.CompletionToken.Event);
  return status;
}

EFI_STATUS EFIAPI Receive(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, void* destination,
                          UINT32* count, UINT32 timeout) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr || destination == nullptr || count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 room = *count;
  *count = 0;
  if (room == 0) {
    return EFI_BUFFER_TOO_SMALL;
  }
  for (;;) {
    if (s->stagedFrom < s->stagedTo) {
      const UINT32 left = s->stagedTo - s->stagedFrom;
      const UINT32 n = left < room ? left : room;
      CopyBytes(destination, s->staging + s->stagedFrom, n);
      s->stagedFrom += n;
      *count = n;
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(s->ended)) {
      return s->ended;
    }
    if (!s->connected) {
      return EFI_NOT_STARTED;
    }
    if (!s->rxPending) {
      s->rxData = EFI_TCP4_RECEIVE_DATA{};
      s->rxData.DataLength = kStagingSize;
      s->rxData.FragmentCount = 1;
      s->rxData.FragmentTable[0].FragmentLength = kStagingSize;
      s->rxData.FragmentTable[0].FragmentBuffer = s->staging;
      s->rxToken.Packet.RxData = &s->rxData;
      s->rxToken.CompletionToken.Status = EFI_NOT_READY;
      const EFI_STATUS posted = s->tcp4->Receive(s->tcp4, &s->rxToken);
      if (EFI_ERROR(posted)) {
        // A peer that closed with nothing left buffered is told at once.
        s->ended = posted;
        return posted;
      }
      s->rxPending = true;
    }
    if (!WaitFor(s, s->rxToken.CompletionToken.Event, timeout)) {
      // The token stays posted, into the socket's own buffer, for the next call.
      if (timeout != 0) {
        Say(u"socket %d receive waited out its %d s", s->number, timeout);
      }
      return EFI_TIMEOUT;
    }
    s->rxPending = false;
    if (EFI_ERROR(s->rxToken.CompletionToken.Status)) {
      s->ended = s->rxToken.CompletionToken.Status;
      return s->ended;
    }
    s->stagedFrom = 0;
    s->stagedTo = s->rxData.DataLength <= kStagingSize ? s->rxData.DataLength : kStagingSize;
  }
}

SOCKET_TRANSPORT_PROTOCOL gTransport = {CreateContext, DestroyContext, CreateSocket, DestroySocket, SetRemote,
                                        Connect,       Disconnect,     Poll,         Send,          Receive};

}  // namespace

DXE_DRIVER_ENTRY Tcp4TransportDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  EFI_HANDLE handle = nullptr;
  return LibBootServices->InstallMultipleProtocolInterfaces(&handle, &SOCKET_TRANSPORT_PROTOCOL_GUID, &gTransport,
                                                            nullptr);
}
