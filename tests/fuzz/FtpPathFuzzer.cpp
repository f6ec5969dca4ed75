// The remote-path split over arbitrary paths: both parts stay inside their
// buffers, are NUL-terminated, and together give back the path when it fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FtpParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  path = path.substr(0, path.find('\0'));
  std::vector<char> text(path.begin(), path.end());
  text.push_back(0);

  // Exact-size part buffers: a write past either is caught.
  std::vector<char> directory(kPathPartSize, char(0xA5));
  std::vector<char> fileName(kPathPartSize, char(0xA5));
  const EFI_STATUS status = SplitRemotePath(text.data(), directory.data(), fileName.data());

  if (std::memchr(directory.data(), 0, directory.size()) == nullptr) abort();
  if (std::memchr(fileName.data(), 0, fileName.size()) == nullptr) abort();
  const std::string dir(directory.data());
  const std::string file(fileName.data());

  const size_t slash = path.rfind('/');
  const std::string expectedDir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string expectedFile = slash == std::string::npos ? path : path.substr(slash + 1);
  const bool fits = expectedDir.size() < kPathPartSize && expectedFile.size() < kPathPartSize;
  if (!fits) {
    if (status != EFI_BUFFER_TOO_SMALL || !dir.empty() || !file.empty()) abort();
    return 0;
  }
  if (status != (slash == std::string::npos ? EFI_NOT_FOUND : EFI_SUCCESS)) abort();
  if (dir != expectedDir || file != expectedFile) abort();
  return 0;
}
