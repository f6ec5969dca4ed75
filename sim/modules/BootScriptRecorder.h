// Stand-in for the firmware's S3 boot-script store: the framework boot-script-save
// protocol and the PI save-state protocol, both appending to one script that the
// board keeps in order for the boot. Each entry remembers which interface wrote
// it and how (the framework form's table name). The script is what an S3 resume
// replays (BootScriptReplayer).
#pragma once

#include <DriverSupportLib/BootScript.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class DxeCore;

struct BootScriptEntry {
  enum class Via : uint8_t { Framework, SaveState };
  Via via = Via::Framework;
  uint16_t tableName = 0;  // the framework form's first argument
  uint16_t opcode = 0;
  uint32_t width = 0;  // EFI_BOOT_SCRIPT_WIDTH
  uint64_t address = 0;
  // Write opcodes (0, 2, 4): the count and the values the pointer showed then.
  uint64_t count = 0;
  std::vector<uint64_t> values;
  // Read-write opcodes (1, 3, 5): at resume the register becomes
  // (read AND mask) OR data.
  uint64_t data = 0;
  uint64_t mask = 0;
  // PCI configuration accesses the board had made when the entry was written:
  // where the entry falls in the access order.
  size_t pciAccessesBefore = 0;

  bool IsReadWrite() const { return opcode % 2 == 1; }
};

std::string Describe(const BootScriptEntry& entry);

class BootScriptRecorder {
 public:
  BootScriptRecorder();

  // Publish each interface in this boot's handle database.
  void InstallFramework(DxeCore& core);
  void InstallSaveState(DxeCore& core);

  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* Framework() { return &framework_; }
  EFI_S3_SAVE_STATE_PROTOCOL* SaveState() { return &saveState_; }

  const std::vector<BootScriptEntry>& Entries() const { return entries_; }
  void Add(BootScriptEntry entry) { entries_.push_back(std::move(entry)); }
  // A new boot writes a new script.
  void Clear() { entries_.clear(); }

 private:
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL framework_{};
  EFI_S3_SAVE_STATE_PROTOCOL saveState_{};
  std::vector<BootScriptEntry> entries_;
};

}  // namespace sim
