// Stand-in for the processor initialisation code's ACPI table source: publishes
// the table-source protocol and hands out, by kind, the tables that code builds
// for this board, as complete ACPI tables with valid checksums:
//   kind 1:  SSDT, the processor's power-state objects (\_SB.PCNT, \_SB.PFRQ)
//   kind 7:  SRAT, four cores and two memory ranges in proximity domain 0
//   kind 9:  SLIT, one locality
//   kind 10: BERT, the boot error region
// Other kinds are not found. GetTable takes the size first (a size too small
// gets the needed size back with EFI_BUFFER_TOO_SMALL), then a buffer.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace sim {

class DxeCore;

class ProcessorTableSource {
 public:
  ProcessorTableSource();
  ~ProcessorTableSource();
  ProcessorTableSource(const ProcessorTableSource&) = delete;
  ProcessorTableSource& operator=(const ProcessorTableSource&) = delete;

  // Publishes the protocol in this boot's handle database.
  void Install(DxeCore& core);

  // The table of that kind as handed out, if the code builds one.
  static std::optional<std::vector<uint8_t>> Table(uint32_t kind);
  // GetTable calls this boot, by kind in order.
  const std::vector<uint32_t>& Calls() const { return calls_; }

  EFI_STATUS GetTable(uint32_t kind, UINTN* size, void** table);

  struct Instance;

 private:
  std::unique_ptr<Instance> instance_;
  std::vector<uint32_t> calls_;
};

}  // namespace sim
