// Stand-in for the firmware's socket transport module: publishes
// SOCKET_TRANSPORT_PROTOCOL over real TCP sockets of the host. Each socket
// carries its connection's EFI_TCP4_PROTOCOL instance (Tcp4Connection), and
// every wait inside Connect, Send and Receive runs the board's network event
// loop, so receive tokens posted directly on a connection complete while a
// module sits in a synchronous call, as they would on a firmware timer tick.
//
//   sim::SocketTransport transport;
//   board.BeginBoot();
//   transport.Install(board.Core());
//
// Timeouts given by the caller count in units of one second of real time;
// SetTimeoutUnit shortens the unit for tests. Connect waits at most
// kConnectTimeout units. Time spent waiting moves the board's clock on by as
// much, so its timers fire during a download as they would on a board.
// Payloads are never logged (a password travels here); connects are. What the
// connections carried is kept in memory only when asked for (KeepTraffic).
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Protocol/FtpTransfer.h>
#include <Protocol/SocketTransport.h>
#include "Tcp4Connection.h"
#include "Tcp4Network.h"

namespace sim {

class DxeCore;

class SocketTransport {
 public:
  static constexpr uint32_t kDefaultBufferSize = 1024;
  static constexpr uint32_t kConnectTimeout = 20;

  struct ConnectRecord {
    uint64_t socket;      // socket number, from 1 in creation order
    std::string address;  // dotted form
    uint16_t port;
    EFI_STATUS status;
  };

  // A receive that waited its whole timeout and got nothing.
  struct TimeoutRecord {
    uint64_t socket;
    UINT32 timeout;  // in the caller's units
  };
  // Bytes a socket's connections carried, in order; runs of one direction
  // are joined.
  struct TrafficPiece {
    bool sent;
    std::string bytes;
  };
  static constexpr size_t kTrafficLimit = 64 * 1024;  // kept per socket

  SocketTransport();
  ~SocketTransport();
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  // Publishes the protocol in this boot's handle database; completed tokens
  // signal their events through this core. Contexts of an earlier boot go.
  void Install(DxeCore& core);

  // BufferSize of the contexts created from now on.
  void SetBufferSize(uint32_t bytes) { bufferSize_ = bytes; }
  void SetTimeoutUnit(std::chrono::milliseconds unit) { timeoutUnit_ = unit; }
  // Keeps the first kTrafficLimit bytes each socket carries, for Traffic.
  void KeepTraffic(bool keep) { keepTraffic_ = keep; }
  // Connections made from now on to this remote port end a receive at this
  // offset of the stream they receive, as a real TCP stack may cut it.
  void CutReceivedStream(uint16_t port, uint64_t offset) {
    cutPort_ = port;
    cutOffset_ = offset;
  }

  // What a test or a person can observe.
  const std::vector<ConnectRecord>& Connects() const { return connects_; }
  size_t LiveContexts() const { return contexts_.size(); }
  size_t LiveSockets() const { return sockets_.size(); }
  size_t PendingReceives() const { return network_.PendingReceives(); }
  // Bytes received on all sockets, as the transport handed them out.
  uint64_t BytesReceived() const { return bytesReceived_; }
  const std::vector<TimeoutRecord>& TimedOutReceives() const { return timedOut_; }
  // Empty for a socket that carried nothing or when traffic is not kept.
  std::vector<TrafficPiece> Traffic(uint64_t socket) const;
  SOCKET_TRANSPORT_PROTOCOL* Protocol() { return &protocol_; }
  Tcp4Network& Network() { return network_; }

  // The operations behind the table, with the records already checked.
  struct Context;
  struct Socket;
  EFI_STATUS CreateContext(SOCKET_TRANSPORT_CONTEXT** context);
  EFI_STATUS DestroyContext(SOCKET_TRANSPORT_CONTEXT* context);
  EFI_STATUS CreateSocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET** socket);
  EFI_STATUS DestroySocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket);
  EFI_STATUS SetRemote(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, UINT32 address, UINT16 port);
  EFI_STATUS Connect(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket);
  EFI_STATUS Disconnect(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket);
  EFI_STATUS Poll(SOCKET_TRANSPORT_CONTEXT* context);
  EFI_STATUS Send(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, const void* buffer, UINTN count,
                  UINT32 timeout);
  EFI_STATUS Receive(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket, void* destination,
                     UINT32* count, UINT32 timeout);

  // The transport that the protocol's functions reach, or null.
  static SocketTransport* Installed();

 private:
  Context* FindContext(SOCKET_TRANSPORT_CONTEXT* record) const;
  Socket* FindSocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* record) const;
  std::chrono::steady_clock::duration Units(UINT32 timeout) const { return timeout * timeoutUnit_; }
  bool Injected(const char* operation, EFI_STATUS* status) const;
  void Log(const std::string& line) const;

  SOCKET_TRANSPORT_PROTOCOL protocol_{};
  DxeCore* core_ = nullptr;
  Tcp4Network network_;
  std::map<SOCKET_TRANSPORT_CONTEXT*, std::unique_ptr<Context>> contexts_;
  std::map<SOCKET_TRANSPORT_SOCKET*, std::unique_ptr<Socket>> sockets_;
  std::vector<ConnectRecord> connects_;
  uint32_t bufferSize_ = kDefaultBufferSize;
  std::chrono::milliseconds timeoutUnit_{1000};
  uint64_t nextSocket_ = 1;
  uint64_t bytesReceived_ = 0;
  std::vector<TimeoutRecord> timedOut_;
  bool keepTraffic_ = false;
  std::map<uint64_t, std::vector<TrafficPiece>> traffic_;
  std::map<uint64_t, size_t> trafficBytes_;
  uint16_t cutPort_ = 0;
  uint64_t cutOffset_ = 0;
};

}  // namespace sim
