#include "Tcp4Network.h"

#include <poll.h>

#include <cerrno>
#include <vector>

#include "Tcp4Connection.h"

namespace sim {

void Tcp4Network::Signal(EFI_EVENT event) const {
  if (signal_) signal_(event);
}

size_t Tcp4Network::PendingReceives() const {
  size_t pending = 0;
  for (const Tcp4Connection* c : connections_) pending += c->PendingReceives();
  return pending;
}

void Tcp4Network::Poll() {
  // A notification that polls again (through Tcp4 Poll, say) finds the loop
  // already running and leaves the work to it.
  if (polling_) return;
  polling_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{polling_};

  std::vector<Tcp4Connection*> waiting;
  std::vector<pollfd> fds;
  for (Tcp4Connection* c : connections_) {
    if (c->HasPendingReceive() && c->Fd() >= 0) {
      waiting.push_back(c);
      fds.push_back({c->Fd(), POLLIN, 0});
    }
  }
  if (fds.empty()) return;
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (size_t i = 0; i < fds.size(); ++i) {
    // A notification may have closed a connection the loop is about to visit.
    if (fds[i].revents != 0 && Knows(waiting[i])) waiting[i]->CompleteReceives();
  }
}

bool Tcp4Network::WaitFor(Tcp4Connection& connection, short events, Clock::time_point deadline) {
  for (;;) {
    Poll();
    if (!connection.Connected()) return true;  // the caller finds out what happened
    const bool mine = !connection.HasPendingReceive() || events != POLLIN;
    std::vector<pollfd> fds;
    if (mine) fds.push_back({connection.Fd(), events, 0});
    for (Tcp4Connection* c : connections_) {
      if (c->HasPendingReceive() && c->Fd() >= 0) fds.push_back({c->Fd(), POLLIN, 0});
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int ready = ::poll(fds.data(), fds.size(), int(left > 60'000 ? 60'000 : left));
    if (advance_) {
      advance_(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - now).count()));
    }
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && mine && fds[0].revents != 0) {
      Poll();  // tokens of other connections first, as a tick would have done
      return true;
    }
  }
}

}  // namespace sim
