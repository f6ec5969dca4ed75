// The board's network event loop: the part of a firmware TCP driver that runs
// on the timer tick. While a module waits in a synchronous socket call, the
// loop watches every connection with a pending EFI_TCP4 receive token, fills
// the token when data arrives and signals its event at TPL_NOTIFY. Waits use
// real time and always end: at readiness or at the caller's deadline.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>

namespace sim {

class Tcp4Connection;

class Tcp4Network {
 public:
  using Clock = std::chrono::steady_clock;

  // How a completed token's event reaches the DXE core; unset, tokens complete
  // without a signal (no boot to notify).
  void SetSignal(std::function<void(EFI_EVENT)> signal) { signal_ = std::move(signal); }
  void Signal(EFI_EVENT event) const;
  // How time spent waiting reaches the board's clock, so that its timers fire
  // while a module waits for the network; unset, the clock stands still.
  void SetClock(std::function<void(uint64_t nanoseconds)> advance) { advance_ = std::move(advance); }

  void Add(Tcp4Connection* connection) { connections_.insert(connection); }
  void Remove(Tcp4Connection* connection) { connections_.erase(connection); }
  bool Knows(const Tcp4Connection* connection) const {
    return connections_.count(const_cast<Tcp4Connection*>(connection)) != 0;
  }

  // Completes every pending receive token whose data has arrived; never waits.
  void Poll();
  // Waits until the connection's socket is ready for events (POLLIN/POLLOUT)
  // with no receive token of its own ahead of the caller, completing other
  // tokens meanwhile. false when the deadline passed first.
  bool WaitFor(Tcp4Connection& connection, short events, Clock::time_point deadline);

  size_t PendingReceives() const;

 private:
  std::set<Tcp4Connection*> connections_;
  std::function<void(EFI_EVENT)> signal_;
  std::function<void(uint64_t)> advance_;
  bool polling_ = false;
};

}  // namespace sim
