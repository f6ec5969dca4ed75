// Stand-in for the chipset initialisation code that consumes the southbridge
// policy protocol, a firmware module outside the drivers. Like that module it
// locates the protocol through the boot services, reads the record at its fixed
// byte offsets, and calls the record's hooks with the x64 UEFI convention: hook 3
// to have the S3 resume registers recorded, hook 7 with a configuration block of
// its own to have it filled.
//
//   board.BeginBoot();
//   board.RunImage("SbPolicyDxe");
//   sim::ChipsetInit init(board);
//   init.Run();                  // may end the boot: a hook can halt
//   board.EndBoot();
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class Board;

class ChipsetInit {
 public:
  // The record's layout, as this module knows it.
  static constexpr size_t kRecordSize = 943;
  static constexpr size_t kPolicyFlagsOffset = 1;
  static constexpr size_t kHookOffset = 5;
  static constexpr unsigned kHookCount = 8;
  static constexpr size_t kConfigImageOffset = 69;
  static constexpr size_t kSetupUnavailableOffset = 942;
  static constexpr unsigned kSaveResumeScriptSlot = 3;
  static constexpr unsigned kFillConfigBlockSlot = 7;
  // The module's configuration block, of which the record carries an image.
  static constexpr size_t kConfigBlockSize = 873;
  // What the module's block holds before the fill hook runs.
  static constexpr uint8_t kBlockDefault = 0xEE;

  explicit ChipsetInit(Board& board);

  // LocateProtocol of the policy protocol; false when it is not installed.
  bool Locate();
  bool Located() const { return record_ != nullptr; }
  // The located record, read in place (empty before a successful Locate).
  std::vector<uint8_t> RecordBytes() const;
  uint8_t* Record() const { return record_; }
  uint64_t HookAddress(unsigned slot) const;

  // Calls one hook slot with two arguments. Runs inside the boot: a hook that
  // halts ends the boot and this returns false.
  bool CallHook(unsigned slot, void* first, void* second);
  bool SaveResumeScript();
  // Hook 7 with the record and this module's block.
  bool FillConfigBlock();

  std::vector<uint8_t>& ConfigBlock() { return block_; }

  // What the module does in a boot: locate the record, then hooks 3 and 7.
  // False when the protocol is missing or a hook ended the boot.
  bool Run();

 private:
  Board& board_;
  uint8_t* record_ = nullptr;
  std::vector<uint8_t> block_;
};

}  // namespace sim
