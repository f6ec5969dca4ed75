// `boardsim fetch` as a person runs it: the command line, its exit status and
// what it says, and what the FTP server on the other end saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../ftp/ScriptedFtpServer.h"

namespace {

namespace fs = std::filesystem;
using ftptest::ScriptedFtpServer;
using namespace std::chrono_literals;

// How long a boardsim run may take before it counts as hung: far beyond what a
// run takes on a loaded machine, which no case waits out.
constexpr auto kCommandWait = std::chrono::minutes(5);

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs boardsim with the arguments as given (no shell), standard input from
// the text.
CommandResult Boardsim(const std::vector<std::string>& arguments, const std::string& input = {}) {
  CommandResult run;
  const fs::path inputFile = fs::temp_directory_path() / ("boardsim-stdin-" + std::to_string(::getpid()));
  std::ofstream(inputFile, std::ios::binary) << input;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return run;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  // No terminal to ask a password on: setsid leaves the child without one.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::vector<std::string> all = {BOARDSIM_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, BOARDSIM_PATH, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (spawned == 0) {
    // The end of its output is the event waited for; the bound only keeps a
    // boardsim that hangs from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + kCommandWait;
    char chunk[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        run.output += "\n(boardsim did not end within the bound and was killed)";
        break;
      }
      pollfd p{pipeFds[0], POLLIN, 0};
      if (::poll(&p, 1, int(std::min<int64_t>(left.count(), 1000))) <= 0) continue;  // nothing yet, or a signal
      const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      run.output.append(chunk, size_t(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipeFds[0]);
  fs::remove(inputFile);
  return run;
}

TEST(BoardsimFetch, UrlOrPasswordWithALineBreakOrNulIsRefusedBeforeConnecting) {
  struct Case {
    const char* name;
    std::string login;  // before the "@"
    std::string path;
    std::string stdinPassword;  // with --password-stdin when not empty
    const char* what;           // named in the message
  };
  const Case cases[] = {
      {"escaped CR LF in the user name", "tester%0D%0ADELE%20f.bin:pw", "f.bin", "", "user name"},
      {"escaped LF in the password", "tester:pw%0ADELE%20f.bin", "f.bin", "", "password"},
      {"escaped CR in the folder", "tester:pw", "pub%0D/f.bin", "", "path"},
      {"escaped NUL in the file name", "tester:pw", "f.bin%00.txt", "", "path"},
      {"plain CR LF in the path", "tester:pw", "f.bin\r\nDELE f.bin", "", "path"},
      {"CR at the end of a password line", "tester", "f.bin", "pw\r\n", "password"},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server("x");
    server.Start();
    const std::string url = "ftp://" + c.login + "@127.0.0.1:" + std::to_string(server.Port()) + "/" + c.path;
    std::vector<std::string> arguments = {"fetch", url, "-q", "-o", "/dev/null"};
    if (!c.stdinPassword.empty()) arguments.push_back("--password-stdin");
    const CommandResult run = Boardsim(arguments, c.stdinPassword);

    EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(std::string("the ") + c.what), std::string::npos) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find("CR, LF or NUL"), std::string::npos) << c.name << ": " << run.output;
    EXPECT_EQ(server.Sessions(), 0u) << c.name;
    EXPECT_TRUE(server.Commands().empty()) << c.name;
  }
}

TEST(BoardsimFetch, CleanUrlDownloadsTheFile) {
  ScriptedFtpServer server("twelve bytes");
  server.Start();
  const fs::path saved = fs::temp_directory_path() / ("boardsim-fetch-" + std::to_string(::getpid()));
  const std::string url = "ftp://tester:p%40ss@127.0.0.1:" + std::to_string(server.Port()) + "/pub/f.bin";
  const CommandResult run = Boardsim({"fetch", url, "-q", "-o", saved.string()});

  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "twelve bytes");
  EXPECT_EQ(server.Commands().at(1), "PASS p@ss") << "escapes are decoded";
  fs::remove(saved);
}

