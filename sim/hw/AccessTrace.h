// What a bus reports its accesses to when someone traces them: a flag to test
// on every access, and the access with the device it reached. The board's
// recorder is one; a bus knows nothing else of it.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// One port, MMIO, PCI configuration or MSR access, as the trace shows it.
struct TracedAccess {
  enum class Space : uint8_t { Port, Mmio, Pci, Msr };
  Space space = Space::Port;
  bool write = false;
  uint8_t width = 0;     // bytes
  uint64_t address = 0;  // port, physical address, packed PCI address, MSR number
  uint64_t value = 0;
  const char* device = "";  // the device it reached; "" for none
  std::string meaning;      // what the device makes of it, where its model knows
};

const char* SpaceName(TracedAccess::Space space);
// "out8 0x0020 <- 0x11", "rd32 0xFEC00010 -> 0x00000000", "pci wr8 00:14.3+0x48 <- 0x01", "rdmsr 0xC0010064 -> ..."
std::string Describe(const TracedAccess& access);

class AccessTrace {
 public:
  // False unless a trace was asked for: then a bus does no more than test it.
  bool Tracing() const { return tracing_; }
  virtual void Access(TracedAccess access) = 0;

 protected:
  ~AccessTrace() = default;
  bool tracing_ = false;
};

}  // namespace sim
