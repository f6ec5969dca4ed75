#include "ImageLoader.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "host/SimHostInterface.h"

namespace sim {

std::string ImageName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

namespace {

// The span of a loaded object's segments, found by its load address.
struct Segments {
  ElfW(Addr) base;
  uintptr_t begin = UINTPTR_MAX;
  uintptr_t end = 0;
};

int FindSegments(struct dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<Segments*>(data);
  if (info->dlpi_addr != s->base) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    s->begin = std::min<uintptr_t>(s->begin, info->dlpi_addr + ph.p_vaddr);
    s->end = std::max<uintptr_t>(s->end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  return 1;
}

}  // namespace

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
  // Which image a code address belongs to, for the trace and the timeline.
  struct link_map* map = nullptr;
  if (::dlinfo(library_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    Segments segments{map->l_addr};
    ::dl_iterate_phdr(FindSegments, &segments);
    if (segments.begin < segments.end) {
      codeBegin_ = segments.begin;
      codeEnd_ = segments.end;
    }
  }
}

LoadedImage::~LoadedImage() {
  if (library_ != nullptr) ::dlclose(library_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace sim
