#include "FaultReport.h"

#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/CodeAddress.h"

namespace {

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGPROF};
constexpr int kMaxFrames = 64;
// At the limit the processor may be inside the C or C++ runtime (a write of a
// log line, an allocation): the boot is left only from other code, so that no
// lock or half-made heap block of theirs is left behind. Every 10 ms it looks
// again, up to a second; then it leaves wherever the processor is.
constexpr suseconds_t kResampleMicroseconds = 10'000;
constexpr int kResamples = 100;

// Page fault error code bits (x86-64).
constexpr long kPageFaultTrap = 14;
constexpr long kErrorWrite = 1 << 1;
constexpr long kErrorFetch = 1 << 4;

// What the handler noted; read once it has jumped back.
struct Stop {
  int signal = 0;
  int code = 0;
  uintptr_t pc = 0;
  uintptr_t address = 0;
  long trap = 0;
  long error = 0;
  uintptr_t returnAddress = 0;  // for a jump to nowhere: where the call came from
  void* frames[kMaxFrames] = {};
  int frameCount = 0;
};

enum GuardState : int { kIdle, kRunning, kStopping };

volatile sig_atomic_t state = kIdle;
Stop stop;
sigjmp_buf backToGuard;
int resamplesLeft = 0;

// The code of every object loaded before the first image: the program, the C
// and C++ runtimes, the loader, a sanitizer's runtime. Fixed when the guard is
// set up, so the handler reads it without asking the loader.
struct Range {
  uintptr_t start, end;
};
Range runtime[256];
int runtimeCount = 0;

alignas(64) char alternateStack[256 * 1024];

int NoteRuntime(dl_phdr_info* info, size_t, void*) {
  const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && runtimeCount < int(std::size(runtime)); ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    // The program's own code is the board's: stopping there is safe.
    if (program || segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    runtime[runtimeCount++] = {start, start + segment.p_memsz};
  }
  return 0;
}

bool InRuntime(uintptr_t pc) {
  for (int i = 0; i < runtimeCount; ++i) {
    if (pc >= runtime[i].start && pc < runtime[i].end) return true;
  }
  return false;
}

void Arm(time_t seconds, suseconds_t microseconds) {
  itimerval limit{};
  limit.it_value.tv_sec = seconds;
  limit.it_value.tv_usec = microseconds;
  ::setitimer(ITIMER_PROF, &limit, nullptr);
}

void WriteText(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= size_t(n);
  }
}

void OnSignal(int signal, siginfo_t* info, void* context) {
  if (state != kRunning) {
    if (signal == SIGPROF) return;  // the limit of a boot just over
    // A fault while the report is made: nothing more can be said.
    WriteText("\nboardsim: a second fault while reporting the first; stopped\n");
    ::_exit(kExitFaulted);
  }
  const auto* registers = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  const auto pc = uintptr_t(registers[REG_RIP]);
  if (signal == SIGPROF && InRuntime(pc) && resamplesLeft-- > 0) {
    Arm(0, kResampleMicroseconds);
    return;
  }
  state = kStopping;
  stop.signal = signal;
  stop.code = info->si_code;
  stop.pc = pc;
  stop.address = uintptr_t(info->si_addr);
  stop.trap = registers[REG_TRAPNO];
  stop.error = registers[REG_ERR];
  if (signal == SIGSEGV && stop.trap == kPageFaultTrap && (stop.error & kErrorFetch) != 0) {
    // A call to an address with no code: the call left its return address on top.
    stop.returnAddress = *reinterpret_cast<const uintptr_t*>(registers[REG_RSP]);
  }
  // The unwinder walks through the signal frame into the interrupted code; at a
  // time limit it is used only outside the runtimes (it is one of them).
  if (signal != SIGPROF || !InRuntime(pc)) stop.frameCount = ::backtrace(stop.frames, kMaxFrames);
  siglongjmp(backToGuard, 1);
}

