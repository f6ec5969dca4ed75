#include "SocketTransport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "board/Board.h"
#include "core/StatusText.h"

namespace sim {

namespace {

SocketTransport* gInstalled = nullptr;

constexpr UINT64 kContextSignature = 0x5458544E4B4F5354ull;  // "TSOKNTXT"
constexpr UINT64 kSocketSignature = 0x4B434F534B4F5354ull;   // "TSOKSOCK"

std::string Dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr in{};
  in.s_addr = address;  // already network order: first octet lowest
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

// Every function first finds the transport and checks its records: a module
// may pass anything, null included.
SocketTransport* Self() { return SocketTransport::Installed(); }

EFI_STATUS EFIAPI CreateContext(SOCKET_TRANSPORT_CONTEXT** context) {
  return Self() ? Self()->CreateContext(context) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI DestroyContext(SOCKET_TRANSPORT_CONTEXT* context) {
  return Self() ? Self()->DestroyContext(context) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI CreateSocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET** socket) {
  return Self() ? Self()->CreateSocket(context, socket) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI DestroySocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket) {
  return Self() ? Self()->DestroySocket(context, socket) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI SetRemote(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, UINT32 address,
                            UINT16 port) {
  return Self() ? Self()->SetRemote(context, socket, address, port) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI Connect(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket) {
  return Self() ? Self()->Connect(context, socket) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI Disconnect(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket) {
  return Self() ? Self()->Disconnect(context, socket) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI Poll(SOCKET_TRANSPORT_CONTEXT* context) { return Self() ? Self()->Poll(context) : EFI_NOT_READY; }
EFI_STATUS EFIAPI Send(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, const void* buffer,
                       UINTN count, UINT32 timeout) {
  return Self() ? Self()->Send(context, socket, buffer, count, timeout) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI Receive(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, void* destination,
                          UINT32* count, UINT32 timeout) {
  return Self() ? Self()->Receive(context, socket, destination, count, timeout) : EFI_NOT_READY;
}

}  // namespace

struct SocketTransport::Context {
  SOCKET_TRANSPORT_CONTEXT record{};
};

struct SocketTransport::Socket {
  SOCKET_TRANSPORT_SOCKET record{};
  Context* owner = nullptr;
  uint64_t number = 0;
  std::unique_ptr<Tcp4Connection> connection;
  bool remoteSet = false;
  uint32_t address = 0;
  uint16_t port = 0;
};

SocketTransport::SocketTransport()
    : protocol_{sim::CreateContext, sim::DestroyContext, sim::CreateSocket, sim::DestroySocket, sim::SetRemote,
                sim::Connect,       sim::Disconnect,     sim::Poll,         sim::Send,          sim::Receive} {}

SocketTransport::~SocketTransport() {
  // Nothing is signalled any more: the boot these tokens belonged to may be gone.
  network_.SetSignal(nullptr);
  network_.SetClock(nullptr);
  sockets_.clear();
  contexts_.clear();
  if (gInstalled == this) gInstalled = nullptr;
}

SocketTransport* SocketTransport::Installed() { return gInstalled; }

void SocketTransport::Install(DxeCore& core) {
  network_.SetSignal(nullptr);
  network_.SetClock(nullptr);
  sockets_.clear();
  contexts_.clear();
  traffic_.clear();
  trafficBytes_.clear();
  timedOut_.clear();
  core_ = &core;
  gInstalled = this;
  // A completed token is signalled as the TCP driver does it from its timer
  // tick: at TPL_NOTIFY, the notification running when the TPL drops back.
  network_.SetSignal([this](EFI_EVENT event) {
    DxeCore* current = nullptr;
    try {
      current = &Board::Active().Core();
    } catch (const std::logic_error&) {
    }
    if (current == nullptr || current != core_) return;
    EFI_BOOT_SERVICES* bs = core_->BootServices();
    const EFI_TPL old = bs->RaiseTPL(std::max<EFI_TPL>(core_->Tpl(), TPL_NOTIFY));
    bs->SignalEvent(event);
    bs->RestoreTPL(old);
  });
  network_.SetClock([this](uint64_t nanoseconds) {
    try {
      if (&Board::Active().Core() == core_) Board::Active().AdvanceTime(nanoseconds);
    } catch (const std::logic_error&) {
    }
  });
  NameGuid(SOCKET_TRANSPORT_PROTOCOL_GUID, "SocketTransportProtocol");
  NameGuid(FTP_TRANSFER_PROTOCOL_GUID, "FtpTransferProtocol");
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = core.Handles().Install(&handle, SOCKET_TRANSPORT_PROTOCOL_GUID, &protocol_);
  core.Owner().LogProtocolInstall(handle, SOCKET_TRANSPORT_PROTOCOL_GUID, status);
}

bool SocketTransport::Injected(const char* operation, EFI_STATUS* status) const {
  try {
    return Board::Active().Injected((std::string("SocketTransport.") + operation).c_str(), status);
  } catch (const std::logic_error&) {
    return false;
  }
}

void SocketTransport::Log(const std::string& line) const {
  try {
    Board::Active().Record().Log("  socket transport: " + line);
  } catch (const std::logic_error&) {
  }
}

SocketTransport::Context* SocketTransport::FindContext(SOCKET_TRANSPORT_CONTEXT* record) const {
  auto it = contexts_.find(record);
  return it == contexts_.end() ? nullptr : it->second.get();
}

SocketTransport::Socket* SocketTransport::FindSocket(SOCKET_TRANSPORT_CONTEXT* context,
                                                     SOCKET_TRANSPORT_SOCKET* record) const {
  auto it = sockets_.find(record);
  if (it == sockets_.end() || it->second->owner != FindContext(context) || it->second->owner == nullptr) {
    return nullptr;
  }
  return it->second.get();
}

// --- Contexts and sockets ------------------------------------------------------------------

EFI_STATUS SocketTransport::CreateContext(SOCKET_TRANSPORT_CONTEXT** context) {
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("CreateContext", &status)) return status;
  auto created = std::make_unique<Context>();
  created->record.Signature = kContextSignature;
  created->record.TransportPrivate = created.get();
  created->record.BufferSize = bufferSize_;
  *context = &created->record;
  contexts_.emplace(&created->record, std::move(created));
  return EFI_SUCCESS;
}

EFI_STATUS SocketTransport::DestroyContext(SOCKET_TRANSPORT_CONTEXT* context) {
  Context* found = FindContext(context);
  if (found == nullptr) return EFI_INVALID_PARAMETER;
  // Its sockets go with it.
  std::erase_if(sockets_, [&](const auto& entry) { return entry.second->owner == found; });
  contexts_.erase(context);
  return EFI_SUCCESS;
}

EFI_STATUS SocketTransport::CreateSocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET** socket) {
  Context* owner = FindContext(context);
  if (owner == nullptr || socket == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("CreateSocket", &status)) return status;
  auto created = std::make_unique<Socket>();
  created->owner = owner;
  created->number = nextSocket_++;
  created->connection = std::make_unique<Tcp4Connection>(network_);
  created->record.Signature = kSocketSignature;
  created->record.Tcp4 = created->connection->Protocol();
  created->record.TransportPrivate = created.get();
  *socket = &created->record;
  sockets_.emplace(&created->record, std::move(created));
  return EFI_SUCCESS;
}

EFI_STATUS SocketTransport::DestroySocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket) {
  if (FindSocket(context, socket) == nullptr) return EFI_INVALID_PARAMETER;
  sockets_.erase(socket);
  return EFI_SUCCESS;
}

// --- Connections ---------------------------------------------------------------------------

EFI_STATUS SocketTransport::SetRemote(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket,
                                      UINT32 address, UINT16 port) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("SetRemote", &status)) return status;
  s->address = address;
  s->port = port;
  s->remoteSet = true;
  return EFI_SUCCESS;
}

EFI_STATUS SocketTransport::Connect(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr) return EFI_INVALID_PARAMETER;
  if (!s->remoteSet) return EFI_NOT_READY;
  EFI_STATUS status;
  s->connection->SetCut(s->port == cutPort_ ? cutOffset_ : 0);
  if (keepTraffic_) {
    s->connection->SetTap([this, number = s->number](bool sent, const void* bytes, size_t count) {
      size_t& kept = trafficBytes_[number];
      count = std::min(count, kTrafficLimit - kept);
      if (count == 0) return;
      kept += count;
      auto& pieces = traffic_[number];
      if (pieces.empty() || pieces.back().sent != sent) pieces.push_back({sent, {}});
      pieces.back().bytes.append(static_cast<const char*>(bytes), count);
    });
  }
  if (!Injected("Connect", &status)) {
    status = s->connection->Connect(s->address, s->port, std::chrono::steady_clock::now() + Units(kConnectTimeout));
  }
  connects_.push_back({s->number, Dotted(s->address), s->port, status});
  char line[128];
  std::snprintf(line, sizeof line, "socket %llu connect %s:%u: %s", static_cast<unsigned long long>(s->number),
                Dotted(s->address).c_str(), unsigned(s->port), StatusText(status).c_str());
  Log(line);
  return status;
}

EFI_STATUS SocketTransport::Disconnect(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr) return EFI_INVALID_PARAMETER;
  s->connection->Disconnect();
  return EFI_SUCCESS;
}

