/*
 * Turns a text script of delayed keys into a console input protocol that a boot can poll.
 * ParseKeyScript builds the key list, Install turns the delays into due times and publishes the
 * protocol, and ReadKeyStroke finds its ConsoleIn through the instance record and calls TakeKey.
 * The due times are worked out from the clock at Install, so a script set later has no effect
 * until the next Install.
 */
#include "ConsoleIn.h"

#include <cstdio>
#include <stdexcept>

#include "core/DxeCore.h"

namespace sim {

namespace {

// 387477C1-69C7-11D2-8E39-00A0C969723B
constexpr EFI_GUID kSimpleTextInputProtocolGuid = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr UINT16 kScanEscape = 0x17;

// A number without a suffix counts as seconds. "1.5s" becomes 1.5 * 1e9 = 1500000000 ns, "300ms"
// becomes 300000000 ns.
bool ParseDelay(const std::string& text, uint64_t* ns) {
  double scale = 1e9;
  std::string number = text;
  // Tested before the plain "s", which "ms" also ends in.
  if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
    scale = 1e6;
    number.resize(number.size() - 2);
  } else if (!number.empty() && number.back() == 's') {
    number.pop_back();
  }
  try {
    size_t used = 0;
    const double value = std::stod(number, &used);
    // stod stops at the first character it can't use, so the length check is what rejects text
    // such as "2x".
    if (used != number.size() || value < 0 || value > 1e6) return false;
    *ns = uint64_t(value * scale + 0.5);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Empty text gives an empty script, and one trailing comma is accepted. On failure the keys parsed
// before the bad item stay in the list.
bool ParseKeyScript(const std::string& text, std::vector<ScriptedKey>* keys, std::string* error) {
  keys->clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    // The first colon splits the item, so "1s::" types a colon; a comma can't be typed, as it ends
    // the item.
    const size_t colon = item.find(':');
    ScriptedKey key;
    bool ok = colon != std::string::npos && ParseDelay(item.substr(0, colon), &key.delayNs);
    const std::string name = ok ? item.substr(colon + 1) : "";
    if (name == "esc") {
      key.scanCode = kScanEscape;
    } else if (name == "enter") {
      key.unicodeChar = u'\r';
    } else if (name == "space") {
      key.unicodeChar = u' ';
    } else if (name.size() == 1 && name[0] > ' ' && name[0] < 0x7F) {
      key.unicodeChar = CHAR16(name[0]);
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "keys takes DELAY:KEY,... (DELAY as 2s, 1.5s or 300ms; KEY one character, esc, enter or space), not '" +
               item + "'";
      return false;
    }
    keys->push_back(key);
    at = end + 1;
  }
  return true;
}

std::string DescribeKey(CHAR16 unicodeChar, UINT16 scanCode) {
  if (scanCode == kScanEscape) return "esc";
  if (unicodeChar == u'\r') return "enter";
  if (unicodeChar == u' ') return "space";
  if (unicodeChar > u' ' && unicodeChar < 0x7F) return std::string("'") + char(unicodeChar) + "'";
  char text[32];
  std::snprintf(text, sizeof text, "scan 0x%04X char 0x%04X", scanCode, unsigned(unicodeChar));
  return text;
}

// Lives on the heap at a fixed address and points back to its ConsoleIn, which is why that class
// can't be copied.
struct ConsoleIn::Instance {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;  // first: the protocol pointer is the instance
  ConsoleIn* owner;
};

namespace {

ConsoleIn::Instance* InstanceOf(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self) {
  return reinterpret_cast<ConsoleIn::Instance*>(self);
}

EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN) {
  return self == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key) {
  if (self == nullptr || key == nullptr) return EFI_INVALID_PARAMETER;
  return InstanceOf(self)->owner->TakeKey(key);
}

}  // namespace

ConsoleIn::ConsoleIn() : instance_(std::make_unique<Instance>()) {
  instance_->protocol = {Reset, ReadKeyStroke, nullptr};
  instance_->owner = this;
}

ConsoleIn::~ConsoleIn() = default;

EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConsoleIn::Protocol() { return &instance_->protocol; }

void ConsoleIn::Install(DxeCore& core) {
  pending_.clear();
  taken_.clear();
  next_ = 0;
  polls_ = 0;
  uint64_t due = hooks_.now ? hooks_.now() : 0;
  for (const ScriptedKey& key : script_) {
    // Delays add up: 2s followed by 300ms, from a clock at zero, fall due at 2.0 s and 2.3 s.
    due += key.delayNs;
    pending_.push_back({due, key});
  }
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, kSimpleTextInputProtocolGuid, &instance_->protocol);
  core.SystemTable()->ConsoleInHandle = handle;
  core.SystemTable()->ConIn = &instance_->protocol;
}

EFI_STATUS ConsoleIn::TakeKey(EFI_INPUT_KEY* key) {
  ++polls_;
  // The clock moves before the due check, so a key that falls due during this poll is returned by
  // it.
  if (hooks_.advance) hooks_.advance(pollNs_);
  const uint64_t now = hooks_.now ? hooks_.now() : 0;
  // Keys stay in pending_ after being taken; next_ marks the first one still waiting. Without a
  // clock hook the time is 0 and only keys due at 0 can be read.
  if (next_ >= pending_.size() || pending_[next_].first > now) return EFI_NOT_READY;
  const ScriptedKey& typed = pending_[next_++].second;
  key->ScanCode = typed.scanCode;
  key->UnicodeChar = typed.unicodeChar;
  taken_.push_back(typed);
  if (hooks_.log) {
    char text[96];
    std::snprintf(text, sizeof text, "  keyboard: %s read at %.3f s",
                  DescribeKey(typed.unicodeChar, typed.scanCode).c_str(), double(now) / 1e9);
    hooks_.log(text);
  }
  return EFI_SUCCESS;
}

}  // namespace sim
