/*
 * Turns a raw code address into the name of the loaded object around it, and then into a function,
 * file and line. LocateCode walks the loader's objects with VisitObject, which fills a Search on
 * the stack; the file and offset it finds are in the form FindSourceLine hands to an addr2line
 * child, whose text comes back through a pipe. Nothing is cached between calls, so a lookup walks
 * the list or starts a child anew.
 */
#include "CodeAddress.h"

#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace sim {

namespace {

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// readlink writes no terminating zero, so the string is built from the returned length; a failed
// read gives an empty string.
std::string LinkTarget(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

struct Search {
  uintptr_t address;
  std::optional<CodeAddress> found;
};

// Callback of dl_iterate_phdr: 0 moves on to the next object, 1 ends the walk at the first match.
int VisitObject(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    // Subtracting before comparing keeps start + p_memsz from wrapping. The end is exclusive: with
    // start 0x1000 and p_memsz 0x200, 0x11FF matches and 0x1200 does not.
    if (search->address < start || search->address - start >= segment.p_memsz) continue;
    CodeAddress code;
    // The offset counts from the load bias, not from the segment's start, so it is an address as
    // the file's own headers number it.
    code.offset = search->address - info->dlpi_addr;
    const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (name.empty()) {
      // The program itself.
      code.file = "/proc/" + std::to_string(::getpid()) + "/exe";
      code.object = BaseName(LinkTarget(code.file));
    } else if (name.rfind("/proc/", 0) == 0 && name.find("/fd/") != std::string::npos) {
      // A driver image: its private copy is a memory file named after the image
      // ("/memfd:CaseOpenDxe (deleted)").
      code.file = name;
      std::string target = LinkTarget(name);
      constexpr const char kMemfd[] = "/memfd:";
      // sizeof counts the terminating zero, so 7 characters go; the cut at the space then leaves
      // "CaseOpenDxe".
      if (target.rfind(kMemfd, 0) == 0) target.erase(0, sizeof kMemfd - 1);
      if (const size_t space = target.find(' '); space != std::string::npos) target.resize(space);
      code.object = target.empty() ? BaseName(name) : target;
      code.image = true;
    } else {
      code.file = name;
      code.object = BaseName(name);
    }
    search->found = std::move(code);
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<CodeAddress> LocateCode(uintptr_t address) {
  Search search{address, std::nullopt};
  ::dl_iterate_phdr(VisitObject, &search);
  return search.found;
}

std::string SourceLine::Short() const { return BaseName(path) + ":" + std::to_string(line); }

std::optional<SourceLine> FindSourceLine(const std::string& file, uintptr_t offset, std::string* why) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    *why = "no pipe for addr2line";
    return std::nullopt;
  }
  char address[32];
  std::snprintf(address, sizeof address, "0x%" PRIxPTR, offset);
  std::string path = file;
  char arg0[] = "addr2line", argE[] = "-e", argF[] = "-f", argC[] = "-C";
  char* argv[] = {arg0, argE, path.data(), argF, argC, address, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, "addr2line", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string out;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    // The output is drained to its end before waitpid, since a child blocked on a full pipe would
    // never exit. The end arrives only because the parent has closed its own write end above.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out.append(buffer, size_t(n));
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = spawned != 0 ? std::string("addr2line cannot run: ") + std::strerror(spawned) : "addr2line failed";
    return std::nullopt;
  }
  // Two lines: the function, then FILE:LINE (with " (discriminator N)" at times).
  const size_t newline = out.find('\n');
  SourceLine line;
  line.function = out.substr(0, newline);
  std::string place = newline == std::string::npos ? "" : out.substr(newline + 1);
  if (const size_t end = place.find_first_of(" \n"); end != std::string::npos) place.resize(end);
  const size_t colon = place.rfind(':');
  if (colon == std::string::npos || place.compare(0, 2, "??") == 0) {
    *why = "no source line in the debug information";
    return std::nullopt;
  }
  line.path = place.substr(0, colon);
  // An unknown line, printed as "?" or 0, becomes 0 here and is refused by the next check.
  line.line = unsigned(std::strtoul(place.c_str() + colon + 1, nullptr, 10));
  if (line.line == 0) {
    *why = "no source line in the debug information";
    return std::nullopt;
  }
  return line;
}

}  // namespace sim
