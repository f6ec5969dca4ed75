// The S3 resume side of the boot script: runs a recorded script against the
// board's buses, as the resume firmware does after the devices lost power. Writes
// store their values; read-writes read the register, AND it with the mask, OR in
// the data and write the result.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "BootScriptRecorder.h"
#include "hw/MmioBus.h"
#include "hw/PciConfigSpace.h"
#include "hw/PortBus.h"

namespace sim {

struct ReplayReport {
  size_t replayed = 0;
  // Entries that could not be carried out, each with the reason.
  std::vector<std::string> skipped;
};

class BootScriptReplayer {
 public:
  BootScriptReplayer(PortBus& ports, MmioBus& mmio, PciConfigSpace& pci) : ports_(ports), mmio_(mmio), pci_(pci) {}

  ReplayReport Run(const std::vector<BootScriptEntry>& script);

 private:
  // Empty when done, else why not.
  std::string Replay(const BootScriptEntry& entry);
  uint64_t Read(uint16_t space, uint64_t address, unsigned size);
  void Write(uint16_t space, uint64_t address, unsigned size, uint64_t value);

  PortBus& ports_;
  MmioBus& mmio_;
  PciConfigSpace& pci_;
};

}  // namespace sim
