/*
 * Carries out a recorded boot script on the simulated buses, entry by entry in script order. Run
 * hands each entry to Replay, which splits the opcode and width, checks the range and then goes
 * through Read and Write, where the address space picks the bus. An entry that fails a check
 * touches no register: its reason goes into the report and the run carries on with the next entry.
 */
#include "BootScriptReplayer.h"

namespace sim {

namespace {

// Opcodes come in pairs per address space: 0/1 I/O, 2/3 memory, 4/5 PCI.
enum Space : uint16_t { kIo = 0, kMem = 1, kPci = 2 };

struct PciPlace {
  uint8_t bus, device, function;
  uint64_t reg;
};

// The root bridge's packed form: an extended register, when non-zero, replaces
// the 8-bit one.
PciPlace DecodePci(uint64_t address) {
  // 0x001F0244 is bus 0, device 0x1F, function 2, register 0x44; with 0x100 in the upper half the
  // register would be 0x100 instead.
  const uint64_t extended = address >> 32;
  return {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
          extended != 0 ? extended : (address & 0xFF)};
}

}  // namespace

uint64_t BootScriptReplayer::Read(uint16_t space, uint64_t address, unsigned size) {
  if (space == kIo) return ports_.In(uint16_t(address), size);
  if (space == kMem) return mmio_.Read(address, size);
  const PciPlace p = DecodePci(address);
  return pci_.Read(p.bus, p.device, p.function, uint16_t(p.reg), size);
}

void BootScriptReplayer::Write(uint16_t space, uint64_t address, unsigned size, uint64_t value) {
  if (space == kIo) {
    ports_.Out(uint16_t(address), size, uint32_t(value));
  } else if (space == kMem) {
    mmio_.Write(address, size, value);
  } else {
    const PciPlace p = DecodePci(address);
    pci_.Write(p.bus, p.device, p.function, uint16_t(p.reg), size, value);
  }
}

std::string BootScriptReplayer::Replay(const BootScriptEntry& entry) {
  if (entry.opcode > EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE) return "opcode not replayed here";
  if (entry.width >= EfiBootScriptWidthMaximum) return "bad width";
  const uint16_t space = entry.opcode / 2;
  // Width 5, for example, gives 1 << 1 = 2 bytes and kind 1.
  const unsigned size = 1u << (entry.width & 3);
  const unsigned kind = entry.width >> 2;  // 0 normal, 1 FIFO, 2 fill
  const uint64_t elements = entry.IsReadWrite() ? 1 : entry.count;
  // A FIFO access stays on one register, so it covers one element whatever the count; four normal
  // 2-byte elements cover 8 bytes.
  const uint64_t span = kind == 1 ? size : elements * size;
  // This limit also keeps the casts to 16-bit port and 32-bit value in Read and Write from losing
  // bits.
  if (space == kIo && (size > 4 || entry.address + span > 0x10000)) return "outside the I/O space";
  if (space == kPci) {
    const PciPlace p = DecodePci(entry.address);
    if (p.device > PciConfigSpace::kMaxDevice || p.function > PciConfigSpace::kMaxFunction) {
      return "no such PCI device or function number";
    }
    if (p.reg + span > PciFunction::kConfigSize) return "outside the configuration space";
  }
  if (entry.IsReadWrite()) {
    Write(space, entry.address, size, (Read(space, entry.address, size) & entry.mask) | entry.data);
    return {};
  }
  uint64_t address = entry.address;
  for (uint64_t value : entry.values) {
    Write(space, address, size, value);
    if (kind != 1) address += size;
  }
  return {};
}

ReplayReport BootScriptReplayer::Run(const std::vector<BootScriptEntry>& script) {
  ReplayReport report;
  for (const BootScriptEntry& entry : script) {
    const std::string why = Replay(entry);
    if (why.empty()) {
      ++report.replayed;
    } else {
      report.skipped.push_back(Describe(entry) + ": " + why);
    }
  }
  return report;
}

}  // namespace sim
