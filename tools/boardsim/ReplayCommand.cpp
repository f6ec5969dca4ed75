/*
 * Runs checked scripts of chip accesses on a simulated board and, the other way round, turns the
 * traces of a boot into such a script. A replay parses and checks a script to its end before its
 * board is made, runs the accesses inside that board's boot while collecting the values read, and
 * prints those values once the run is known to be complete. Recording boots first, filters the two
 * bus traces afterwards and opens its output file last, so a failed start leaves an existing file
 * alone.
 */
#include "ReplayCommand.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "../../tests/hwdiff/ReplayScript.h"
#include "board/Board.h"

namespace {

bool MakeProfile(const std::string& name, const std::vector<std::string>& values, sim::BoardProfile* profile) {
  std::string error;
  if (!sim::BoardProfile::Named(name, profile, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return false;
  }
  for (const std::string& kv : values) {
    // The first '=' splits the pair, so a value may hold more of them: A=B=C sets A to B=C.
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || !profile->Set(kv.substr(0, eq), kv.substr(eq + 1), &error)) {
      // An error still empty here means that Set was not reached or gave no reason, so the usage
      // text stands in for it.
      std::cerr << "boardsim: " << (error.empty() ? "--profile takes KEY=VALUE, not '" + kv + "'" : error) << "\n";
      return false;
    }
  }
  return true;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Parses and checks the whole script; false, with the reason printed, on the
// first line either refuses.
bool LoadScript(const std::string& path, std::vector<replay::Access>* accesses) {
  struct stat info {};
  // The type is checked before opening because a directory can be opened for reading on POSIX
  // systems and would fail only at the first read.
  const bool there = ::stat(path.c_str(), &info) == 0;
  if (!there || !S_ISREG(info.st_mode)) {
    const char* why = !there                  ? std::strerror(errno)
                      : S_ISDIR(info.st_mode) ? "a directory, not a script"
                                              : "not a regular file";
    std::cerr << "boardsim: replay " << path << ": " << why << "\n";
    return false;
  }
  std::ifstream file(path);
  if (!file) {
    std::cerr << "boardsim: cannot read " << path << "\n";
    return false;
  }
  const std::string name = BaseName(path);
  replay::Checker checker;
  std::string line;
  unsigned number = 0;
  while (std::getline(file, line)) {
    // Blank and comment lines count too, so the numbers in messages and in the replay's output
    // match the script as an editor shows it.
    ++number;
    replay::Access access;
    const char* error = nullptr;
    if (!replay::ParseLine(line.data(), line.data() + line.size(), &access, &error)) {
      std::cout << "port-replay: " << name << ":" << number << ": " << error << "\n";
      return false;
    }
    if (access.op == replay::Op::None) continue;
    access.line = number;
    if (const char* refused = checker.Check(access)) {
      std::cout << "port-replay: " << name << ":" << number << ": refused: " << refused << "\n";
      return false;
    }
    accesses->push_back(access);
  }
  // The loop ends in the same way at the end of the file and on a read error. Only bad() tells
  // them apart, and a script cut short must not run as if it were whole.
  if (file.bad()) {
    std::cerr << "boardsim: replay " << path << ": a read failed after line " << number << "\n";
    return false;
  }
  return true;
}

// Gives back the value of a read and 0 for everything else; ReplayOne keeps the result only where
// IsRead holds, so that 0 is never printed. Port addresses are narrowed to 16 bits and port values
// to 32, the limits of x86 port access, while memory accesses keep the full value.
uint64_t Replay(sim::Board& board, const replay::Access& a) {
  switch (a.op) {
    case replay::Op::In: return board.Ports().In(uint16_t(a.address), a.width);
    case replay::Op::Out: board.Ports().Out(uint16_t(a.address), a.width, uint32_t(a.value)); return 0;
    case replay::Op::Read: return board.Mmio().Read(a.address, a.width);
    case replay::Op::Write: board.Mmio().Write(a.address, a.width, a.value); return 0;
    case replay::Op::Stall: board.AdvanceTime(a.value * 1000); return 0;
    case replay::Op::None: break;
  }
  return 0;
}

bool ReplayOne(const sim::BoardProfile& profile, const std::string& path) {
  std::vector<replay::Access> accesses;
  if (!LoadScript(path, &accesses)) return false;
  const std::string name = BaseName(path);
  size_t reads = 0;
  for (const replay::Access& a : accesses) reads += replay::IsRead(a);
  std::printf("port-replay: script %s: %zu accesses, %zu reads\n", name.c_str(), accesses.size(), reads);

  // A board of its own per script, as a firmware that restored the chips after
  // the script before; a boot in progress keeps the board's clock.
  sim::Board board(profile);
  board.BeginBoot();
  // As in the firmware: the processor takes no interrupt while the script runs.
  board.Processor().SetInterruptFlag(false);
  // Both variables live outside the lambda because the boot may end in the middle of it. The flag
  // is set by its last statement, so it stays false if any access cut the run short.
  std::vector<uint64_t> values;
  bool finished = false;
  board.RunInBoot([&] {
    for (const replay::Access& a : accesses) {
      const uint64_t value = Replay(board, a);
      if (replay::IsRead(a)) values.push_back(value);
    }
    finished = true;
  });
  if (!finished) {
    std::cout << board.Log().Text();
    std::cout << "port-replay: " << name << ": the board's boot ended during the replay\n";
    return false;
  }
  // Pairs values with reads by order alone. The lambda pushed one value per read, and finished
  // shows that it got through the whole list, so r stays in range: for Out, In, Read the two reads
  // take values[0] and values[1].
  size_t r = 0;
  for (const replay::Access& a : accesses) {
    if (!replay::IsRead(a)) continue;
    std::printf("port-replay: %u %s 0x%" PRIX64 " -> 0x%" PRIX64 "\n", a.line, replay::OpName(a), uint64_t(a.address),
                values[r++]);
  }
  std::printf("port-replay: end %s\n", name.c_str());
  return true;
}

// --- Recording -------------------------------------------------------------------

bool IsClockField(unsigned index) { return index <= 0x09 || index == 0x32; }

// How the comparison judges a read whose value moves with time.
std::string RuleForPortRead(uint16_t port, unsigned rtcIndex) {
  // This port returns whichever clock register the last write to port 0x70 selected, so the rule
  // needs the index as well as the port.
  if (port == 0x71) {
    if (IsClockField(rtcIndex)) return " ~bcd";  // the time of day: a valid BCD field
    // A mask names the bits that are compared: 0x7F drops bit 7, 0x8F drops bits 4 to 6, and 0xCF
    // for port 0x61 drops bits 4 and 5.
    if (rtcIndex == 0x0A) return " ~mask:0x7F";  // update in progress comes and goes
    if (rtcIndex == 0x0C) return " ~mask:0x8F";  // the periodic, alarm and update flags
  }
  if (port == 0x61) return " ~mask:0xCF";                     // refresh toggle and counter 2's output
  if (port >= 0x40 && port <= 0x42) return " ~range:0:0xFF";  // a running count
  return "";
}

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIX64, value);
  return text;
}

}  // namespace

