/*
 * Turns a set of boot options into one simulated board boot and an exit status. BootWith checks
 * the arguments first, then builds the board, presets its NVRAM, variables and Setup bytes, boots
 * it under a guard, and prints or writes what is left afterwards. The order matters: presets and
 * tracing have to be in place before the boot, and the reports read the board after it. The
 * helpers above it return false with a message in *error, which BootWith prints; a refused option
 * ends with 2, a volume, boot or output failure with 1. RunBoot wraps it all and turns exceptions
 * into status 1.
 */
#include "BootCommand.h"

#include <Guid/SetupVariable.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>

#include "AfterBoot.h"
#include "FaultReport.h"
#include "StateJson.h"
#include "Timeline.h"
#include "board/Board.h"
#include "core/Guid.h"
#include "core/StatusText.h"
#include "core/VariableStore.h"
#include "core/VolumeImage.h"

namespace {

// "OFFSET=BYTE", both decimal or 0x-hexadecimal; what is wrong is named.
bool ParseSetupByte(const std::string& text, size_t* offset, uint8_t* value, std::string* error) {
  // Requiring a digit first keeps out what stoull would accept by itself: leading spaces, a plus
  // sign, and a minus sign, which wraps, so that "-1" would become the largest value.
  auto number = [](const std::string& part, unsigned long long* out) {
    if (part.empty() || !std::isdigit(static_cast<unsigned char>(part[0]))) return false;
    try {
      size_t used = 0;
      *out = std::stoull(part, &used, 0);
      // The whole part must be consumed, so "12x" is refused instead of being read as 12.
      return used == part.size();
    } catch (const std::exception&) {
      return false;
    }
  };
  const size_t eq = text.find('=');
  unsigned long long o = 0, b = 0;
  if (eq == std::string::npos || !number(text.substr(0, eq), &o) || !number(text.substr(eq + 1), &b)) {
    *error = "--setup takes OFFSET=BYTE (decimal or 0x-hexadecimal), not '" + text + "'";
    return false;
  }
  // Both limits are checked on the wide values, before the casts below could cut them down: a
  // value of 0x1FF would otherwise be stored as 0xFF.
  if (o >= kSetupSize) {
    *error = "--setup " + text + ": offset " + std::to_string(o) + " is past the end of Setup (" +
             std::to_string(kSetupSize) + " bytes, offsets 0 to " + std::to_string(kSetupSize - 1) + ")";
    return false;
  }
  if (b > 0xFF) {
    *error = "--setup " + text + ": the value " + text.substr(eq + 1) + " is not a byte (0 to 255)";
    return false;
  }
  *offset = size_t(o);
  *value = uint8_t(b);
  return true;
}

// A file the user names, read whole; a directory or an unreadable file is named
// in *error after what (the option, say).
bool ReadUserFile(const std::string& option, const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  const std::string what = option + path;
  // The bytes are appended to *out, which is not cleared here, so callers pass an empty vector. An
  // empty file succeeds and adds nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // The message is built before the close, since close may change errno. The descriptor can be
  // open here, when it was fstat that failed.
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    *error = what + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  // Opening a directory read-only succeeds on POSIX systems, so it has to be told apart here;
  // otherwise only the read would fail, with a less plain message.
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    *error = what + ": a directory, not a file";
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal before it got any data is simply tried again; it is not an
    // error of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = what + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->insert(out->end(), buffer, buffer + n);
  }
  ::close(fd);
  return true;
}

// Two digits make one byte, in either case: "0aFF" gives 0x0A, 0xFF. An empty string succeeds with
// no bytes, and on failure *out may already hold the pairs before the bad one.
bool ParseHex(const std::string& hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return false;
    }
    // Both characters are known to be hex digits by now, so stoul cannot throw and the result fits
    // a byte.
    out->push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// "NAME:GUID[:ATTRIBUTES]=HEX" or "...=@FILE", held to the rules SetVariable
