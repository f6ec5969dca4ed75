// Replay scripts: port and memory-mapped accesses to the legacy chips, one a
// line, replayed the same way by PortReplay.efi in a real firmware and by
// `boardsim replay` on the simulated board, so that the two can be compared.
//
//   # a comment; blank lines are skipped
//   out8 0x43 0xB0          port write: width 8, 16 or 32
//   in8 0x42 ~range:0:0xFF  port read; a "~" word after it is the comparison rule
//   wr32 0xFEC00000 0x01    memory write: width 8, 16, 32 or 64
//   rd64 0xFED000F0 ~up:1000000000
//   stall 1000              wait, in microseconds
//
// Numbers are decimal or 0x hex. The rules only matter to the comparison (see
// tests/hwdiff/hw_differential_test.py); the replayers check their form only.
//
// Only the chips this is for may be touched, and only in ways that a firmware
// left running on them survives once the replayer restores them: the checker
// below refuses everything else before anything is replayed. Both replayers use
// it, so a script runs on both or on neither.
//
// Freestanding: no library headers, so the firmware application and the host
// tool compile the same text.
#pragma once

namespace replay {

enum class Op : unsigned char { None, In, Out, Read, Write, Stall };

struct Access {
  Op op = Op::None;
  unsigned width = 0;  // bytes: 1, 2, 4 or 8
  unsigned long long address = 0;
  unsigned long long value = 0;  // written value, or the stall in microseconds
  unsigned line = 0;
};

// The chips a script may touch, as bits.
enum Chip : unsigned {
  kPic = 1,        // the 8259 pair and its edge/level registers
  kPit = 2,        // the 8254 and port 0x61 (counter 2's gate)
  kRtc = 4,        // the clock and CMOS, both banks
  kPciConfig = 8,  // configuration space through 0xCF8/0xCFC
  kIoApic = 16,
  kHpet = 32,
};

constexpr unsigned long long kIoApicBase = 0xFEC00000;
constexpr unsigned long long kIoApicData = kIoApicBase + 0x10;
constexpr unsigned long long kHpetBase = 0xFED00000;
constexpr unsigned long long kHpetSize = 0x400;
constexpr unsigned kHpetTimers = 3;
constexpr unsigned long long kLongestStallUs = 1000000;

inline const char* OpName(const Access& a) {
  static const char* const kNames[6][4] = {{"?", "?", "?", "?"},
                                           {"in8", "in16", "in32", "in64"},
                                           {"out8", "out16", "out32", "out64"},
                                           {"rd8", "rd16", "rd32", "rd64"},
                                           {"wr8", "wr16", "wr32", "wr64"},
                                           {"stall", "stall", "stall", "stall"}};
  const unsigned w = a.width == 8 ? 3 : a.width == 4 ? 2 : a.width == 2 ? 1 : 0;
  return kNames[unsigned(a.op)][w];
}

inline bool IsRead(const Access& a) { return a.op == Op::In || a.op == Op::Read; }

namespace detail {

inline bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

inline bool Equal(const char* begin, const char* end, const char* word) {
  while (begin < end && *word != 0 && *begin == *word) {
    ++begin;
    ++word;
  }
  return begin == end && *word == 0;
}

inline bool Number(const char* begin, const char* end, unsigned long long* value) {
  *value = 0;
  if (begin == end) return false;
  unsigned base = 10;
  if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
    base = 16;
    begin += 2;
  }
  for (; begin < end; ++begin) {
    unsigned digit;
    const char c = *begin;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return false;
    }
    if (*value > (~0ull - digit) / base) return false;
    *value = *value * base + digit;
  }
  return true;
}

}  // namespace detail

