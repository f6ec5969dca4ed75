#include "BootCommand.h"

#include <Guid/SetupVariable.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "AfterBoot.h"
#include "StateJson.h"
#include "Timeline.h"
#include "board/Board.h"
#include "core/Guid.h"
#include "core/VolumeImage.h"

namespace {

// "OFFSET=BYTE", both decimal or 0x-hexadecimal.
bool ParseSetupByte(const std::string& text, size_t* offset, uint8_t* value, std::string* error) {
  const size_t eq = text.find('=');
  try {
    if (eq == std::string::npos) throw std::invalid_argument("");
    size_t used = 0;
    const unsigned long o = std::stoul(text.substr(0, eq), &used, 0);
    if (used != eq) throw std::invalid_argument("");
    const std::string v = text.substr(eq + 1);
    const unsigned long b = std::stoul(v, &used, 0);
    if (used != v.size() || b > 0xFF || o >= kSetupSize) throw std::out_of_range("");
    *offset = o;
    *value = uint8_t(b);
    return true;
  } catch (const std::exception&) {
    *error = "--setup takes OFFSET=BYTE with an offset below " + std::to_string(kSetupSize) + ", not '" + text + "'";
    return false;
  }
}

bool ParseHex(const std::string& hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return false;
    }
    out->push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// "NAME:GUID[:ATTRIBUTES]=HEX" or "...=@FILE". A volatile one is there when the
// drivers start, as if another module had set it earlier in this boot.
bool ParseVariable(const std::string& text, sim::Board& board, std::string* error) {
  const size_t eq = text.find('=');
  const size_t colon = text.find(':');
  if (eq == std::string::npos || colon == std::string::npos || colon > eq) {
    *error = "--var takes NAME:GUID[:ATTRIBUTES]=HEX or =@FILE, not '" + text + "'";
    return false;
  }
  const std::string name = text.substr(0, colon);
  std::string guidText = text.substr(colon + 1, eq - colon - 1);
  uint32_t attributes = kVariablePersistent;
  if (const size_t second = guidText.find(':'); second != std::string::npos) {
    try {
      attributes = uint32_t(std::stoul(guidText.substr(second + 1), nullptr, 0));
    } catch (const std::exception&) {
      *error = "bad attributes in --var '" + text + "'";
      return false;
    }
    guidText.resize(second);
  }
  const auto guid = sim::ParseGuid(guidText);
  if (!guid) {
    *error = "bad GUID '" + guidText + "' in --var";
    return false;
  }
  const std::string value = text.substr(eq + 1);
  std::vector<uint8_t> data;
  if (!value.empty() && value[0] == '@') {
    std::ifstream file(value.substr(1), std::ios::binary);
    if (!file) {
      *error = "cannot read " + value.substr(1);
      return false;
    }
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } else if (!ParseHex(value, &data)) {
    *error = "bad hex data in --var '" + text + "'";
    return false;
  }
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    board.Variables().Put(sim::ToUtf16(name), *guid, attributes, std::move(data));
  } else {
    board.PresetVolatile(sim::ToUtf16(name), *guid, attributes, std::move(data));
  }
  return true;
}

// The build's driver list; a CMake list (";") or a comma-separated one, which
// survives being passed as one compile definition.
std::vector<std::string> DefaultImages() {
  std::vector<std::string> images;
  std::string list = SIM_DEFAULT_IMAGES;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = list.find_first_of(";,", start);
    const std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) images.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return images;
}