// holds a driver to. A volatile one is there when the drivers start, as if
// another module had set it earlier in this boot; *volatiles is the store those
// are checked in.
bool ParseVariable(const std::string& text, sim::Board& board, sim::VariableStore* volatiles, std::string* error) {
  // The first '=' ends the name part, so the value may hold further '=' or ':' characters.
  // "Foo:GUID:7=01FF" splits into the name Foo, the middle part "GUID:7" and the value "01FF"; a
  // first colon after the '=' belongs to the value and does not count.
  const size_t eq = text.find('=');
  const size_t colon = text.find(':');
  if (eq == std::string::npos || colon == std::string::npos || colon > eq) {
    *error = "--var takes NAME:GUID[:ATTRIBUTES]=HEX or =@FILE, not '" + text + "'";
    return false;
  }
  const std::string name = text.substr(0, colon);
  std::string guidText = text.substr(colon + 1, eq - colon - 1);
  uint32_t attributes = kVariablePersistent;
  // A second colon starts the attributes. Without one the whole middle part is the GUID and the
  // default attributes stay.
  if (const size_t second = guidText.find(':'); second != std::string::npos) {
    const std::string given = guidText.substr(second + 1);
    try {
      size_t used = 0;
      const unsigned long long value = std::stoull(given, &used, 0);
      // The throw sends these cases to the same message as stoull's own failures. The minus sign
      // needs its own test because stoull wraps it instead of refusing it, and the upper limit
      // keeps the cast to 32 bits exact.
      if (given.empty() || given[0] == '-' || used != given.size() || value > 0xFFFFFFFF) throw std::out_of_range("");
      attributes = uint32_t(value);
    } catch (const std::exception&) {
      *error = "--var '" + text + "': bad attributes '" + given + "' (a number: 1 NV, 2 BS, 4 RT)";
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
    if (!ReadUserFile("--var @", value.substr(1), &data, error)) return false;
  } else if (!ParseHex(value, &data)) {
    *error = "bad hex data in --var '" + text + "'";
    return false;
  }
  // What SetVariable would refuse, or take as a deletion, said in its terms.
  const std::string what = "--var '" + (value.size() > 40 ? text.substr(0, eq + 1) + "..." : text) + "': ";
  constexpr uint32_t kKnown = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", attributes);
  if (name.empty()) {
    *error = what + "a variable needs a name";
  } else if ((attributes & ~kKnown) != 0) {
    *error = what + "attributes " + hex + ": the board's store takes only 1 (NV), 2 (BS) and 4 (RT); SetVariable " +
             "returns EFI_UNSUPPORTED";
  } else if (attributes == 0 || data.empty()) {
    *error = what + (attributes == 0 ? "attributes 0" : "no data") +
             ": SetVariable takes that as deleting the variable; --var sets one";
  } else if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    *error = what + "attributes " + hex + ": a variable needs boot-service access (2); SetVariable returns " +
             "EFI_INVALID_PARAMETER";
  }
  // The chain above reports only by filling *error, so the string must be empty when this function
  // is called: a message left from earlier would refuse a good variable. The same holds for the
  // test after Set.
  if (!error->empty()) return false;
  const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  const std::u16string name16 = sim::ToUtf16(name);
  // The lookup is in the board's own store even when a volatile variable is asked for. A variable
  // kept there with attributes 7 therefore cannot be given again with 3, nor with 6.
  if (const sim::Variable* there = board.Variables().Find(name16, *guid);
      there != nullptr && there->attributes != attributes) {
    char had[16];
    std::snprintf(had, sizeof had, "0x%X", there->attributes);
    *error = what + "the variable is there with attributes " + had + ", and a rewrite keeps them; SetVariable " +
             "returns EFI_INVALID_PARAMETER";
    return false;
  }
  // A non-volatile variable is stored in the board right here. A volatile one goes into the
  // checking store, which shows whether it would be accepted, and is handed to the board only
  // after that succeeded.
  sim::VariableStore& store = nonVolatile ? board.Variables() : *volatiles;
  const EFI_STATUS status =
      store.Set(reinterpret_cast<const CHAR16*>(name16.c_str()), &*guid, attributes, data.size(), data.data());
  if (status == EFI_INVALID_PARAMETER) {
    *error = what + "its name and " + std::to_string(data.size()) + " bytes of data are more than one variable " +
             "may hold (max-variable-size " + std::to_string(store.MaxVariableBytes()) + " bytes); SetVariable " +
             "returns EFI_INVALID_PARAMETER";
  } else if (status == EFI_OUT_OF_RESOURCES) {
    *error = what + "no room for it in the " + (nonVolatile ? "non-volatile" : "volatile") + " store (" +
             std::to_string(store.StoreBytes()) + " bytes); SetVariable returns EFI_OUT_OF_RESOURCES";
  } else if (EFI_ERROR(status)) {
    *error = what + "SetVariable returns " + sim::StatusText(status);
  }
  if (!error->empty()) return false;
  // The data is moved away only now, after Set and the messages that use its size.
  if (!nonVolatile) board.PresetVolatile(name16, *guid, attributes, std::move(data));
  return true;
}

