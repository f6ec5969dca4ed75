/*
 * Copies a growing buffer to a descriptor: Open and Watch come first, then CatchUp as data
 * arrives, then Finish or Abandon. written_ is the offset of the first byte not yet written, and
 * failed_ sticks, so after one failed write the later calls do nothing and Finish reports it.
 */
#include "StreamedOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool StreamedOutput::Open(const std::string& path) {
  path_ = path;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    return fd_ >= 0;
  }
  const size_t slash = path.rfind('/');
  // Placed in the output's own directory because rename cannot cross file systems.
  temporary_ = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".boardsim-fetch-XXXXXX";
  fd_ = ::mkstemp(temporary_.data());
  if (fd_ < 0) {
    temporary_.clear();
    return false;
  }
  // mkstemp makes the file private; the output gets the mode a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
  return true;
}

void StreamedOutput::CatchUp(uint64_t received) {
  if (fd_ < 0 || failed_ || buffer_ == nullptr || *buffer_ == nullptr) return;
  const auto* data = static_cast<const char*>(*buffer_);
  while (written_ < received) {
    const ssize_t n = ::write(fd_, data + written_, size_t(received - written_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return;
    }
    written_ += uint64_t(n);
  }
}

bool StreamedOutput::Finish(uint64_t total) {
  CatchUp(total);
  bool ok = fd_ >= 0 && !failed_ && written_ == total;
  // close can report a write error that came late, so it runs before the rename puts the file in
  // place.
  if (fd_ >= 0 && ::close(fd_) != 0) ok = false;
  fd_ = -1;
  if (!temporary_.empty()) {
    if (ok) ok = ::rename(temporary_.c_str(), path_.c_str()) == 0;
    if (!ok) ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  return ok;
}

void StreamedOutput::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}
