// boardsim fetch: one file from an FTP server through FtpTransferDxe on the board.
#pragma once

#include <cstdint>
#include <string>

struct FetchOptions {
  std::string url;
  std::string output;
  std::string imageDirectory;
  bool passwordStdin = false;
  bool quiet = false;
  bool log = false;
  uint32_t bufferSize = 0;  // 0: the socket transport's default
};

// The exit status: 0, 1 when the download or the write failed, 2 for a bad option.
int RunFetch(const FetchOptions& options);
