// Stand-in for the firmware's console input: the system table's ConIn, fed from
// a script of keys, each typed a delay after the one before it (the first a
// delay after the boot starts). A typed key waits in the keyboard buffer until
// ReadKeyStroke takes it. Every ReadKeyStroke costs the board some virtual time,
// as a poll of the keyboard does on a board, so a loop that only polls still
// sees the clock move. WaitForKey is not provided.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class DxeCore;

struct ScriptedKey {
  uint64_t delayNs = 0;  // after the previous key (or the start of the boot)
  CHAR16 unicodeChar = 0;
  UINT16 scanCode = 0;
};

// "DELAY:KEY,DELAY:KEY,...": DELAY in s or ms ("2s", "1.5s", "300ms"), KEY one
// character or esc, enter, space. False with a reason when the text is not that.
bool ParseKeyScript(const std::string& text, std::vector<ScriptedKey>* keys, std::string* error);
std::string DescribeKey(CHAR16 unicodeChar, UINT16 scanCode);

class ConsoleIn {
 public:
  static constexpr uint64_t kDefaultPollNs = 1'000'000;

  // The board's hooks: virtual time now, moving it on, the boot log.
  struct Hooks {
    std::function<uint64_t()> now;
    std::function<void(uint64_t)> advance;
    std::function<void(const std::string&)> log;
  };

  ConsoleIn();
  ~ConsoleIn();
  ConsoleIn(const ConsoleIn&) = delete;
  ConsoleIn& operator=(const ConsoleIn&) = delete;

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  void SetScript(std::vector<ScriptedKey> keys) { script_ = std::move(keys); }
  void SetPollCost(uint64_t ns) { pollNs_ = ns; }

  // A new boot: the script is typed again from now on; the protocol goes onto a
  // handle of its own and into the system table.
  void Install(DxeCore& core);

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* Protocol();
  // Keys taken by ReadKeyStroke this boot, in order.
  const std::vector<ScriptedKey>& Taken() const { return taken_; }
  uint64_t Polls() const { return polls_; }

  // ReadKeyStroke after its argument checks: one poll.
  EFI_STATUS TakeKey(EFI_INPUT_KEY* key);

  struct Instance;

 private:
  Hooks hooks_;
  std::unique_ptr<Instance> instance_;
  std::vector<ScriptedKey> script_;
  // Due times (virtual ns) of the keys not yet taken, in order.
  std::vector<std::pair<uint64_t, ScriptedKey>> pending_;
  size_t next_ = 0;
  std::vector<ScriptedKey> taken_;
  uint64_t pollNs_ = kDefaultPollNs;
  uint64_t polls_ = 0;
};

}  // namespace sim