// The build's driver list; a CMake list (";") or a comma-separated one, which
// survives being passed as one compile definition.
std::vector<std::string> DefaultImages() {
  std::vector<std::string> images;
  std::string list = SIM_DEFAULT_IMAGES;
  size_t start = 0;
  // The test is <= so that a list ending in a separator still gets a last round, with an empty
  // item that is dropped. "a;b,,c" gives a, b and c.
  while (start <= list.size()) {
    const size_t end = list.find_first_of(";,", start);
    const std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) images.push_back(item);
    // Without this break the step below would wrap npos + 1 to 0 and start the list over again.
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
    // No picture is a normal outcome of a boot, so it is told on standard output and the function
    // still succeeds. When there are several, the first is the one written.
    if (board.Logo().Pictures().empty()) {
      std::cout << "no badging picture this boot: " << options.picturePath << " not written\n";
    } else {
      const std::vector<uint8_t>& bytes = board.Logo().Pictures().front().bytes;
      std::ofstream file(options.picturePath, std::ios::binary);
      file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      // One test covers a file that could not be opened as well, since writing to a stream that is
      // not open sets its failure state.
      if (!file) {
        std::cerr << "boardsim: cannot write " << options.picturePath << "\n";
        return false;
      }
      std::cout << "badging picture (" << bytes.size() << " bytes) written to " << options.picturePath << "\n";
    }
  }
  return true;
}

// The directory images are loaded from must be one.
bool CheckImageDirectory(const std::string& directory, std::string* error) {
  struct stat info {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(directory.c_str(), &info) != 0) {
    *error = "--images-dir " + directory + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = "--images-dir " + directory + ": not a directory";
    return false;
  }
  return true;
}

// An NVRAM file is a file, or one that can be made: a boot that could not save
// what it stored is refused before it starts.
bool CheckNvramPath(const std::string& path, std::string* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISREG(info.st_mode)) return true;
    *error = "--nvram " + path + ": " + (S_ISDIR(info.st_mode) ? "a directory" : "not a regular file") +
             ", not an NVRAM file";
    return false;
  }
  // ENOENT alone means the file may still be made. Other errors, such as a path component that is
  // not a directory, end here with their own reason.
  if (errno != ENOENT) {
    *error = "--nvram " + path + ": " + std::strerror(errno);
    return false;
  }
  const size_t slash = path.find_last_of('/');
  // The directory part of the path: "nv.bin" gives ".", "/nv.bin" gives "/", and "a/b/nv.bin"
  // gives "a/b". The root needs its own case because cutting at position 0 would leave an empty
  // name.
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = "--nvram " + path + ": no directory " + directory + " to keep it in";
    return false;
  }
  // Making a new entry in a directory takes both write and search permission on it.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    *error = "--nvram " + path + ": cannot create a file in " + directory + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Seconds decide first and nanoseconds only break a tie, so 10.9 s is older than 11.1 s. Equal