// What a person would see besides the log: the tables the OS gets, the picture
// beside the logo. False when a file could not be written.
bool WriteOutputs(sim::Board& board, const BootOptions& options) {
  std::string error;
  if (!options.acpiDirectory.empty()) {
    std::vector<std::string> paths;
    if (!board.AcpiTables().WriteFiles(options.acpiDirectory, &paths, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return false;
    }
    for (const std::string& path : paths) std::cout << "ACPI table written to " << path << "\n";
    // And those handed to the framework ACPI support protocol (the HPET table).
    if (!WriteAcpiTables(board, options.acpiDirectory, &paths, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return false;
    }
    for (const std::string& path : paths) std::cout << "ACPI table written to " << path << "\n";
  }
  if (!options.picturePath.empty()) {
    if (board.Logo().Pictures().empty()) {
      std::cout << "no badging picture this boot: " << options.picturePath << " not written\n";
    } else {
      const std::vector<uint8_t>& bytes = board.Logo().Pictures().front().bytes;
      std::ofstream file(options.picturePath, std::ios::binary);
      file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      if (!file) {
        std::cerr << "boardsim: cannot write " << options.picturePath << "\n";
        return false;
      }
      std::cout << "badging picture (" << bytes.size() << " bytes) written to " << options.picturePath << "\n";
    }
  }
  return true;
}

}  // namespace

int RunBoot(const BootOptions& options) {
  sim::BoardProfile profile;
  std::string error;
  if (!sim::BoardProfile::Named(options.board, &profile, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }
  for (const std::string& kv : options.profileValues) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || !profile.Set(kv.substr(0, eq), kv.substr(eq + 1), &error)) {
      std::cerr << "boardsim: " << (error.empty() ? "--profile takes KEY=VALUE, not '" + kv + "'" : error) << "\n";
      return 2;
    }
  }
  // What the firmware modules of this board install without any driver: a boot
  // of no images on a board of its own, gone before the real one powers on.
  std::vector<InterfaceRequest> interfaces;
  for (const std::string& text : options.interfaces) {
    InterfaceRequest request;
    if (!ParseInterfaceRequest(text, &request, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 2;
    }
    interfaces.push_back(request);
  }
  if (!interfaces.empty() && options.stateJson.empty()) {
    std::cerr << "boardsim: --interface needs --state-json\n";
    return 2;
  }
  BaselineState baseline;
  if (!options.stateJson.empty()) {
    sim::Board empty(profile);
    empty.Boot({});
    baseline.protocols = ProtocolHandleCounts(empty);
    baseline.interfaces = DumpInterfaces(empty, interfaces);
  }
  sim::Board board(profile);
  if (!options.imageDirectory.empty()) board.SetImageDirectory(options.imageDirectory);
  if (!options.nvram.empty() && !board.UseNvramFile(options.nvram, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }
  for (const std::string& v : options.variables) {
    if (!ParseVariable(v, board, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 2;
    }
  }
  for (const std::string& s : options.setupBytes) {
    size_t offset;
    uint8_t value;
    if (!ParseSetupByte(s, &offset, &value, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 2;
    }
    board.SetSetupByte(offset, value);
  }

  board.Record().SetTracing(options.trace || !options.traceJson.empty());
  sim::BootResult result;
  if (int(!options.images.empty()) + int(!options.volume.empty()) + int(options.allImages) > 1) {
    std::cerr << "boardsim: give images, --volume or --all-images, only one of them\n";
    return 2;
  }
  if (options.allImages) {
    result = board.Boot(DefaultImages());
  } else if (!options.images.empty()) {
    result = board.Boot(options.images);
  } else {
    // As a firmware starts them: from their volume, as their dependency expressions allow.
    const std::string path = options.volume.empty() ? SIM_DEFAULT_VOLUME : options.volume;
    const auto volume = sim::VolumeImage::ReadFile(path, &error);
    if (!volume) {
      std::cerr << "boardsim: " << error << "\n";
      if (options.volume.empty()) {
        std::cerr << "boardsim: build the firmware volume first (make firmware), or name the images to start\n";
      }
      return 1;
    }
    result = board.BootVolume(*volume, path);
  }
  PrintLog(board.Log(), options.trace || options.times, std::cout);
  uint64_t bootEnd = board.Nanoseconds();
  if (!board.Log().Entries().empty()) bootEnd = std::max(bootEnd, board.Log().Entries().back().time);
  PrintTimelineTable(board.Record(), bootEnd, std::cout);
  PrintGcdMaps(board, std::cout);
  PrintAcpiTables(board, std::cout);
  if (!WriteOutputs(board, options)) return 1;
  if (!options.stateJson.empty() && !WriteStateJson(board, result, baseline, interfaces, options.stateJson, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 1;
  }
  if (!options.traceJson.empty() && !WriteLogJson(board.Log(), options.traceJson, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 1;
  }
  if (!options.timeline.empty()) {
    if (!WriteTimeline(board.Record(), bootEnd, options.timeline, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 1;
    }
    std::cout << "timeline written to " << options.timeline << "\n";
  }
  for (const sim::ImageResult& r : result.images) {
    if (r.status == EFI_LOAD_ERROR) return 1;
  }
  return 0;
}
