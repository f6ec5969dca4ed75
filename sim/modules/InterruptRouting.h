// Stand-in for the firmware module that publishes the board's interrupt-routing
// data: an interface record whose PCI routing table (11-byte entries) and I/O
// APIC table (7-byte entries) name each I/O APIC by its ID. The tables live in
// the module's memory and are rebuilt every boot from the board's description;
// the southbridge driver patches them in place.
//
// Entry layouts, beyond what the southbridge driver relies on:
//   I/O APIC entry: MMIO base (u32), APIC ID, first global system interrupt (u16).
//   PCI routing entry: bus, device, function mask, then for INTA-INTD the I/O APIC
//   ID and the input pin on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace sim {

class DxeCore;

class InterruptRouting {
 public:
  InterruptRouting();
  ~InterruptRouting();
  InterruptRouting(const InterruptRouting&) = delete;
  InterruptRouting& operator=(const InterruptRouting&) = delete;

  // The board's tables: an FCH I/O APIC (0xFEC00000) and an APU I/O APIC, both
  // under the IDs the pre-memory phase guessed, and a few devices routed to each.
  static std::vector<uint8_t> DefaultIoApicTable();
  static std::vector<uint8_t> DefaultPciRoutingTable();
  static std::vector<uint8_t> IoApicEntry(uint32_t base, uint8_t id, uint16_t firstInterrupt);
  static std::vector<uint8_t> PciRoutingEntry(uint8_t device, const uint8_t (&pinApicIds)[4]);

  // What each boot builds. The lengths published are the tables' sizes unless
  // given here.
  void Describe(std::vector<uint8_t> ioApicTable, std::vector<uint8_t> pciRoutingTable,
                std::optional<uint64_t> ioApicLength = std::nullopt,
                std::optional<uint16_t> pciRoutingLength = std::nullopt);

  // Builds this boot's tables and publishes the record.
  void Install(DxeCore& core);

  // This boot's tables, as patched so far.
  const std::vector<uint8_t>& IoApicTable() const { return ioApic_; }
  const std::vector<uint8_t>& PciRoutingTable() const { return pci_; }

  // The interface record the module publishes.
  struct Record;

 private:
  std::unique_ptr<Record> record_;
  std::vector<uint8_t> describedIoApic_;
  std::vector<uint8_t> describedPci_;
  std::optional<uint64_t> ioApicLength_;
  std::optional<uint16_t> pciLength_;
  std::vector<uint8_t> ioApic_;
  std::vector<uint8_t> pci_;
};

}  // namespace sim
