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

}  // namespace