// times count as not older.
bool Older(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec < b.st_mtim.tv_sec
                                              : a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// The board starts each driver file of a volume as the host build of its name:
// a volume without driver files, or a file with no host build, is an error, and
// a volume older than the host builds it names is said to be.
bool CheckVolumeDrivers(const sim::VolumeImage& volume, const std::string& path, const std::string& directory,
                        std::string* error) {
  // Names are gathered over the whole volume, separated by commas, so that one message lists them
  // all instead of stopping at the first.
  std::string missing, newer;
  size_t drivers = 0;
  struct stat volumeInfo {};
  ::stat(path.c_str(), &volumeInfo);
  for (const sim::VolumeImageFile& file : volume.files) {
    if (file.type != EFI_FV_FILETYPE_DRIVER) continue;
    // Counted before the name is looked at, so a volume whose driver files are all unnamed is not
    // reported as having none.
    ++drivers;
    // A file without a name is not started, with the reason, by the dispatcher.
    if (file.uiName.empty()) continue;
    struct stat info {};
    if (::stat((directory + "/" + file.uiName + ".so").c_str(), &info) != 0) {
      missing += (missing.empty() ? "" : ", ") + file.uiName;
    } else if (Older(volumeInfo, info)) {
      newer += (newer.empty() ? "" : ", ") + file.uiName;
    }
  }
  if (drivers == 0) {
    *error = path + ": no driver files in this volume (" + std::to_string(volume.files.size()) +
             " file(s) of other types): nothing for the board to start";
    return false;
  }
  if (!missing.empty()) {
    *error = path + ": no host build in " + directory + " for the driver file(s) " + missing +
             " (the board runs each driver file as the host image of its name)";
    return false;
  }
  // Only a note, with success returned: the host builds are what runs, so an older volume does not
  // prevent the boot.
  if (!newer.empty()) {
    std::cerr << "boardsim: note: the volume " << path << " is older than the host build of " << newer
              << ": the board runs the host builds (make firmware writes the volume again)\n";
  }
  return true;
}

// Status 2 stands for options that are refused, 1 for a volume, output or image load that failed,
// and 0 for a finished run without these. Checks that need no board come first, so a wrong option
// costs no boot.
int BootWith(const BootOptions& options) {
  sim::BoardProfile profile;
  std::string error;
  if (!sim::BoardProfile::Named(options.board, &profile, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }
  for (const std::string& kv : options.profileValues) {
    const size_t eq = kv.find('=');
    // The split is at the first '=', so a value may contain more of them. With no '=' at all Set
    // is not called and error stays empty, which is how the next line picks its message.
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
  // The requests are used only for the baseline dump and the state JSON, so without that file they
  // would have no effect.
  if (!interfaces.empty() && options.stateJson.empty()) {
    std::cerr << "boardsim: --interface needs --state-json\n";
    return 2;
  }
  // Each way of choosing images counts as 1, so two of them give 2 and are refused. None at all is
  // allowed and means the default volume.
  if (int(!options.images.empty()) + int(!options.volume.empty()) + int(options.allImages) > 1) {
    std::cerr << "boardsim: give images, --volume or --all-images, only one of them\n";
    return 2;
  }
  const std::string directory = options.imageDirectory.empty() ? SIM_DRIVER_DIR : options.imageDirectory;
  if ((!options.imageDirectory.empty() && !CheckImageDirectory(options.imageDirectory, &error)) ||
      (!options.nvram.empty() && !CheckNvramPath(options.nvram, &error))) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }
  // As a firmware starts them: from their volume, as their dependency expressions allow.
  const bool fromVolume = options.images.empty() && !options.allImages;
  const std::string volumePath = options.volume.empty() ? SIM_DEFAULT_VOLUME : options.volume;
  std::optional<sim::VolumeImage> volume;
  if (fromVolume) {
    std::vector<uint8_t> bytes;
    // The default volume was not named by the user, so its messages carry the path alone, without
    // an option in front.
    const std::string option = options.volume.empty() ? "" : "--volume ";
    if (ReadUserFile(option, volumePath, &bytes, &error)) {
      volume = sim::VolumeImage::Read(bytes, &error);
      if (!volume) error = volumePath + ": " + error;
    }
    // Reached both when the file could not be read and when its contents were not accepted; error
    // holds the matching reason in either case.
    if (!volume) {
      std::cerr << "boardsim: " << error << "\n";
      if (options.volume.empty()) {
        std::cerr << "boardsim: build the firmware volume first (make firmware), or name the images to start\n";
      }
      return 1;
    }
    if (!CheckVolumeDrivers(*volume, volumePath, directory, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 1;
    }
  }
  BaselineState baseline;
  // Only the state JSON uses the baseline, so the extra boot is skipped without it. It runs with
  // the same profile but before NVRAM, variables and Setup bytes are applied, so none of them show
  // in it.
  if (!options.stateJson.empty()) {
    sim::Board empty(profile);
    empty.Boot({});
    baseline.protocols = ProtocolHandleCounts(empty);
    baseline.interfaces = DumpInterfaces(empty, interfaces);
  }
  sim::Board board(profile);
  // Each entry as it comes: a boot that crashes or hangs still shows how far it
  // got. The trace is shown only when asked for (--trace-json records it alone).
  const bool times = options.trace || options.times;
  // options is captured by reference, which holds because the caller's object outlives the board.
  // Access entries are dropped here but stay in the log, which --trace-json writes out later.
  board.Log().SetSink([&options, times](const sim::BootLog& log, const sim::BootLogEntry& entry) {
    if (entry.kind == sim::BootLogEntry::Kind::Access && !options.trace) return;
    std::cout << EntryText(log, entry, times) << '\n' << std::flush;
  });
  if (!options.imageDirectory.empty()) board.SetImageDirectory(options.imageDirectory);
  // Comes before the --var and --setup loops, so that both work on a board with its NVRAM file
  // already attached.
  if (!options.nvram.empty() && !board.UseNvramFile(options.nvram, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }
  // One checking store serves the whole loop, with the limits of the board's own store, so
  // volatile variables are measured together and not each against an empty store.
  sim::VariableStore volatiles;
  volatiles.SetLimits(board.Variables().StoreBytes(), board.Variables().MaxVariableBytes());
  for (const std::string& v : options.variables) {
    if (!ParseVariable(v, board, &volatiles, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 2;
    }
  }
  for (const std::string& s : options.setupBytes) {
    // Neither variable is set when parsing fails; they are read only after it succeeded.
    size_t offset;
    uint8_t value;
    if (!ParseSetupByte(s, &offset, &value, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 2;
    }
    board.SetSetupByte(offset, value);
  }

  // Either option needs the accesses recorded, and recording has to be on before the boot starts.
  board.Record().SetTracing(options.trace || !options.traceJson.empty());
  sim::BootResult result;
  const std::string afterStop = options.nvram.empty() ? "" : "NVRAM not saved to " + options.nvram;
  if (options.allImages) {
    RunGuarded(options.timeLimitSeconds, afterStop, [&] { result = board.Boot(DefaultImages()); });
  } else if (!options.images.empty()) {
    RunGuarded(options.timeLimitSeconds, afterStop, [&] { result = board.Boot(options.images); });
  } else {
    // The volume is certain to be there: this branch is taken under the same condition as
    // fromVolume, and a volume that could not be read has already ended the function.
    RunGuarded(options.timeLimitSeconds, afterStop, [&] { result = board.BootVolume(*volume, volumePath); });
  }
  // The end is the later of the board's clock and the last log entry: a clock at 900 and an entry
  // at 950 give 950, so the timeline reaches past that entry.
  uint64_t bootEnd = board.Nanoseconds();
  if (!board.Log().Entries().empty()) bootEnd = std::max(bootEnd, board.Log().Entries().back().time);
  PrintTimelineTable(board.Record(), bootEnd, std::cout);
  PrintGcdMaps(board, std::cout);
  PrintAcpiTables(board, std::cout);
  // The reports above are printed first, so they are seen even when a file cannot be written. From
  // here on the first failed output ends the command and the later ones are not tried.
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
  // The board said so in the log; the exit status says so too.
  if (!options.nvram.empty() && board.Log().Contains("NVRAM not saved")) {
    std::cerr << "boardsim: NVRAM not saved to " << options.nvram << "\n";
    return 1;
  }
  // An image that could not be loaded makes the run fail; other image statuses leave the exit
  // status at 0.
  for (const sim::ImageResult& r : result.images) {
    if (r.status == EFI_LOAD_ERROR) return 1;
  }
  return 0;
}

}  // namespace

int RunBoot(const BootOptions& options) {
  // What goes wrong in the board's set-up (a drive's medium that cannot be
  // opened, say) ends the command with its reason, not an abort.
  try {
    return BootWith(options);
  } catch (const std::exception& e) {
    // Flushed first so that the output so far appears ahead of the error when both streams go to
    // the same place.
    std::cout.flush();
    std::cerr << "boardsim: " << e.what() << "\n";
    return 1;
  }
}