// One line, without its newline. Returns false with a reason for a line that is
// not an access; *access has op None for a blank or comment line.
inline bool ParseLine(const char* begin, const char* end, Access* access, const char** error) {
  *access = Access{};
  const char* words[4][2];
  unsigned count = 0;
  const char* at = begin;
  while (at < end) {
    while (at < end && detail::Blank(*at)) ++at;
    if (at == end || *at == '#') break;
    const char* start = at;
    while (at < end && !detail::Blank(*at) && *at != '#') ++at;
    if (*start == '~') {
      // A comparison rule: after the operands of a read, nothing after it.
      if (count < 2) {
        *error = "a rule before the operands";
        return false;
      }
      while (at < end && detail::Blank(*at)) ++at;
      if (at < end && *at != '#') {
        *error = "words after the rule";
        return false;
      }
      if (at - start < 2) {
        *error = "an empty rule";
        return false;
      }
      break;
    }
    if (count == 4) {
      *error = "too many words";
      return false;
    }
    words[count][0] = start;
    words[count][1] = at;
    ++count;
  }
  if (count == 0) return true;

  static const struct {
    const char* name;
    Op op;
    unsigned width;
  } kOps[] = {{"in8", Op::In, 1},     {"in16", Op::In, 2},    {"in32", Op::In, 4},    {"out8", Op::Out, 1},
              {"out16", Op::Out, 2},  {"out32", Op::Out, 4},  {"rd8", Op::Read, 1},   {"rd16", Op::Read, 2},
              {"rd32", Op::Read, 4},  {"rd64", Op::Read, 8},  {"wr8", Op::Write, 1},  {"wr16", Op::Write, 2},
              {"wr32", Op::Write, 4}, {"wr64", Op::Write, 8}, {"stall", Op::Stall, 0}};
  for (const auto& candidate : kOps) {
    if (detail::Equal(words[0][0], words[0][1], candidate.name)) {
      access->op = candidate.op;
      access->width = candidate.width;
    }
  }
  if (access->op == Op::None) {
    *error = "not an access: in8/16/32, out8/16/32, rd8/16/32/64, wr8/16/32/64 or stall";
    return false;
  }
  const unsigned wanted = access->op == Op::Stall || IsRead(*access) ? 2 : 3;
  if (count != wanted) {
    *error = access->op == Op::Stall ? "stall takes the microseconds"
             : IsRead(*access)       ? "a read takes the address"
                                     : "a write takes the address and the value";
    access->op = Op::None;
    return false;
  }
  unsigned long long first = 0;
  if (!detail::Number(words[1][0], words[1][1], &first)) {
    *error = "not a number";
    access->op = Op::None;
    return false;
  }
  if (access->op == Op::Stall) {
    access->value = first;
    return true;
  }
  access->address = first;
  if (wanted == 3 && !detail::Number(words[2][0], words[2][1], &access->value)) {
    *error = "not a number";
    access->op = Op::None;
    return false;
  }
  if (access->width < 8 && (access->value >> (8 * access->width)) != 0) {
    *error = "the value is wider than the access";
    access->op = Op::None;
    return false;
  }
  return true;
}

// Walks a script in order and refuses what the replayers may not do: any other
// port or address, a width the chip does not decode, and writes a running
// firmware would not survive until the restore (an unmasked redirection entry,
// HPET or clock interrupts, the HPET's legacy routing, writes into PCI
// configuration space). It follows the registers the index and select ports
// point at, as the chips do.
class Checker {
 public:
  // Returns a reason for refusing the access, or null; adds the access's chip
  // to Touched().
  const char* Check(const Access& a) {
    switch (a.op) {
      case Op::Stall: return a.value <= kLongestStallUs ? nullptr : "a stall of more than a second";
      case Op::In:
      case Op::Out: return Port(a);
      case Op::Read:
      case Op::Write: return Memory(a);
      case Op::None: break;
    }
    return "not an access";
  }
  unsigned Touched() const { return touched_; }
  // Written at some point: counter 0 of the 8254, a clock field of the RTC.
  bool WritesCounter0() const { return counter0_; }
  bool WritesClock() const { return clock_; }
  // CMOS bytes the script writes, 0x00-0x7F lower bank, 0x80-0xFF upper.
  bool WritesCmos(unsigned address) const { return (cmos_[address / 32] >> (address % 32)) & 1u; }