// The loaded runtimes and the unwinder, noted once.
void Prepare() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  ::dl_iterate_phdr(NoteRuntime, nullptr);
  // The unwinder loads on first use: not in the handler.
  void* warm[2];
  ::backtrace(warm, 2);
  stack_t alternate{};
  alternate.ss_sp = alternateStack;
  alternate.ss_size = sizeof alternateStack;
  ::sigaltstack(&alternate, nullptr);
}

struct sigaction before[std::size(kGuardedSignals)];

void InstallHandlers() {
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  // SA_NODEFER: a second fault in the handler comes to it (which ends the
  // process with a line), instead of killing the process without one.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kGuardedSignals); ++i) ::sigaction(kGuardedSignals[i], &action, &before[i]);
}

// Outside the boot a fault is not the guard's: what handled it before does again.
void RestoreHandlers() {
  for (size_t i = 0; i < std::size(kGuardedSignals); ++i) ::sigaction(kGuardedSignals[i], &before[i], nullptr);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    default: return "SIGPROF";
  }
}

std::string Hex(uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

// What the faulting instruction did, as the processor reported it.
std::string DescribeAccess(const Stop& s) {
  const std::string at = Hex(s.address);
  switch (s.signal) {
    case SIGSEGV: {
      if (s.code == SI_KERNEL) {
        return "a general protection fault (an address outside the canonical range, or an instruction a program "
               "may not run)";
      }
      const char* why = s.code == SEGV_ACCERR ? ", which does not allow it" : ", where nothing is mapped";
      if (s.trap != kPageFaultTrap) return "an access to address " + at + why;
      if ((s.error & kErrorFetch) != 0) return "a jump to address " + at + why + " (a call through a bad pointer)";
      return std::string((s.error & kErrorWrite) != 0 ? "a write to" : "a read of") + " address " + at + why;
    }
    case SIGBUS:
      return "a bus error at address " + at +
             (s.code == BUS_ADRALN   ? " (misaligned)"
              : s.code == BUS_OBJERR ? " (past the end of a mapped file)"
                                     : "");
    case SIGILL: return "an invalid instruction (ud2, or bytes that are no instruction)";
    case SIGFPE:
      if (s.code == FPE_INTDIV) return "an integer division by zero";
      if (s.code == FPE_INTOVF) return "an integer division whose result does not fit";
      return "a floating-point exception";
    default: return "";
  }
}

struct Place {
  sim::CodeAddress code;
  std::optional<sim::SourceLine> line;
  std::string why;  // when there is no line
};

// A pc is looked up where it is; a return address one byte back, in its call.
std::optional<Place> Describe(uintptr_t address, bool returnAddress) {
  const uintptr_t lookup = returnAddress ? address - 1 : address;
  auto code = sim::LocateCode(lookup);
  if (!code) return std::nullopt;
  Place place{*code, std::nullopt, ""};
  place.code.offset = address - (lookup - code->offset);
  place.line = sim::FindSourceLine(code->file, code->offset, &place.why);
  return place;
}

// "+0x456 (CaseOpenDxe.cpp:50)"
std::string Where(const Place& p) { return "+" + Hex(p.code.offset) + " (" + (p.line ? p.line->Short() : p.why) + ")"; }

// "sim::Board::RunImage", without its parameter list.
std::string ShortFunction(const Place& p) {
  if (!p.line || p.line->function.empty() || p.line->function == "??") return "";
  std::string name = p.line->function;
  constexpr const char kConst[] = " const";
  if (name.size() > sizeof kConst && name.compare(name.size() - (sizeof kConst - 1), sizeof kConst - 1, kConst) == 0) {
    name.resize(name.size() - (sizeof kConst - 1));
  }
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name.resize(i);
        break;
      }
    }
  }
  return " " + name;
}

std::string Function(const Place& p) {
  if (!p.line) return "";
  return "  in" + ShortFunction(p) + " (" + p.line->path + ":" + std::to_string(p.line->line) + ")\n";
}

