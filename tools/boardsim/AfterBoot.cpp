/*
 * Turns the state a finished boot left on the board into text, and writes part of the ACPI tables
 * to disk. The two printers walk the board's lists, format each entry into a fixed stack buffer
 * and send it to the caller's stream, with small helpers giving type names, owners and hex rows.
 * ACPI tables sit in two separate stores on the board: both are printed, but WriteAcpiTables
 * covers just the support protocol's, so a caller who wants the others on disk must write them
 * separately.
 */
#include "AfterBoot.h"

#include <DriverSupportLib/DxeServicesTable.h>

#include <cstdio>
#include <sys/stat.h>

#include "board/Board.h"

namespace {

// The type is used as an index, so the names must stay in the numeric order of the GCD memory
// types. With seven names, 6 gives "Unaccepted" and 7 gives "?".
const char* MemoryTypeName(uint32_t type) {
  static const char* const kNames[] = {"NonExistent", "Reserved",     "SystemMemory", "MemoryMappedIo",
                                       "Persistent",  "MoreReliable", "Unaccepted"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "?";
}

const char* IoTypeName(uint32_t type) {
  static const char* const kNames[] = {"NonExistent", "Reserved", "Io"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "?";
}

// Gives "-" for a range without an owning image, and "?" for a handle whose id comes back as 0.
std::string Owner(sim::Board& board, EFI_HANDLE image) {
  if (image == nullptr) return "-";
  const uint64_t id = board.Core().Handles().IdOf(image);
  return id != 0 ? "handle #" + std::to_string(id) : "?";
}

// Sixteen bytes a row at three characters each fill the 48-wide hex column. A 20-byte table gets a
// second row of 4 bytes, whose 12 characters are padded to 48 so the text column still lines up.
void PrintTableBytes(const std::vector<uint8_t>& bytes, std::ostream& out) {
  char line[100];
  for (size_t row = 0; row < bytes.size(); row += 16) {
    std::string hex;
    std::string text;
    for (size_t i = row; i < row + 16 && i < bytes.size(); ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, " %02X", bytes[i]);
      hex += byte;
      text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.';
    }
    std::snprintf(line, sizeof line, "    %04zX:%-48s  %s\n", row, hex.c_str(), text.c_str());
    out << line;
  }
}

}  // namespace

void PrintGcdMaps(sim::Board& board, std::ostream& out) {
  char line[160];
  out << "-- GCD memory space map (ranges added) --\n";
  for (const sim::GcdEntry& e : board.Core().Dxe().Memory().Entries()) {
    if (e.type == EfiGcdMemoryTypeNonExistent) continue;
    // The end is inclusive, hence the minus 1: base 0x1000 with length 0x1000 prints as
    // 0x1000-0x1FFF, zero-padded.
    std::snprintf(line, sizeof line, "  0x%012llX-0x%012llX %-14s attributes 0x%016llX owner %s\n",
                  static_cast<unsigned long long>(e.base), static_cast<unsigned long long>(e.base + e.length - 1),
                  MemoryTypeName(e.type), static_cast<unsigned long long>(e.attributes), Owner(board, e.image).c_str());
    out << line;
  }
  out << "-- GCD I/O space map (ranges added) --\n";
  for (const sim::GcdEntry& e : board.Core().Dxe().Io().Entries()) {
    if (e.type == EfiGcdIoTypeNonExistent) continue;
    std::snprintf(line, sizeof line, "  0x%04llX-0x%04llX %-8s owner %s\n", static_cast<unsigned long long>(e.base),
                  static_cast<unsigned long long>(e.base + e.length - 1), IoTypeName(e.type),
                  Owner(board, e.image).c_str());
    out << line;
  }
}

// Every table the OS would get: those handed to the framework ACPI support
// protocol, then those installed through the ACPI table protocol.
void PrintAcpiTables(sim::Board& board, std::ostream& out) {
  const auto& supportTables = board.Acpi().Tables();
  const auto& protocolTables = board.AcpiTables().Tables();
  out << "-- ACPI tables (" << supportTables.size() + protocolTables.size() << ") --\n";
  char line[120];
  for (const sim::AcpiTable& t : supportTables) {
    std::snprintf(line, sizeof line, "  %s: handle %llu, %zu bytes, versions 0x%X (ACPI support protocol)\n",
                  t.Signature().c_str(), static_cast<unsigned long long>(t.handle), t.bytes.size(), t.versions);
    out << line;
    PrintTableBytes(t.bytes, out);
  }
  for (const sim::InstalledAcpiTable& t : protocolTables) {
    std::snprintf(line, sizeof line, "  %s: key %llu, %zu bytes (ACPI table protocol)\n", t.signature.c_str(),
                  static_cast<unsigned long long>(t.key), t.bytes.size());
    out << line;
    PrintTableBytes(t.bytes, out);
  }
}

bool WriteAcpiTables(sim::Board& board, const std::string& directory, std::vector<std::string>* paths,
                     std::string* error) {
  ::mkdir(directory.c_str(), 0755);
  *paths = board.Acpi().WriteFiles(directory, error);
  // An empty path list counts as failure only if there were tables to write, so a boot that handed
  // over none still succeeds.
  return !paths->empty() || board.Acpi().Tables().empty();
}
