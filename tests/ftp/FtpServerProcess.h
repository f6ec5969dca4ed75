// A real FTP server (pyftpdlib or proftpd) run by tests/ftp/ftp_servers.py on
// 127.0.0.1 for the life of this object. A server that cannot be started is
// reported through Error(), and the test that needs it fails.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it to the program

namespace ftptest {

inline std::filesystem::path ServerScript() { return FTP_SERVERS_SCRIPT; }

class FtpServerProcess {
 public:
  // server: "pyftpdlib" or "proftpd"; root: the login folder, readable by all.
  // maxPerHost: connections from one host beyond this many are refused (0: no limit).
  FtpServerProcess(const std::string& server, const std::string& root, const std::string& user,
                   const std::string& password, unsigned maxPerHost = 0) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      error_ = "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The password goes through the environment, never the argument list.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("FTP_SERVER_PASSWORD=" + password);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {
        "/usr/bin/python3", ServerScript().string(), server, "--root", root, "--user", user, "--stdin-guard"};
    if (maxPerHost != 0) {
      args.push_back("--max-connections-per-host");
      args.push_back(std::to_string(maxPerHost));
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    guard_ = in[1];  // closing it stops the server even if this process dies
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      error_ = "cannot run /usr/bin/python3";
      return;
    }
    // The first line says "ready PORT" or "error: ...".
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char c[256];
      const ssize_t n = ::read(out[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, size_t(n));
    }
    ::close(out[0]);
    if (line.rfind("ready ", 0) == 0) {
      port_ = uint16_t(std::stoul(line.substr(6)));
    } else {
      error_ = line.empty() ? server + " did not start in time" : line.substr(0, line.find('\n'));
    }
  }

  ~FtpServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50'000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (guard_ >= 0) ::close(guard_);
  }

  FtpServerProcess(const FtpServerProcess&) = delete;
  FtpServerProcess& operator=(const FtpServerProcess&) = delete;

  bool Ready() const { return port_ != 0; }
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int guard_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace ftptest