// A failed download says, as curl does, which step failed and what the server
// last said, from what the board's TCP stand-in carried.
TEST(BoardsimFetch, FailureNamesTheStepAndTheServersLastReply) {
  struct Case {
    const char* name;
    const char* verb;  // "" for the greeting
    std::string reply;
    std::string message;
    std::vector<std::string> options = {};
  };
  const Case cases[] = {
      {"wrong password", "PASS", "530 Login incorrect.\r\n", "the server refused the login: 530 Login incorrect."},
      {"missing file", "MLST", "550 No such file.\r\n", "the server has no such file: 550 No such file."},
      {"missing file at RETR", "RETR", "550 Gone.\r\n", "the server has no such file: 550 Gone."},
      {"missing folder", "CWD", "550-No\r\n550 such folder.\r\n", "the server has no such folder: 550 such folder."},
      {"connection refused", "", "421 Too many users.\r\n", "the server refused the connection: 421 Too many users."},
      {"no MLST", "MLST", "502 Not implemented.\r\n", "the server does not support MLST"},
      {"no binary mode", "TYPE", "504 No.\r\n", "the server refused binary mode: 504 No."},
      {"transfer aborted", "RETR", "150 Go.\r\n426 Broken.\r\n", "the transfer failed after 0 of 1 bytes: 426 Broken."},
      {"data connection closed", "RETR", "150 Go.\r\n", "the data connection ended after 0 of 1 bytes"},
      {"reply too long for the buffer",
       "USER",
       "331 " + std::string(60, 'x') + "\r\n",
       "the reply to USER does not fit the command buffer of 48 bytes; give a larger --buffer-size",
       {"--buffer-size", "48"}},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server("x");
    const std::string reply = c.reply;
    const auto answer = [reply](ScriptedFtpServer::Session& s, const std::string&) {
      // A transfer that starts opens the data connection; the server's
      // abort, if any, comes before it closes it.
      if (reply.rfind("150 ", 0) == 0) {
        const size_t end = reply.find('\n') + 1;
        s.Reply(reply.substr(0, end));
        if (!s.AcceptData()) return;
        s.Reply(reply.substr(end));
        s.Pause(200ms);
        s.CloseData();
        return;
      }
      s.Reply(reply);
    };
    if (*c.verb == 0) {
      server.GreetWith(answer);
    } else {
      server.On(c.verb, answer);
    }
    server.Start();
    const std::string url = "ftp://tester:secret-pw@127.0.0.1:" + std::to_string(server.Port()) + "/pub/f.bin";
    std::vector<std::string> arguments = {"fetch", url, "-q", "-o", "/dev/null"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const CommandResult run = Boardsim(arguments);

    EXPECT_EQ(run.exitCode, 1) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
    EXPECT_EQ(run.output.find("secret-pw"), std::string::npos) << c.name << ": " << run.output;
  }

  // Nothing listens: the connection itself is refused.
  uint16_t port = 0;
  ::close(ftptest::ListenOnLoopback(&port));
  const CommandResult run =
      Boardsim({"fetch", "ftp://tester:pw@127.0.0.1:" + std::to_string(port) + "/f.bin", "-q", "-o", "/dev/null"});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(
      run.output.find("cannot connect to the server at 127.0.0.1:" + std::to_string(port) + ": connection refused"),
      std::string::npos)
      << run.output;
}

TEST(BoardsimFetch, LogShowsTheDialogueWithThePasswordMasked) {
  ScriptedFtpServer server("twelve bytes");
  server.Start();
  const std::string url = "ftp://tester:secret-pw@127.0.0.1:" + std::to_string(server.Port()) + "/pub/f.bin";
  const CommandResult run = Boardsim({"fetch", url, "-q", "--log", "-o", "/dev/null"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  for (const char* line :
       {"  < 220 Scripted FTP server ready.", "  > USER tester", "  < 331 Password required.", "  > PASS ****",
        "  > CWD pub/", "  > RETR f.bin", "  < 226 Transfer complete.", "  > QUIT"}) {
    EXPECT_NE(run.output.find(std::string(line) + "\n"), std::string::npos) << line << " in:\n" << run.output;
  }
  EXPECT_EQ(run.output.find("secret-pw"), std::string::npos) << run.output;
}

TEST(BoardsimFetch, BufferTooSmallForTheCommandsOrAnIpv6AddressIsRefusedBeforeConnecting) {
  ScriptedFtpServer server("x");
  server.Start();
  const std::string port = std::to_string(server.Port());
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // "PASS " + 20 characters + CR LF + NUL: 28 bytes.
  const std::string password(20, 'p');
  const Case cases[] = {
      {"one byte short",
       {"ftp://tester:" + password + "@127.0.0.1:" + port + "/f.bin", "--buffer-size", "27"},
       "--buffer-size 27 is too small: the command buffer must hold 28 bytes"},
      {"IPv6 with a port", {"ftp://tester:pw@[::1]:" + port + "/f.bin"}, "IPv6 addresses are not supported"},
      {"IPv6 without a port", {"ftp://tester:pw@[::1]/f.bin"}, "IPv6 addresses are not supported"},
      {"IPv6 unbracketed", {"ftp://tester:pw@::1/f.bin"}, "IPv6 addresses are not supported"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"fetch", "-q", "-o", "/dev/null"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CommandResult run = Boardsim(arguments);
    EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
    EXPECT_EQ(run.output.find("bad port"), std::string::npos) << c.name << ": " << run.output;
  }
  EXPECT_EQ(server.Sessions(), 0u);
  // The size that holds the commands is taken.
  const CommandResult fits = Boardsim({"fetch", "ftp://tester:" + password + "@127.0.0.1:" + port + "/f.bin",
                                       "--buffer-size", "28", "-q", "-o", "/dev/null"});
  EXPECT_EQ(fits.exitCode, 1) << "the server's replies are longer: " << fits.output;
  EXPECT_NE(fits.output.find("does not fit the command buffer of 28 bytes"), std::string::npos) << fits.output;
  EXPECT_EQ(server.Sessions(), 1u);
}

}  // namespace
