// Throughput of the library's FillBytes, CopyBytes and CompareBytes against the
// C library's memset, memmove and memcmp and a plain byte loop, at a small, a
// page-sized, a cache-sized and a memory-bound length. After the runs, each
// routine's throughput is printed as a ratio to the C library's in the same run,
// so the figures compare across machines, with the ratio the routine aims for.
// Every benchmark runs in several rounds, interleaved, and the best round counts:
// on a shared machine the slow rounds are other programs' doing.
#include <DriverSupportLib/HwAccess.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ByteLoops.h"

namespace {

struct Length {
  int64_t bytes;
  const char* label;
};
constexpr Length kLengths[] = {{64, "64 B"}, {4 << 10, "4 KiB"}, {1 << 20, "1 MiB"}, {64 << 20, "64 MiB"}};
constexpr size_t kLengthCount = sizeof kLengths / sizeof kLengths[0];

constexpr int kRounds = 3;

// Close enough that the copy has to pick its direction, and under a cache line,
// where string moves slow down.
constexpr UINTN kOverlapDistance = 16;

// 60 benchmarks a round; this keeps the whole program well under a minute while
// each figure still averages over many calls.
constexpr double kMinSeconds = 0.1;

struct FreeDeleter {
  void operator()(UINT8* p) const { std::free(p); }
};

// Cache-line aligned, so aligned and unaligned paths are not mixed by chance, and
// written once up front so that page faults stay out of the timed loop.
class Buffer {
 public:
  explicit Buffer(size_t size) : data_(static_cast<UINT8*>(std::aligned_alloc(kAlign, RoundUp(size)))) {
    if (!data_) {
      std::fprintf(stderr, "memory_bench: out of memory\n");
      std::abort();
    }
    for (size_t i = 0; i < size; ++i) {
      data_.get()[i] = UINT8(i * 7 + 1);
    }
  }
  UINT8* get() const { return data_.get(); }

