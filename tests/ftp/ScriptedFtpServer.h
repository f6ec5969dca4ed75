// A small FTP server on 127.0.0.1 that plays scripted replies, for the edge
// cases real servers do not produce on demand. It serves control connections
// one after another on a thread of its own; every command line it receives is
// kept in order, and each verb's answer is a handler the test may replace.
//
//   ftptest::ScriptedFtpServer server("file bytes");
//   server.On("PASV", [](auto& s, auto&) { s.OpenPassive(); s.Reply("227 no list here\r\n"); });
//   server.Start();
//
// By default it accepts any login, answers CWD, MLST with the file's size,
// TYPE, PASV on a fresh loopback port, RETR with the file and "226 ", and QUIT.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ftptest {

using namespace std::chrono_literals;

// Blocking waits of the server give up after this long, so a broken client
// never hangs a test.
constexpr auto kServerWait = 10s;

inline int ListenOnLoopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// -1 when nothing connected in time or the server is stopping.
inline int AcceptWithin(int listener, std::chrono::milliseconds wait, const std::atomic<bool>& stopping) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!stopping && std::chrono::steady_clock::now() < deadline) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

inline void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

class ScriptedFtpServer {
 public:
  // The server side of one control connection, as the handlers see it.
  class Session {
   public:
    Session(ScriptedFtpServer& server, int control) : server_(server), control_(control) {}
    ~Session() {
      CloseData();
      if (passive_ >= 0) ::close(passive_);
    }

    ScriptedFtpServer& Server() { return server_; }
    // Sent exactly as given: the test writes the CR LF.
    void Reply(std::string_view text) { SendAll(control_, text); }
    void Pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
    // Ends the session after the current handler.
    void End() { ended_ = true; }
    bool Ended() const { return ended_; }

    // A fresh passive listener on the loopback; its port.
    uint16_t OpenPassive() {
      if (passive_ >= 0) ::close(passive_);
      passive_ = ListenOnLoopback(&passivePort_);
      return passivePort_;
    }
    // The standard reply for a host given as "h1,h2,h3,h4".
    std::string PassiveReply(const std::string& host = "127,0,0,1") const {
      return "227 Entering Passive Mode (" + host + "," + std::to_string(passivePort_ >> 8) + "," +
             std::to_string(passivePort_ & 0xFF) + ").\r\n";
    }
    bool AcceptData() {
      if (passive_ < 0) return false;
      CloseData();
      data_ = AcceptWithin(passive_, kServerWait, server_.stopping_);
      return data_ >= 0;
    }
    void SendData(std::string_view bytes) {
      if (data_ >= 0) SendAll(data_, bytes);
    }
    void CloseData() {
      if (data_ >= 0) ::close(data_);
      data_ = -1;
    }
    // Holds the data connection open until the client closes it (true) or the
    // wait is over (false); whatever the client sends meanwhile is dropped.
    bool WaitForDataClose(std::chrono::milliseconds wait) {
      if (data_ < 0) return false;
      const auto deadline = std::chrono::steady_clock::now() + wait;
      char chunk[512];
      while (!server_.stopping_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{data_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        if (::recv(data_, chunk, sizeof chunk, 0) <= 0) return true;
      }
      return false;
    }

   private:
    ScriptedFtpServer& server_;
    int control_;
    int passive_ = -1;
    uint16_t passivePort_ = 0;
    int data_ = -1;
    bool ended_ = false;
  };

  using Handler = std::function<void(Session&, const std::string& argument)>;

  explicit ScriptedFtpServer(std::string file = {}) : file_(std::move(file)) {
    listener_ = ListenOnLoopback(&port_);
    On("USER", [](Session& s, const std::string&) { s.Reply("331 Password required.\r\n"); });
    On("PASS", [](Session& s, const std::string&) { s.Reply("230 Logged in.\r\n"); });
    On("CWD", [](Session& s, const std::string&) { s.Reply("250 Directory changed.\r\n"); });
    On("MLST", [](Session& s, const std::string& name) { s.Reply(ListingFor(name, s.Server().AnnouncedSize())); });
    On("TYPE", [](Session& s, const std::string&) { s.Reply("200 Type set to I.\r\n"); });
    On("PASV", [](Session& s, const std::string&) {
      s.OpenPassive();
      s.Reply(s.PassiveReply());
    });
    On("RETR", [](Session& s, const std::string&) {
      s.Reply("150 Opening BINARY mode data connection.\r\n");
      if (!s.AcceptData()) return;
      s.SendData(s.Server().File());
      s.CloseData();
      s.Reply("226 Transfer complete.\r\n");
    });
    On("QUIT", [](Session& s, const std::string&) {
      s.Reply("221 Goodbye.\r\n");
      s.End();
    });
  }

  ~ScriptedFtpServer() {
    stopping_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (control_ >= 0) ::shutdown(control_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  // Handlers are set before Start.
  void On(const std::string& verb, Handler handler) { handlers_[verb] = std::move(handler); }
  void Greeting(std::string text) { greeting_ = std::move(text); }
  // Greets by a handler instead (its argument is empty).
  void GreetWith(Handler handler) { greeter_ = std::move(handler); }
  // The size the listing announces, when it is not the file's.
  void Announce(uint64_t size) { announced_ = size; }
  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }

  uint16_t Port() const { return port_; }
  const std::string& File() const { return file_; }
  uint64_t AnnouncedSize() const { return announced_.value_or(file_.size()); }

  // Every command line received, without its CR LF, once the session in
  // progress has ended (the client closed it, or QUIT did): a client may be
  // done with a reply before the server is done with the session.
  std::vector<std::string> Commands() const {
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (control_ < 0 || std::chrono::steady_clock::now() >= deadline) return commands_;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<std::string> Verbs() const {
    std::vector<std::string> verbs;
    for (const std::string& line : Commands()) verbs.push_back(line.substr(0, line.find(' ')));
    return verbs;
  }
  size_t Sessions() const { return sessions_; }

  // A machine listing of one file in the shape servers send.
  static std::string ListingFor(const std::string& name, uint64_t size) {
    return "250-Listing " + name + "\r\n modify=20260101000000;perm=r;size=" + std::to_string(size) + ";type=file; " +
           name + "\r\n250 End\r\n";
  }

 private:
  void Serve() {
    while (!stopping_) {
      const int control = AcceptWithin(listener_, 50ms, stopping_);
      if (control < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        control_ = control;
      }
      ++sessions_;
      RunSession(control);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        control_ = -1;
      }
      ::close(control);
    }
  }

  void RunSession(int control) {
    Session session(*this, control);
    if (greeter_) {
      greeter_(session, {});
    } else {
      session.Reply(greeting_);
    }
    std::string pending;
    char chunk[4096];
    while (!stopping_ && !session.Ended()) {
      const size_t end = pending.find("\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(control, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        pending.append(chunk, size_t(n));
        continue;
      }
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(line);
      }
      const size_t blank = line.find(' ');
      std::string verb = line.substr(0, blank);
      for (char& c : verb) c = char(std::toupper(static_cast<unsigned char>(c)));
      const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
      auto handler = handlers_.find(verb);
      if (handler == handlers_.end()) {
        session.Reply("500 Unknown command.\r\n");
      } else {
        handler->second(session, argument);
      }
    }
  }

  std::string file_;
  std::optional<uint64_t> announced_;
  std::string greeting_ = "220 Scripted FTP server ready.\r\n";
  std::map<std::string, Handler> handlers_;
  Handler greeter_;
  int listener_ = -1;
  uint16_t port_ = 0;
  int control_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> sessions_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace ftptest
