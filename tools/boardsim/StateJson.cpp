/*
 * Builds one JSON document from the live board, the result of its boot and a baseline gathered
 * earlier. ProtocolHandleCounts and DumpInterfaces read the board at the moment of writing, while
 * the baseline holds results of the same types, so the same two writers print both sides in the
 * same form. DumpInterfaces copies as many bytes as a request names, so the upper limit is applied
 * where ParseInterfaceRequest reads the request from text. The whole text is put together in
 * memory before the output file is opened.
 */
#include "StateJson.h"

#include <Guid/DrivePasswordVariable.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/Guid.h"
#include "core/HandleDatabase.h"
#include "core/StatusText.h"

namespace {

// Far more than any record a driver installs; a bound on what a typing error asks to read.
constexpr size_t kMostInterfaceBytes = 65536;

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // A plain char may be signed. Without the cast a byte such as 0xC3 would be negative, pass for
    // a control character and print as FFFFFFC3 in the escape.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Variable names as UTF-16 code units; anything outside ASCII is escaped.
std::string Quoted(const std::u16string& name) {
  std::string out = "\"";
  for (const char16_t c : name) {
    if (c == u'"' || c == u'\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(c));
      out += escape;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Two digits and the terminator. The leading zero is kept, so the bytes 0A and FF give 0AFF and
  // the text is always twice as long as the data.
  char byte[3];
  for (const uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%02X", b);
    out += byte;
  }
  return out;
}

void WriteCounts(std::ostream& out, const std::map<std::string, size_t>& counts) {
  out << "{";
  // Empty before the first entry and a comma from then on, so no comma trails the last one, which
  // JSON would not allow. The other lists here use the same device.
  const char* separator = "";
  for (const auto& [guid, count] : counts) {
    out << separator << "\n    " << Quoted(guid) << ": " << count;
    separator = ",";
  }
  out << "\n  }";
}

void WriteInterfaces(std::ostream& out, const std::map<std::string, std::vector<InterfaceDump>>& interfaces) {
  out << "{";
  const char* separator = "";
  for (const auto& [guid, dumps] : interfaces) {
    out << separator << "\n    " << Quoted(guid) << ": [";
    const char* inner = "";
    for (const InterfaceDump& dump : dumps) {
      out << inner << "{\"handle\": " << dump.handleId << ", \"data\": ";
      // A null interface prints as null, which keeps it apart from a request for 0 bytes, whose
      // data is an empty string.
      if (dump.null) {
        out << "null}";
      } else {
        out << "\"" << Hex(dump.bytes) << "\"}";
      }
      inner = ", ";
    }
    out << "]";
    separator = ",";
  }
  out << "\n  }";
}

}  // namespace

bool ParseInterfaceRequest(const std::string& text, InterfaceRequest* request, std::string* error) {
  const size_t colon = text.find(':');
  // Without a colon, substr takes the whole text and the size check below is skipped, so sizeOk
  // stays false and the request is refused.
  const auto guid = sim::ParseGuid(text.substr(0, colon));
  size_t size = 0;
  size_t used = 0;
  bool sizeOk = false;
  // A digit must follow the colon because stoul itself would skip spaces and take a sign, turning
  // -1 into a huge number instead of an error.
  if (colon != std::string::npos && colon + 1 < text.size() &&
      std::isdigit(static_cast<unsigned char>(text[colon + 1]))) {
    try {
      size = std::stoul(text.substr(colon + 1), &used, 10);
      // The number has to reach the end of the text: for "16x" stoul uses 2 of 3 characters and
      // the request is refused. A number too large for stoul throws and ends in the handler below.
      sizeOk = used == text.size() - colon - 1 && size <= kMostInterfaceBytes;
    } catch (const std::exception&) {
      sizeOk = false;
    }
  }
  if (!guid || !sizeOk) {
    *error = "--interface takes GUID:BYTES with at most " + std::to_string(kMostInterfaceBytes) + " bytes, not '" +
             text + "'";
    return false;
  }
  *request = {*guid, size};
  return true;
}

std::map<std::string, std::vector<InterfaceDump>> DumpInterfaces(sim::Board& board,
                                                                 const std::vector<InterfaceRequest>& requests) {
  std::map<std::string, std::vector<InterfaceDump>> out;
  const sim::HandleDatabase& handles = board.Core().Handles();
  for (const InterfaceRequest& request : requests) {
    // The entry is made before any handle is looked up, so a protocol that nobody installed still
    // shows up, with an empty list. If a GUID is asked for twice with different sizes, the later
    // size wins.
    std::vector<InterfaceDump>& dumps = out[sim::GuidText(request.guid)];
    dumps.clear();  // asked twice: once is enough
    for (EFI_HANDLE handle : handles.HandlesWith(request.guid)) {
      const sim::ProtocolEntry* entry = handles.Find(handle, request.guid);
      InterfaceDump dump{handles.IdOf(handle), entry->interface == nullptr, {}};
      if (!dump.null) {
        // The images run in this process: the interface is readable memory.
        const auto* bytes = static_cast<const uint8_t*>(entry->interface);
        // Copied and not referred to, so a dump taken for the baseline keeps its bytes whatever
        // happens to the interface afterwards.
        dump.bytes.assign(bytes, bytes + request.size);
      }
      dumps.push_back(std::move(dump));
    }
  }
  return out;
}

std::map<std::string, size_t> ProtocolHandleCounts(sim::Board& board) {
  std::set<std::pair<std::string, EFI_HANDLE>> seen;
  std::map<std::string, size_t> counts;
  for (const auto& [handle, guid] : board.Core().Handles().Installed()) {
    const std::string text = sim::GuidText(guid);
    // insert reports true only for a pair not met before, so a handle listed twice with one
    // protocol counts once.
    if (seen.insert({text, handle}).second) ++counts[text];
  }
  return counts;
}

bool WriteStateJson(sim::Board& board, const sim::BootResult& result, const BaselineState& baseline,
                    const std::vector<InterfaceRequest>& interfaces, const std::string& path, std::string* error) {
  std::ostringstream out;
  out << "{\n  \"board\": " << Quoted(board.Profile().name) << ",\n";
  out << "  \"end\": " << Quoted(sim::BootEndName(result.end)) << ",\n";
  out << "  \"images\": [";
  const char* separator = "";
  for (const sim::ImageResult& image : result.images) {
    out << separator << "\n    {\"name\": " << Quoted(image.name)
        << ", \"started\": " << (image.started ? "true" : "false")
        << ", \"status\": " << Quoted(sim::StatusText(image.status)) << "}";
    separator = ",";
  }
  out << "\n  ],\n  \"notStarted\": [";
  separator = "";
  for (const sim::NotStarted& file : result.notStarted) {
    out << separator << Quoted(file.name);
    separator = ", ";
  }
  out << "],\n  \"variables\": [";
  separator = "";
  // The key is the variable's name and its vendor GUID together, so two variables of the same name
  // under different GUIDs are separate entries.
  for (const auto& [key, variable] : board.Variables().All()) {
    // A drive's password, however scrambled, is not for a file that gets passed around: its size only, as in the log.
    const bool hidden = sim::SameGuid(key.second, DRIVE_PASSWORD_VARIABLE_GUID);
    out << separator << "\n    {\"name\": " << Quoted(key.first) << ", \"guid\": " << Quoted(sim::GuidText(key.second))
        << ", \"attributes\": " << variable.attributes << ", \"size\": " << variable.data.size()
        << ", \"data\": " << (hidden ? "null" : "\"" + Hex(variable.data) + "\"") << "}";
    separator = ",";
  }
  out << "\n  ],\n  \"protocols\": ";
  WriteCounts(out, ProtocolHandleCounts(board));
  out << ",\n  \"baselineProtocols\": ";
  WriteCounts(out, baseline.protocols);
  out << ",\n  \"interfaces\": ";
  WriteInterfaces(out, DumpInterfaces(board, interfaces));
  out << ",\n  \"baselineInterfaces\": ";
  WriteInterfaces(out, baseline.interfaces);
  out << "\n}\n";
  std::ofstream file(path);
  file << out.str();
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}