 private:
  const char* Port(const Access& a) {
    const unsigned long long p = a.address;
    const bool write = a.op == Op::Out;
    if (p == 0x20 || p == 0x21 || p == 0xA0 || p == 0xA1 || p == 0x4D0 || p == 0x4D1) {
      touched_ |= kPic;
      return a.width == 1 ? nullptr : "the 8259 registers are bytes";
    }
    if ((p >= 0x40 && p <= 0x43) || p == 0x61) {
      touched_ |= kPit;
      if (a.width != 1) return "the 8254 registers and port 0x61 are bytes";
      if (write && p == 0x40) counter0_ = true;
      // A control word for counter 0 (not a latch or read-back) reprograms it.
      if (write && p == 0x43 && (a.value >> 6) == 0 && (a.value & 0x30) != 0) counter0_ = true;
      return nullptr;
    }
    if (p >= 0x70 && p <= 0x73) {
      touched_ |= kRtc;
      if (a.width != 1) return "the clock's registers are bytes";
      if (!write) return nullptr;
      if (p == 0x70) lowerIndex_ = unsigned(a.value & 0x7F);
      if (p == 0x72) upperIndex_ = unsigned(a.value & 0x7F) | 0x80;
      if (p == 0x71) {
        if (lowerIndex_ == 0x0B && (a.value & 0x70) != 0) return "clock interrupts enabled in status B";
        if (lowerIndex_ <= 0x09 || lowerIndex_ == 0x32) clock_ = true;
        cmos_[lowerIndex_ / 32] |= 1u << (lowerIndex_ % 32);
      }
      if (p == 0x73) cmos_[upperIndex_ / 32] |= 1u << (upperIndex_ % 32);
      return nullptr;
    }
    if (p == 0xCF8) {
      touched_ |= kPciConfig;
      return a.width == 4 ? nullptr : "0xCF8 is a dword";
    }
    if (p >= 0xCFC && p <= 0xCFF) {
      touched_ |= kPciConfig;
      if (write) return "no writes into configuration space";
      return (p % a.width) == 0 && a.width != 8 ? nullptr : "a read that leaves the data dword";
    }
    return "not a port of the chips this replays";
  }

  const char* Memory(const Access& a) {
    const unsigned long long at = a.address;
    const bool write = a.op == Op::Write;
    if (at == kIoApicBase) {
      touched_ |= kIoApic;
      if (a.width != 1 && a.width != 4) return "the I/O APIC select is a byte or a dword";
      if (write) select_ = unsigned(a.value & 0xFF);
      return nullptr;
    }
    if (at == kIoApicData) {
      touched_ |= kIoApic;
      if (a.width != 4) return "the I/O APIC data window is a dword";
      if (write && select_ >= 0x10 && select_ < 0x40 && select_ % 2 == 0 && (a.value & 0x10000) == 0) {
        return "an unmasked redirection entry";
      }
      if (write && select_ != 0 && (select_ < 0x10 || select_ >= 0x40)) return "a write to a read-only register";
      return nullptr;
    }
    if (at >= kHpetBase && at < kHpetBase + kHpetSize) {
      touched_ |= kHpet;
      const unsigned long long offset = at - kHpetBase;
      if ((a.width != 4 && a.width != 8) || offset % a.width != 0) return "the HPET takes aligned dwords and qwords";
      if (!write) return nullptr;
      if (offset == 0x010) return (a.value & 2) == 0 ? nullptr : "the HPET's legacy routing";
      // Status: a 1 clears a level-triggered timer's interrupt, which no timer
      // may have enabled here.
      if (offset == 0x020 || offset == 0x0F0 || offset == 0x0F4) return nullptr;
      if (offset >= 0x100 && offset < 0x100 + 0x20 * kHpetTimers) {
        const unsigned long long reg = offset % 0x20;
        if (reg == 0x00) return (a.value & 4) == 0 ? nullptr : "an HPET timer interrupt enabled";
        if (reg == 0x04 || reg == 0x08 || reg == 0x0C) return nullptr;
      }
      return "an HPET write outside configuration, status, counter and timers";
    }
    return "not an address of the chips this replays";
  }

  unsigned touched_ = 0;
  bool counter0_ = false;
  bool clock_ = false;
  unsigned lowerIndex_ = 0x0D;
  unsigned upperIndex_ = 0x80;
  unsigned select_ = 0;
  unsigned cmos_[8] = {};
};

}  // namespace replay
