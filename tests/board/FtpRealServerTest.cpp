// Downloads through FtpTransferDxe from real FTP servers of the distribution,
// pyftpdlib and proftpd, each started on 127.0.0.1 for the test with its own
// configuration and stopped after. A server that is not installed fails the
// test. The bytes that arrive must be the bytes of the file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ftp/FtpServerProcess.h"
#include "ftp/FtpTestBoard.h"

namespace {

namespace fs = std::filesystem;

// A login folder with files of every size that matters, at the top and in a
// subfolder; readable by all, since proftpd serves them as nobody.
class ServedFolder {
 public:
  ServedFolder() {
    char pattern[] = "/tmp/ftp-served-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directory(root_ / "sub");
    std::mt19937 random(20260101);
    for (const char* folder : {"", "sub/"}) {
      for (const auto& [name, size] : kFiles) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = char(random());
        const std::string path = std::string(folder) + name;
        std::ofstream(root_ / path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        files_.push_back({path, std::move(bytes)});
      }
    }
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root_ / "sub", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    for (const auto& f : files_) {
      fs::permissions(root_ / f.path,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
  }
  ~ServedFolder() { fs::remove_all(root_); }

  struct File {
    std::string path;
    std::string bytes;
  };
  const std::vector<File>& Files() const { return files_; }
  std::string Root() const { return root_.string(); }

 private:
  static constexpr std::pair<const char*, size_t> kFiles[] = {
      {"empty.bin", 0}, {"one.bin", 1}, {"few.bin", 5 * 1024 + 7}, {"ten.bin", 10 * 1024 * 1024}};
  fs::path root_;
  std::vector<File> files_;
};

void DownloadEverything(const std::string& serverName) {
  const ServedFolder folder;
  const ftptest::Login login{"boardtest", "Real-Server.pw"};
  ftptest::FtpServerProcess server(serverName, folder.Root(), login.user, login.password);
  ASSERT_TRUE(server.Ready()) << serverName << ": " << server.Error();

  ftptest::FtpTestBoard t;
  for (const auto& file : folder.Files()) {
    for (const std::string& path : {file.path, "/" + file.path}) {
      FTP_TRANSFER_PROGRESS progress{};
      const ftptest::Download d = t.Get(server.Port(), path, &progress, nullptr, login);
      ASSERT_EQ(d.status, EFI_SUCCESS) << serverName << " " << path;
      EXPECT_EQ(d.poolBlockSize, file.bytes.size()) << serverName << " " << path;
      EXPECT_TRUE(d.bytes.size() == file.bytes.size() &&
                  (file.bytes.empty() || std::memcmp(d.bytes.data(), file.bytes.data(), file.bytes.size()) == 0))
          << serverName << " " << path << ": the bytes differ";
      EXPECT_EQ(progress.Total, file.bytes.size()) << serverName << " " << path;
      EXPECT_EQ(progress.Received, file.bytes.size()) << serverName << " " << path;
      EXPECT_EQ(d.transferStatus, EFI_SUCCESS) << serverName << " " << path << ": the server's 226";
      EXPECT_TRUE(d.poolBalanced) << serverName << " " << path;
    }
  }
  EXPECT_FALSE(t.board.Log().Contains(login.password));
}

// A failure is over at the server's reply: no receive waits out its timeout.
// A wrong password is the server's "530", after which the driver says QUIT; a
// missing file is the listing's "550"; a connection beyond the server's limit
// is refused in place of the greeting.
void FailuresEndAtTheServersReply(const std::string& serverName) {
  const ServedFolder folder;
  const ftptest::Login login{"boardtest", "Real-Server.pw"};
  ftptest::FtpServerProcess server(serverName, folder.Root(), login.user, login.password, 1);
  ASSERT_TRUE(server.Ready()) << serverName << ": " << server.Error();

  struct Case {
    const char* name;
    std::string path;
    ftptest::Login login;
    bool overTheLimit;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"wrong password", "one.bin", {login.user, "wrong"}, false, EFI_ABORTED},
      {"missing file", "missing.bin", login, false, EFI_UNSUPPORTED},
      {"missing file in a folder", "sub/missing.bin", login, false, EFI_UNSUPPORTED},
      {"connection refused", "one.bin", login, true, EFI_ABORTED},
      {"a good download still", "sub/one.bin", login, false, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    ftptest::FtpTestBoard t;
    // The server's one connection for this host, taken first.
    int holder = -1;
    if (c.overTheLimit) {
      holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(server.Port());
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      char greeting[64];
      ASSERT_GT(::recv(holder, greeting, sizeof greeting, 0), 0) << "the held connection is greeted";
    }
    const ftptest::Download d = t.Get(server.Port(), c.path, nullptr, nullptr, c.login);
    if (holder >= 0) ::close(holder);
    EXPECT_EQ(d.status, c.status) << serverName << ": " << c.name;
    EXPECT_TRUE(t.transport.TimedOutReceives().empty()) << serverName << ": " << c.name;
    EXPECT_TRUE(d.poolBalanced) << serverName << ": " << c.name;
    EXPECT_EQ(t.transport.PendingReceives(), 0u) << serverName << ": " << c.name;
  }
}

TEST(FtpRealServer, DownloadsFromPyftpdlib) { DownloadEverything("pyftpdlib"); }

TEST(FtpRealServer, DownloadsFromProftpd) { DownloadEverything("proftpd"); }

TEST(FtpRealServer, PyftpdlibFailuresEndAtItsReply) { FailuresEndAtTheServersReply("pyftpdlib"); }

TEST(FtpRealServer, ProftpdFailuresEndAtItsReply) { FailuresEndAtTheServersReply("proftpd"); }

}  // namespace