 private:
  static constexpr size_t kAlign = 64;
  // aligned_alloc wants a whole number of alignments, and at least one.
  static size_t RoundUp(size_t size) { return size == 0 ? kAlign : (size + kAlign - 1) / kAlign * kAlign; }
  std::unique_ptr<UINT8, FreeDeleter> data_;
};

// The C library behind the same signatures as the library routines.
void CFill(void* buffer, UINTN length, UINT8 value) { std::memset(buffer, value, length); }
void CCopy(void* destination, const void* source, UINTN length) { std::memmove(destination, source, length); }
INTN CCompare(const void* first, const void* second, UINTN length) { return std::memcmp(first, second, length); }

template <auto Fill>
void BenchFill(benchmark::State& state) {
  const auto length = UINTN(state.range(0));
  Buffer buffer(length);
  UINT8* p = buffer.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    Fill(p, length, UINT8(0xA5));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

enum class Layout { kDisjoint, kOverlapUp, kOverlapDown };

template <auto Copy, Layout layout>
void BenchCopy(benchmark::State& state) {
  const auto length = UINTN(state.range(0));
  // Disjoint: two buffers. Overlapping: one buffer, destination kOverlapDistance
  // above (up) or below (down) the source.
  Buffer first(layout == Layout::kDisjoint ? length : length + kOverlapDistance);
  Buffer second(layout == Layout::kDisjoint ? length : 0);
  UINT8* source = first.get();
  UINT8* destination = second.get();
  if (layout == Layout::kOverlapUp) {
    destination = first.get() + kOverlapDistance;
  } else if (layout == Layout::kOverlapDown) {
    source = first.get() + kOverlapDistance;
    destination = first.get();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(destination);
    benchmark::DoNotOptimize(source);
    Copy(destination, source, length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Equal buffers, so every routine reads the whole length.
template <auto Compare>
void BenchCompare(benchmark::State& state) {
  const auto length = UINTN(state.range(0));
  Buffer first(length);
  Buffer second(length);
  const UINT8* a = first.get();
  const UINT8* b = second.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    INTN result = Compare(a, b, length);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

using BenchFunction = void(benchmark::State&);

struct Contender {
  const char* name;
  BenchFunction* run;
};

// One row group of the ratio table: the library routine, the C library
// equivalent it is measured against, and the byte loop.
struct Case {
  const char* id;       // benchmark name prefix
  const char* variant;  // shown after the routine name in the ratio table
  Contender library;
  Contender cLibrary;
  Contender byteLoop;
  double goal[kLengthCount];            // the ratio to the C library aimed for, by length
  const char* note[kLengthCount] = {};  // why a goal is where it is, printed beside it
};

// Boot-service code can count on 16-byte vector registers only: the C library
// here uses wider ones where the processor has them.
constexpr const char* kSixteenByteLoads = "  (the limit of 16-byte loads)";
// Upward copies of long ranges run as string moves, which the processor widens
// itself; with the direction flag set a string move goes a byte at a time, so a
// downward copy is a 16-byte loop at every length. Wider registers would need a
// processor check and an in-use check (XGETBV 1, some 15 ns) on every call,
// since boot-time interrupt entry saves only the 16-byte state.
constexpr const char* kSixteenByteDownward = "  (the limit of 16-byte loads: no fast string move runs down)";

const Case kCases[] = {
    {"fill",
     "",
     {"FillBytes", BenchFill<FillBytes>},
     {"memset", BenchFill<CFill>},
     {"byte-loop", BenchFill<ByteLoopFill>},
     {0.9, 1.0, 1.0, 1.0},
     {}},
    {"copy-disjoint",
     " disjoint",
     {"CopyBytes", BenchCopy<CopyBytes, Layout::kDisjoint>},
     {"memmove", BenchCopy<CCopy, Layout::kDisjoint>},
     {"byte-loop", BenchCopy<ByteLoopCopy, Layout::kDisjoint>},
     {0.9, 1.0, 1.0, 1.0},
     {}},
    {"copy-overlap-up",
     " overlap-up",
     {"CopyBytes", BenchCopy<CopyBytes, Layout::kOverlapUp>},
     {"memmove", BenchCopy<CCopy, Layout::kOverlapUp>},
     {"byte-loop", BenchCopy<ByteLoopCopy, Layout::kOverlapUp>},
     {0.9, 0.9, 0.9, 1.0},
     {nullptr, kSixteenByteDownward, kSixteenByteDownward, nullptr}},
    {"copy-overlap-down",
     " overlap-down",
     {"CopyBytes", BenchCopy<CopyBytes, Layout::kOverlapDown>},
     {"memmove", BenchCopy<CCopy, Layout::kOverlapDown>},
     {"byte-loop", BenchCopy<ByteLoopCopy, Layout::kOverlapDown>},
     {0.9, 1.0, 1.0, 1.0},
     {}},
    {"compare",
     " equal",
     {"CompareBytes", BenchCompare<CompareBytes>},
     {"memcmp", BenchCompare<CCompare>},
     {"byte-loop", BenchCompare<ByteLoopCompare>},
     {0.9, 0.6, 0.9, 0.95},
     {nullptr, kSixteenByteLoads, nullptr, nullptr}},
};

std::string BenchName(const Case& c, const Contender& contender) { return std::string(c.id) + "/" + contender.name; }

std::string RunKey(const std::string& name, int64_t bytes) { return name + "/" + std::to_string(bytes); }

// Length by length, the three contenders next to each other, so that the pairs a
// ratio is taken from run close together in time; the rounds one after another.
void RegisterAll() {
  for (int round = 0; round < kRounds; ++round) {
    for (const Case& c : kCases) {
      for (const Length& length : kLengths) {
        for (const Contender* contender : {&c.library, &c.cLibrary, &c.byteLoop}) {
          benchmark::RegisterBenchmark(BenchName(c, *contender).c_str(), contender->run)
              ->Arg(length.bytes)
              ->MinTime(kMinSeconds);
        }
      }
    }
  }
}

// The usual console output, then the ratio table once every run is in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        continue;
      }
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) {
        continue;
      }
      // The best of the rounds (and of --benchmark_repetitions).
      double& best = rates_[run.run_name.function_name + "/" + run.run_name.args];
      best = std::max(best, double(rate->second.value));
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\nThroughput as a ratio to the C library in this run (above 1.00x is faster), best of " << kRounds
        << " rounds:\n";
    for (const Case& c : kCases) {
      for (size_t l = 0; l < kLengthCount; ++l) {
        const Length& length = kLengths[l];
        const double base = Find(BenchName(c, c.cLibrary), length.bytes);
        const double library = Find(BenchName(c, c.library), length.bytes);
        const double loop = Find(BenchName(c, c.byteLoop), length.bytes);
        if (base <= 0) {
          continue;  // filtered out
        }
        if (library > 0) {
          // Flag only a clear gap: run-to-run noise moves close pairs either way.
          const bool belowLoop = loop > 0 && library < 0.75 * loop;
          char goal[96];
          std::snprintf(goal, sizeof goal, "   goal %.2fx %s%s%s", c.goal[l],
                        std::lround(library / base * 100) >= std::lround(c.goal[l] * 100) ? "met" : "NOT met",
                        c.note[l] ? c.note[l] : "", belowLoop ? "  (well below the byte loop)" : "");
          PrintRatio(out, std::string(c.library.name) + c.variant, length.label, library / base, c.cLibrary.name, goal);
        }
        if (loop > 0) {
          PrintRatio(out, std::string("byte loop") + c.variant, length.label, loop / base, c.cLibrary.name, "");
        }
      }
    }
  }

 private:
  double Find(const std::string& name, int64_t bytes) const {
    auto it = rates_.find(RunKey(name, bytes));
    return it == rates_.end() ? 0 : it->second;
  }

  static void PrintRatio(std::ostream& out, const std::string& routine, const char* length, double ratio,
                         const char* against, const char* note) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-26s %6s: %6.2fx %s%s\n", routine.c_str(), length, ratio, against, note);
    out << line;
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RegisterAll();
  RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                               : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