EFI_STATUS SocketTransport::Poll(SOCKET_TRANSPORT_CONTEXT* context) {
  if (FindContext(context) == nullptr) return EFI_INVALID_PARAMETER;
  network_.Poll();
  return EFI_SUCCESS;
}

EFI_STATUS SocketTransport::Send(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, const void* buffer,
                                 UINTN count, UINT32 timeout) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr || (buffer == nullptr && count != 0)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("Send", &status)) return status;
  return s->connection->Send(buffer, count, Units(timeout));
}

EFI_STATUS SocketTransport::Receive(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket,
                                    void* destination, UINT32* count, UINT32 timeout) {
  Socket* s = FindSocket(context, socket);
  if (s == nullptr || destination == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("Receive", &status)) {
    *count = 0;
    return status;
  }
  status = s->connection->Receive(destination, count, std::chrono::steady_clock::now() + Units(timeout));
  bytesReceived_ += *count;
  if (status == EFI_TIMEOUT) timedOut_.push_back({s->number, timeout});
  return status;
}

std::vector<SocketTransport::TrafficPiece> SocketTransport::Traffic(uint64_t socket) const {
  auto it = traffic_.find(socket);
  return it == traffic_.end() ? std::vector<TrafficPiece>{} : it->second;
}

}  // namespace sim