int RunReplay(const ReplayOptions& options) {
  sim::BoardProfile profile;
  if (!MakeProfile(options.board, options.profileValues, &profile)) return 2;
  // The first script that fails ends the run: those after it are not even loaded, while the output
  // of those before it is already out.
  for (const std::string& script : options.scripts) {
    if (!ReplayOne(profile, script)) return 1;
  }
  return 0;
}

int RunRecord(const RecordOptions& options) {
  sim::BoardProfile profile;
  if (!MakeProfile(options.board, options.profileValues, &profile)) return 2;
  sim::Board board(profile);
  if (!options.imageDirectory.empty()) board.SetImageDirectory(options.imageDirectory);
  const sim::BootResult result = board.Boot(options.images);
  for (const sim::ImageResult& r : result.images) {
    if (!r.started) {
      std::cerr << "boardsim: " << r.name << " did not start\n";
      return 1;
    }
  }

  // The chips' accesses only, through the same checker as the replay: what a
  // running firmware could not take (writes into configuration space, say) is
  // left out with the reason. Ports first, then memory; each chip's accesses
  // keep their order.
  std::ostringstream script;
  std::string names;
  for (const std::string& image : options.images) names += (names.empty() ? "" : ", ") + image;
  script << "# The accesses of " << names << " to the legacy chips in a boot on the '" << profile.name
         << "' board,\n# recorded by boardsim record (" << BootEndName(result.end) << ").\n";
  replay::Checker checker;
  // Stands until the trace shows a write to port 0x70; RuleForPortRead adds no rule for this
  // register.
  unsigned rtcIndex = 0x0D;
  size_t kept = 0;
  auto emit = [&](replay::Access access, const std::string& rule) {
    // The checker sees the accesses in the order in which the script lists them. Its reason is
    // matched below by its opening words, so rewording a reason there can change which refusals
    // are written as comments.
    const char* refused = checker.Check(access);
    std::string text = std::string(replay::OpName(access)) + " " + Hex(access.address);
    if (!replay::IsRead(access)) text += " " + Hex(access.value);
    if (refused != nullptr) {
      // Another device's access goes unmentioned; one a running firmware
      // could not take is named.
      if (std::string(refused).rfind("not a", 0) != 0) {
        script << "# left out: " << text << " (" << refused << ")\n";
      }
      return;
    }
    script << text << rule << "\n";
    ++kept;
  };
  for (const sim::PortAccess& p : board.Ports().Trace()) {
    replay::Access access;
    access.op = p.kind == sim::PortAccess::Kind::In ? replay::Op::In : replay::Op::Out;
    access.width = p.width;
    access.address = p.port;
    // The value a read returned in this boot is left out: the script line holds just the address,
    // and a replay finds its own value.
    access.value = p.kind == sim::PortAccess::Kind::Out ? p.value : 0;
    // Bit 7 of this port is the NMI mask and not part of the index, so 0x8C selects register 0x0C.
    // The index is kept for the reads of port 0x71 that follow.
    if (access.op == replay::Op::Out && p.port == 0x70) rtcIndex = p.value & 0x7F;
    emit(access, replay::IsRead(access) ? RuleForPortRead(p.port, rtcIndex) : "");
  }
  for (const sim::MmioAccess& m : board.Mmio().Trace()) {
    replay::Access access;
    access.op = m.kind == sim::MmioAccess::Kind::Read ? replay::Op::Read : replay::Op::Write;
    access.width = m.width;
    access.address = m.address;
    access.value = m.kind == sim::MmioAccess::Kind::Write ? m.value : 0;
    emit(access, "");
  }
  std::ofstream file(options.output);
  file << script.str();
  if (!file) {
    std::cerr << "boardsim: cannot write " << options.output << "\n";
    return 1;
  }
  std::cout << options.output << ": " << kept << " accesses\n";
  return 0;
}
