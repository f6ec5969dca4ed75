// Which loaded object holds a code address, and the source line there: what a
// crash report names. A driver image is found by its private in-memory copy
// (ImageLoader.h), so the name is the image's and the debug information read is
// that of the very bytes that ran, even when the .so was rebuilt since.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct CodeAddress {
  std::string object;    // an image's name ("CaseOpenDxe") or a file's name ("boardsim", "libc.so.6")
  bool image = false;    // a driver image the board loaded
  std::string file;      // the file whose debug information describes it
  uintptr_t offset = 0;  // from the object's load address: what addr2line takes
};

// Nullopt for an address no loaded object maps. Not for a signal handler: it
// walks the dynamic loader's list.
std::optional<CodeAddress> LocateCode(uintptr_t address);

struct SourceLine {
  std::string function;
  std::string path;  // as the debug information has it (absolute for this build)
  unsigned line = 0;
  std::string Short() const;  // "CaseOpenDxe.cpp:50"
};

// The innermost source line at offset in file, from its DWARF, by GNU addr2line
// in a child process (so a damaged process cannot mislead the reading); nullopt
// when the file has no line there or addr2line cannot run (*why says which).
std::optional<SourceLine> FindSourceLine(const std::string& file, uintptr_t offset, std::string* why);

}  // namespace sim
