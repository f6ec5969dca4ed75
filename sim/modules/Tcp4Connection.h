// One TCP connection of the host, seen by firmware as an EFI_TCP4_PROTOCOL
// instance. The socket transport opens, uses and closes it synchronously;
// a module may also hand the instance receive tokens directly, which the
// board's event loop (Tcp4Network) completes asynchronously, in order, before
// any later synchronous receive on the same connection.
//
// Of the protocol's functions, GetModeData, Transmit, Receive, Close, Cancel
// and Poll are offered. Configure, Routes, Connect and Accept answer
// EFI_UNSUPPORTED: the connection's life belongs to the transport that made it.
//
// They answer as OVMF's TCP driver does: a token whose DataLength is not its
// fragments' sum is refused (EFI_INVALID_PARAMETER); a receive posted once the
// peer has closed and everything is read fails at once with
// EFI_CONNECTION_FIN, no token queued; after Close, Transmit and Receive are
// refused with EFI_ACCESS_DENIED and another Close completes at once, until
// the transport connects again.
#pragma once

#include <Protocol/Tcp4.h>

#include <cstdint>
#include <deque>
#include <functional>

#include "Tcp4Network.h"

namespace sim {

class Tcp4Connection {
 public:
  using Clock = Tcp4Network::Clock;

  explicit Tcp4Connection(Tcp4Network& network);
  // Pending tokens complete with EFI_ABORTED.
  ~Tcp4Connection();
  Tcp4Connection(const Tcp4Connection&) = delete;
  Tcp4Connection& operator=(const Tcp4Connection&) = delete;

  EFI_TCP4_PROTOCOL* Protocol() { return &record_.protocol; }
  // The connection behind a protocol pointer, or null when it is none of ours.
  static Tcp4Connection* FromProtocol(EFI_TCP4_PROTOCOL* protocol);

  // address: first octet in the lowest-addressed byte; port in host order. A
  // connection still open is closed first.
  EFI_STATUS Connect(uint32_t address, uint16_t port, Clock::time_point deadline);
  // Closes the connection; pending tokens complete with EFI_ABORTED.
  void Disconnect();
  bool Connected() const { return fd_ >= 0; }

  // The transport's synchronous side. Receive writes at most *count bytes and
  // reports in *count how many came; a peer that closed gives EFI_CONNECTION_FIN.
  EFI_STATUS Send(const void* data, size_t count, Clock::duration idleTimeout);
  EFI_STATUS Receive(void* destination, uint32_t* count, Clock::time_point deadline);

  // Sees every byte the connection carries, sent (true) or received, in order.
  using Tap = std::function<void(bool sent, const void* bytes, size_t count)>;
  void SetTap(Tap tap) { tap_ = std::move(tap); }
  // Ends a receive at this offset of the received stream, as a TCP stack may
  // cut a stream anywhere; 0 for none. Counted from the connection's start.
  void SetCut(uint64_t offset) { cut_ = offset; }

  // The token side, for the event loop.
  int Fd() const { return fd_; }
  bool HasPendingReceive() const { return !receives_.empty(); }
  size_t PendingReceives() const { return receives_.size(); }
  // Completes queued receive tokens with what has arrived; never waits.
  void CompleteReceives();

  // EFI_TCP4_PROTOCOL functions, after the instance is found.
  EFI_STATUS GetModeData(EFI_TCP4_CONNECTION_STATE* state, EFI_TCP4_CONFIG_DATA* config);
  EFI_STATUS Transmit(EFI_TCP4_IO_TOKEN* token);
  EFI_STATUS QueueReceive(EFI_TCP4_IO_TOKEN* token);
  EFI_STATUS Close(EFI_TCP4_CLOSE_TOKEN* token);
  EFI_STATUS Cancel(EFI_TCP4_COMPLETION_TOKEN* token);
  EFI_STATUS PollNetwork();

 private:
  // The protocol record first, so a protocol pointer leads back here.
  struct Record {
    EFI_TCP4_PROTOCOL protocol;
    Tcp4Connection* self;
  };

  void Complete(EFI_TCP4_COMPLETION_TOKEN* token, EFI_STATUS status);
  void Prefault(void* destination, uint32_t room);
  void AbortPending();
  // Whether the peer has closed and no byte is left to read; never waits.
  bool PeerClosedAndRead();
  // The room a receive may fill, shortened to end at the cut.
  uint32_t CutRoom(uint32_t room) const;
  void Carried(bool sent, const void* bytes, size_t count);

  Record record_;
  Tcp4Network& network_;
  int fd_ = -1;
  bool peerClosed_ = false;
  bool userClosed_ = false;  // a module closed the connection through Close
  Tap tap_;
  uint64_t cut_ = 0;
  uint64_t receivedOffset_ = 0;
  std::deque<EFI_TCP4_IO_TOKEN*> receives_;
  // The destination stretch already brought into memory.
  uintptr_t prefaultedFrom_ = 0;
  uintptr_t prefaultedTo_ = 0;
};

}  // namespace sim
