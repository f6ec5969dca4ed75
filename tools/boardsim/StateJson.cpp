#include "StateJson.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "core/Guid.h"
#include "core/StatusText.h"

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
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
  char byte[3];
  for (const uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%02X", b);
    out += byte;
  }
  return out;
}

void WriteCounts(std::ostream& out, const std::map<std::string, size_t>& counts) {
  out << "{";
  const char* separator = "";
  for (const auto& [guid, count] : counts) {
    out << separator << "\n    " << Quoted(guid) << ": " << count;
    separator = ",";
  }
  out << "\n  }";
}

}  // namespace

std::map<std::string, size_t> ProtocolHandleCounts(sim::Board& board) {
  std::set<std::pair<std::string, EFI_HANDLE>> seen;
  std::map<std::string, size_t> counts;
  for (const auto& [handle, guid] : board.Core().Handles().Installed()) {
    const std::string text = sim::GuidText(guid);
    if (seen.insert({text, handle}).second) ++counts[text];
  }
  return counts;
}

bool WriteStateJson(sim::Board& board, const sim::BootResult& result, const std::map<std::string, size_t>& baseline,
                    const std::string& path, std::string* error) {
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
  for (const auto& [key, variable] : board.Variables().All()) {
    out << separator << "\n    {\"name\": " << Quoted(key.first) << ", \"guid\": " << Quoted(sim::GuidText(key.second))
        << ", \"attributes\": " << variable.attributes << ", \"data\": \"" << Hex(variable.data) << "\"}";
    separator = ",";
  }
  out << "\n  ],\n  \"protocols\": ";
  WriteCounts(out, ProtocolHandleCounts(board));
  out << ",\n  \"baselineProtocols\": ";
  WriteCounts(out, baseline);
  out << "\n}\n";
  std::ofstream file(path);
  file << out.str();
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}