void Report(double timeLimitSeconds) {
  const bool limit = stop.signal == SIGPROF;
  // The return addresses above the interrupted code: where each call came from.
  std::vector<uintptr_t> returns;
  bool below = true;
  for (int i = 0; i < stop.frameCount; ++i) {
    const auto frame = reinterpret_cast<uintptr_t>(stop.frames[i]);
    if (below) {
      below = frame != stop.pc;
      continue;
    }
    returns.push_back(frame);
  }
  if (stop.returnAddress != 0) returns.insert(returns.begin(), stop.returnAddress);
  std::vector<Place> callers;
  for (uintptr_t frame : returns) {
    if (std::optional<Place> p = Describe(frame, true)) callers.push_back(std::move(*p));
  }

  const std::optional<Place> at = Describe(stop.pc, false);
  // The image the report is about: the one whose code ran, or else the innermost
  // one in the calls that led there.
  const Place* image = at && at->code.image ? &*at : nullptr;
  size_t imageCaller = callers.size();
  for (size_t i = 0; image == nullptr && i < callers.size(); ++i) {
    if (callers[i].code.image) {
      image = &callers[i];
      imageCaller = i;
    }
  }

  std::string text = "\n";
  const char* verb = limit ? " stopped at " : " faulted at ";
  if (image != nullptr) {
    text += image->code.object + verb + Where(*image);
  } else {
    text += (at ? at->code.object : "boardsim") + verb + (at ? Where(*at) : Hex(stop.pc));
  }
  text += limit ? ": still running at the time limit\n" : "\n";
  if (limit) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeLimitSeconds);
    text += "  " + std::string(seconds) + " s of processor time went by without the image returning (--time-limit)\n";
  } else {
    text += "  " + std::string(SignalName(stop.signal)) + ": " + DescribeAccess(stop) + "\n";
  }
  if (image != nullptr) text += Function(*image);
  // Code the image called (the board's, say) that was running when it stopped.
  if (image != nullptr && at && !at->code.image) {
    text += "  in a call from there, to " + at->code.object + " " + Where(*at) + ShortFunction(*at) + "\n";
    for (size_t i = 0; i < imageCaller && i < 8; ++i) {
      text += "    called from " + callers[i].code.object + " " + Where(callers[i]) + ShortFunction(callers[i]) + "\n";
    }
  }
  // Then the calls that led to the image, up to the board's code that called it.
  const bool imageRan = image != nullptr && at && image == &*at;
  for (size_t i = image == nullptr || imageRan ? 0 : imageCaller + 1, shown = 0; i < callers.size(); ++i) {
    if (image == nullptr && shown == 8) break;
    text += "  called from " + callers[i].code.object + " " + Where(callers[i]) + ShortFunction(callers[i]) + "\n";
    ++shown;
    if (image != nullptr && !callers[i].code.image) break;
  }
  std::cout << text << std::flush;
}

}  // namespace

void RunGuarded(double timeLimitSeconds, const std::string& afterStop, const std::function<void()>& body) {
  Prepare();
  InstallHandlers();
  if (sigsetjmp(backToGuard, 1) == 0) {
    resamplesLeft = kResamples;
    state = kRunning;
    if (timeLimitSeconds > 0) {
      const auto whole = time_t(timeLimitSeconds);
      Arm(whole, suseconds_t((timeLimitSeconds - double(whole)) * 1e6));
    }
    body();
    state = kIdle;
    Arm(0, 0);
    RestoreHandlers();
    return;
  }
  Arm(0, 0);
  const bool limit = stop.signal == SIGPROF;
  Report(timeLimitSeconds);
  std::cout << "== boot stopped: " << (limit ? "the time limit" : SignalName(stop.signal)) << " ==\n";
  if (!afterStop.empty()) std::cout << afterStop << "\n";
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(limit ? kExitTimeLimit : kExitFaulted);
}
