#include "ImageLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/SimHostInterface.h"

namespace sim {

std::string ImageName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

LoadedImage::LoadedImage(const std::string& path, const SimHostInterface* host, std::string* error)
    : name_(ImageName(path)) {
  // A private in-memory copy: the dynamic loader would hand back the already
  // loaded object, with its used globals, for a path it has seen before.
  const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    *error = path + ": cannot open";
    return;
  }
  struct stat info {};
  ::fstat(source, &info);
  fd_ = ::memfd_create(name_.c_str(), MFD_CLOEXEC);
  off_t offset = 0;
  bool copied = fd_ >= 0;
  while (copied && offset < info.st_size) {
    const ssize_t n = ::sendfile(fd_, source, &offset, size_t(info.st_size - offset));
    copied = n > 0;
  }
  ::close(source);
  if (!copied) {
    *error = path + ": cannot copy the image";
    return;
  }
  // Named through this process's id, not /proc/self: a debugger reads the
  // loaded objects' names in its own process, where /proc/self/fd/N is one of its
  // own descriptors (reading it there hangs, or loads the wrong symbols). Through
  // the id it opens this very copy and finds the image's symbols and lines.
  const std::string privatePath = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  library_ = ::dlopen(privatePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    *error = path + ": " + ::dlerror();
    return;
  }
  const std::string entryName = name_ + "Entry";
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(::dlsym(library_, entryName.c_str()));
  if (entry == nullptr) {
    *error = path + ": no entry point " + entryName;
    return;
  }
  // An image that touches no hardware has nothing to bind.
  if (auto bind = reinterpret_cast<SimImageBindFn>(::dlsym(library_, kSimImageBindSymbol))) {
    bind(host);
  }
  entry_ = entry;
}

LoadedImage::~LoadedImage() {
  if (library_ != nullptr) ::dlclose(library_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace sim
