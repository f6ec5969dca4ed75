#include "Tcp4Connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace sim {

namespace {

// Every live connection, so that a protocol pointer from a module is checked
// before it is followed.
std::set<const Tcp4Connection*>& Live() {
  // Built on first use, so a connection constructed during static initialisation already finds the
  // set.
  static std::set<const Tcp4Connection*> live;
  return live;
}

Tcp4Connection* Find(EFI_TCP4_PROTOCOL* self) { return Tcp4Connection::FromProtocol(self); }

// Expects an errno value that means failure. Errors without a case of their own, ECONNABORTED
// among them, become EFI_DEVICE_ERROR.
EFI_STATUS ErrnoStatus(int error) {
  switch (error) {
    case ECONNREFUSED: return EFI_CONNECTION_REFUSED;
    case ECONNRESET:
    case EPIPE: return EFI_CONNECTION_RESET;
    case ETIMEDOUT: return EFI_TIMEOUT;
    case ENETUNREACH:
    case EHOSTUNREACH: return EFI_NOT_FOUND;
    default: return EFI_DEVICE_ERROR;
  }
}

// --- The protocol table -----------------------------------------------------------------

EFI_STATUS EFIAPI GetModeData(EFI_TCP4_PROTOCOL* self, EFI_TCP4_CONNECTION_STATE* state, EFI_TCP4_CONFIG_DATA* config,
                              void* ip4ModeData, void* mnpConfigData, void* snpModeData) {
  Tcp4Connection* c = Find(self);
  if (c == nullptr) return EFI_INVALID_PARAMETER;
  // The lower layers' mode records are not simulated.
  if (ip4ModeData != nullptr || mnpConfigData != nullptr || snpModeData != nullptr) return EFI_UNSUPPORTED;
  return c->GetModeData(state, config);
}

// The pointer is judged before the request: an unknown one gives EFI_INVALID_PARAMETER even though
// the function is not offered. The next three functions do the same.
EFI_STATUS EFIAPI Configure(EFI_TCP4_PROTOCOL* self, EFI_TCP4_CONFIG_DATA*) {
  return Find(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Routes(EFI_TCP4_PROTOCOL* self, BOOLEAN, EFI_IPv4_ADDRESS*, EFI_IPv4_ADDRESS*, EFI_IPv4_ADDRESS*) {
  return Find(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConnectToken(EFI_TCP4_PROTOCOL* self, EFI_TCP4_CONNECTION_TOKEN*) {
  return Find(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Accept(EFI_TCP4_PROTOCOL* self, EFI_TCP4_LISTEN_TOKEN*) {
  return Find(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Transmit(EFI_TCP4_PROTOCOL* self, EFI_TCP4_IO_TOKEN* token) {
  Tcp4Connection* c = Find(self);
  return c == nullptr ? EFI_INVALID_PARAMETER : c->Transmit(token);
}

EFI_STATUS EFIAPI Receive(EFI_TCP4_PROTOCOL* self, EFI_TCP4_IO_TOKEN* token) {
  Tcp4Connection* c = Find(self);
  return c == nullptr ? EFI_INVALID_PARAMETER : c->QueueReceive(token);
}

EFI_STATUS EFIAPI Close(EFI_TCP4_PROTOCOL* self, EFI_TCP4_CLOSE_TOKEN* token) {
  Tcp4Connection* c = Find(self);
  return c == nullptr ? EFI_INVALID_PARAMETER : c->Close(token);
}

EFI_STATUS EFIAPI Cancel(EFI_TCP4_PROTOCOL* self, EFI_TCP4_COMPLETION_TOKEN* token) {
  Tcp4Connection* c = Find(self);
  return c == nullptr ? EFI_INVALID_PARAMETER : c->Cancel(token);
}

EFI_STATUS EFIAPI Poll(EFI_TCP4_PROTOCOL* self) {
  Tcp4Connection* c = Find(self);
  return c == nullptr ? EFI_INVALID_PARAMETER : c->PollNetwork();
}

// Copied into each connection's record, so the address of the copy, not its contents, tells the
// connections apart. The entries are positional and must follow the member order of
// EFI_TCP4_PROTOCOL.
constexpr EFI_TCP4_PROTOCOL kProtocol = {GetModeData, Configure, Routes, ConnectToken, Accept,
                                         Transmit,    Receive,   Close,  Cancel,       Poll};

// As the firmware's TCP driver checks a token: the data length must be the
// fragments' sum, a token that gives no room is refused.
bool ValidFragments(UINT32 dataLength, UINT32 count, const EFI_TCP4_FRAGMENT_DATA* table, bool needRoom) {
  if (count == 0) return false;
  uint64_t total = 0;
  for (UINT32 i = 0; i < count; ++i) {
    if (table[i].FragmentBuffer == nullptr && table[i].FragmentLength != 0) return false;
    total += table[i].FragmentLength;
  }
  return total == dataLength && (!needRoom || total != 0);
}

}  // namespace

Tcp4Connection::Tcp4Connection(Tcp4Network& network) : record_{kProtocol, this}, network_(network) {
  Live().insert(this);
  network_.Add(this);
}

// Disconnect comes first, while the connection is still registered, so a notification for an
// aborted token can still use its protocol pointer.
Tcp4Connection::~Tcp4Connection() {
  Disconnect();
  network_.Remove(this);
  Live().erase(this);
}

// Compares addresses only and never reads through the argument, so a stale or foreign pointer
// gives null instead of being followed.
Tcp4Connection* Tcp4Connection::FromProtocol(EFI_TCP4_PROTOCOL* protocol) {
  if (protocol == nullptr) return nullptr;
  for (const Tcp4Connection* c : Live()) {
    if (&c->record_.protocol == protocol) return const_cast<Tcp4Connection*>(c);
  }
  return nullptr;
}

// --- Connection -------------------------------------------------------------------------------

EFI_STATUS Tcp4Connection::Connect(uint32_t address, uint16_t port, Clock::time_point deadline) {
  Disconnect();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return EFI_OUT_OF_RESOURCES;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  // The firmware's address has the first octet in its lowest byte: network order.
  std::memcpy(&remote.sin_addr, &address, sizeof address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    const int error = errno;
    ::close(fd);
    return ErrnoStatus(error);
  }
  fd_ = fd;
  peerClosed_ = false;
  receivedOffset_ = 0;
  if (!network_.WaitFor(*this, POLLOUT, deadline)) {
    Disconnect();
    return EFI_TIMEOUT;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    Disconnect();
    return ErrnoStatus(error != 0 ? error : ECONNABORTED);
  }
  return EFI_SUCCESS;
}

void Tcp4Connection::Disconnect() {
  AbortPending();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  peerClosed_ = false;
  userClosed_ = false;
}

bool Tcp4Connection::PeerClosedAndRead() {
  if (!peerClosed_) {
    char byte;
    peerClosed_ = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  return peerClosed_;
}

EFI_STATUS Tcp4Connection::Send(const void* data, size_t count, Clock::duration idleTimeout) {
  if (fd_ < 0) return EFI_NOT_STARTED;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  auto deadline = Clock::now() + idleTimeout;
  while (sent < count) {
    network_.Poll();
    if (fd_ < 0) return EFI_ABORTED;
    const ssize_t n = ::send(fd_, bytes + sent, count - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      Carried(true, bytes + sent, size_t(n));
      sent += size_t(n);
      deadline = Clock::now() + idleTimeout;  // progress: the wait starts again
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return ErrnoStatus(errno);
    if (!network_.WaitFor(*this, POLLOUT, deadline)) return EFI_TIMEOUT;
  }
  return EFI_SUCCESS;
}

void Tcp4Connection::Prefault(void* destination, uint32_t room) {
  // Firmware memory is all there; the host's fresh pool pages are not, and
  // faulting them in one at a time inside the copy from the socket costs more
  // than the copy. They are brought in ahead, a stretch per receive. Not as
  // huge pages: when the host has none free, it compacts memory for them
  // inside the fault, which made a download take anywhere from 0.3 to 1 s.
  constexpr uintptr_t kPage = 4096;
  constexpr uintptr_t kStretch = 8u << 20;
  constexpr uint32_t kWorthIt = 256u << 10;
  if (room < kWorthIt) return;
  const auto start = reinterpret_cast<uintptr_t>(destination);
  const uintptr_t end = start + room;
  // A receive into the stretch brought in last continues behind it.
  const bool continuing = start >= prefaultedFrom_ && start < prefaultedTo_;
  const uintptr_t from = ((continuing ? prefaultedTo_ : start) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = std::min(end, from + kStretch) & ~(kPage - 1);
  if (to <= from) return;
#ifdef MADV_POPULATE_WRITE
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
  if (!continuing) prefaultedFrom_ = start;
  prefaultedTo_ = to;
}

uint32_t Tcp4Connection::CutRoom(uint32_t room) const {
  if (cut_ > receivedOffset_ && cut_ - receivedOffset_ < room) return uint32_t(cut_ - receivedOffset_);
  return room;
}

void Tcp4Connection::Carried(bool sent, const void* bytes, size_t count) {
  if (!sent) receivedOffset_ += count;
  if (tap_ && count != 0) tap_(sent, bytes, count);
}

EFI_STATUS Tcp4Connection::Receive(void* destination, uint32_t* count, Clock::time_point deadline) {
  const uint32_t room = *count;
  *count = 0;
  if (fd_ < 0) return EFI_NOT_STARTED;
  if (room == 0) return EFI_BUFFER_TOO_SMALL;
  Prefault(destination, room);
  for (;;) {
    network_.Poll();
    if (fd_ < 0) return EFI_ABORTED;
    // Receive tokens queued earlier get the data first.
    if (!HasPendingReceive()) {
      if (peerClosed_) return EFI_CONNECTION_FIN;
      const ssize_t n = ::recv(fd_, destination, CutRoom(room), MSG_DONTWAIT);
      if (n > 0) {
        *count = uint32_t(n);
        Carried(false, destination, size_t(n));
        return EFI_SUCCESS;
      }
      if (n == 0) {
        peerClosed_ = true;
        return EFI_CONNECTION_FIN;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return ErrnoStatus(errno);
    }
    if (!network_.WaitFor(*this, POLLIN, deadline)) return EFI_TIMEOUT;
  }
}

// --- Tokens -----------------------------------------------------------------------------------

void Tcp4Connection::Complete(EFI_TCP4_COMPLETION_TOKEN* token, EFI_STATUS status) {
  token->Status = status;
  network_.Signal(token->Event);
}

void Tcp4Connection::CompleteReceives() {
  while (!receives_.empty() && fd_ >= 0) {
    EFI_TCP4_IO_TOKEN* token = receives_.front();
    EFI_TCP4_RECEIVE_DATA* rx = token->Packet.RxData;
    EFI_STATUS status = EFI_SUCCESS;
    ssize_t n = 0;
    if (peerClosed_) {
      status = EFI_CONNECTION_FIN;
    } else {
      std::vector<iovec> parts;
      uint64_t room = 0;
      for (UINT32 i = 0; i < rx->FragmentCount; ++i) room += rx->FragmentTable[i].FragmentLength;
      uint32_t left = CutRoom(uint32_t(std::min<uint64_t>(room, UINT32_MAX)));
      for (UINT32 i = 0; i < rx->FragmentCount && left != 0; ++i) {
        const uint32_t part = std::min(left, rx->FragmentTable[i].FragmentLength);
        parts.push_back({rx->FragmentTable[i].FragmentBuffer, part});
        left -= part;
      }
      msghdr message{};
      message.msg_iov = parts.data();
      message.msg_iovlen = parts.size();
      n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n == 0) {
        peerClosed_ = true;
        status = EFI_CONNECTION_FIN;
      } else if (n < 0) {
        status = ErrnoStatus(errno);
        n = 0;
      }
    }
    // The lengths say what came, fragment by fragment.
    size_t left = size_t(n);
    for (UINT32 i = 0; i < rx->FragmentCount; ++i) {
      const UINT32 used = UINT32(std::min<size_t>(left, rx->FragmentTable[i].FragmentLength));
      Carried(false, rx->FragmentTable[i].FragmentBuffer, used);
      rx->FragmentTable[i].FragmentLength = used;
      left -= used;
    }
    rx->DataLength = UINT32(n);
    receives_.pop_front();
    // The notification may run right here and queue or cancel tokens itself.
    Complete(&token->CompletionToken, status);
  }
}

void Tcp4Connection::AbortPending() {
  while (!receives_.empty()) {
    EFI_TCP4_IO_TOKEN* token = receives_.front();
    receives_.pop_front();
    Complete(&token->CompletionToken, EFI_ABORTED);
  }
}

EFI_STATUS Tcp4Connection::GetModeData(EFI_TCP4_CONNECTION_STATE* state, EFI_TCP4_CONFIG_DATA* config) {
  if (state != nullptr) {
    *state = fd_ < 0 ? Tcp4StateClosed : peerClosed_ ? Tcp4StateCloseWait : Tcp4StateEstablished;
  }
  if (config != nullptr) {
    // The state, if asked for, has been written by now even though the call fails.
    if (fd_ < 0) return EFI_NOT_STARTED;
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&remote), &length);
    *config = EFI_TCP4_CONFIG_DATA{};
    // The time to live and the subnet mask are fixed values, not read from the socket; addresses
    // stay in network order while ports are converted to host order.
    config->TimeToLive = 64;
    config->AccessPoint.UseDefaultAddress = 1;
    std::memcpy(config->AccessPoint.StationAddress.Addr, &local.sin_addr, 4);
    config->AccessPoint.SubnetMask = {{255, 0, 0, 0}};
    config->AccessPoint.StationPort = ntohs(local.sin_port);
    std::memcpy(config->AccessPoint.RemoteAddress.Addr, &remote.sin_addr, 4);
    config->AccessPoint.RemotePort = ntohs(remote.sin_port);
    config->AccessPoint.ActiveFlag = 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Connection::Transmit(EFI_TCP4_IO_TOKEN* token) {
  if (token == nullptr || token->CompletionToken.Event == nullptr || token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TCP4_TRANSMIT_DATA* tx = token->Packet.TxData;
  if (!ValidFragments(tx->DataLength, tx->FragmentCount, tx->FragmentTable, false)) return EFI_INVALID_PARAMETER;
  if (userClosed_) return EFI_ACCESS_DENIED;
  if (fd_ < 0) return EFI_NOT_STARTED;
  // Handed to the host's socket at once; the host sends it on.
  EFI_STATUS status = EFI_SUCCESS;
  for (UINT32 i = 0; i < tx->FragmentCount && !EFI_ERROR(status); ++i) {
    status = Send(tx->FragmentTable[i].FragmentBuffer, tx->FragmentTable[i].FragmentLength, std::chrono::seconds(5));
  }
  Complete(&token->CompletionToken, status);
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Connection::QueueReceive(EFI_TCP4_IO_TOKEN* token) {
  if (token == nullptr || token->CompletionToken.Event == nullptr || token->Packet.RxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TCP4_RECEIVE_DATA* rx = token->Packet.RxData;
  if (!ValidFragments(rx->DataLength, rx->FragmentCount, rx->FragmentTable, true)) return EFI_INVALID_PARAMETER;
  if (userClosed_) return EFI_ACCESS_DENIED;
  if (fd_ < 0) return EFI_NOT_STARTED;
  if (std::find(receives_.begin(), receives_.end(), token) != receives_.end()) return EFI_ACCESS_DENIED;
  // A peer that has closed, with nothing left to read, is reported by the
  // call itself: no token is queued.
  if (receives_.empty() && PeerClosedAndRead()) return EFI_CONNECTION_FIN;
  // Completed by the event loop, never here: the caller sees it only after a tick.
  receives_.push_back(token);
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Connection::Close(EFI_TCP4_CLOSE_TOKEN* token) {
  if (token == nullptr || token->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
  // Closed already: there is nothing more to do, and the token says so.
  if (!userClosed_ && fd_ < 0) return EFI_NOT_STARTED;
  Disconnect();
  userClosed_ = true;
  Complete(&token->CompletionToken, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Null aborts the whole queue and succeeds even when it is empty. Otherwise the token is matched
// by the address of the completion part inside a queued receive token.
EFI_STATUS Tcp4Connection::Cancel(EFI_TCP4_COMPLETION_TOKEN* token) {
  if (token == nullptr) {
    AbortPending();
    return EFI_SUCCESS;
  }
  for (auto it = receives_.begin(); it != receives_.end(); ++it) {
    if (&(*it)->CompletionToken == token) {
      // Erased before the signal, because the notification may change the queue; the iterator is
      // not used afterwards.
      receives_.erase(it);
      Complete(token, EFI_ABORTED);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Serves every connection of the network, not just this one. Called from a notification inside a
// running poll, it returns without doing anything.
EFI_STATUS Tcp4Connection::PollNetwork() {
  network_.Poll();
  return EFI_SUCCESS;
}

}  // namespace sim
