/*
 * Turns GUIDs into text and back, gives them readable names, and converts names between 8-bit and
 * UTF-16 strings. One table, shared by the whole program, maps a GUID's registry text to its name,
 * so GuidText sets the key format for the built-in entries, for GuidName's lookups and for
 * NameGuid's additions. The table is filled on first use and can grow or change afterwards.
 * ParseGuid reverses GuidText, and also takes lower-case digits.
 */
#include "Guid.h"

#include <cctype>
#include <Guid/BoardVariable.h>
#include <Guid/DrivePasswordVariable.h>
#include <Guid/SetupVariable.h>
#include <Guid/TcgSyncFlag.h>
#include <Guid/TpmDisallowFlag.h>
#include <Protocol/BlockIo.h>
#include <Protocol/BootScriptSave.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriveSecurityHook.h>
#include <Protocol/FtpTransfer.h>
#include <Protocol/HwmPromptTrigger.h>
#include <Protocol/InterruptRoutingData.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/OemBadging.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/RealTimeClockArch.h>
#include <Protocol/S3SaveState.h>
#include <Protocol/SbPolicy.h>
#include <Protocol/SbPortNumber.h>
#include <Protocol/SbRevisionMarkers.h>
#include <Protocol/SmmControl2.h>
#include <Protocol/StatusCode.h>
#include <Protocol/TcgSetupPolicy.h>
#include <Protocol/VariableArch.h>
#include <Protocol/VariableWriteArch.h>

#include <cstdio>
#include <map>

namespace sim {

namespace {

// The table is a static inside the function, so the first call fills it, and a NameGuid call made
// while other globals are still being constructed finds it ready. It is returned by mutable
// reference because NameGuid writes to it.
std::map<std::string, std::string>& GuidNames() {
  static std::map<std::string, std::string> names = {
      {GuidText(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID), "StatusCodeRuntimeProtocol"},
      {GuidText(EFI_LOADED_IMAGE_PROTOCOL_GUID), "LoadedImageProtocol"},
      {GuidText(kSetupVariableGuid), "SetupVariableGuid"},
      {GuidText(FTP_TRANSFER_PROTOCOL_GUID), "FtpTransferProtocol"},
      {GuidText(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID), "PciRootBridgeIoProtocol"},
      {GuidText(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID), "BootScriptSaveProtocol"},
      {GuidText(EFI_S3_SAVE_STATE_PROTOCOL_GUID), "S3SaveStateProtocol"},
      // The southbridge revision markers, and the protocol that gates them.
      {GuidText(SB_VARIANT1_MARKER_PROTOCOL_GUID), "SbVariant1Marker"},
      {GuidText(SB_VARIANT2_MARKER_PROTOCOL_GUID), "SbVariant2Marker"},
      {GuidText(SB_VARIANT_GATING_PROTOCOL_GUID), "SbVariantGatingProtocol"},
      {GuidText(SB_POLICY_PROTOCOL_GUID), "SbPolicyProtocol"},
      {GuidText(kBoardVariableGuid), "BoardVariableGuid"},
      {GuidText(TCG_SETUP_POLICY_PROTOCOL_GUID), "TcgSetupPolicyProtocol"},
      {GuidText(kTpmDisallowFlagGuid), "TpmDisallowFlagGuid"},
      {GuidText(kTcgSyncFlagGuid), "TcgSyncFlagGuid"},
      {GuidText(EFI_OEM_BADGING_PROTOCOL_GUID), "OemBadgingProtocol"},
      {GuidText(HWM_PROMPT_TRIGGER_PROTOCOL_GUID), "HwmPromptTrigger"},
      {GuidText(kInterruptRoutingDataProtocolGuid), "InterruptRoutingDataProtocol"},
      // What the core's own services announce; driver files depend on them.
      {GuidText(EFI_VARIABLE_ARCH_PROTOCOL_GUID), "VariableArchProtocol"},
      {GuidText(EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID), "VariableWriteArchProtocol"},
      {GuidText(EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID), "RealTimeClockArchProtocol"},
      {GuidText(SB_PORT_NUMBER_PROTOCOL_GUID), "SbPortNumberProtocol"},
      {GuidText(DRIVE_SECURITY_HOOK_PROTOCOL_GUID), "DriveSecurityHookProtocol"},
      {GuidText(DRIVE_SECURITY_PROTOCOL_GUID), "DriveSecurityProtocol"},
      {GuidText(DRIVE_PASSWORD_VARIABLE_GUID), "DrivePasswordVariable"},
      {GuidText(EFI_SMM_CONTROL2_PROTOCOL_GUID), "SmmControl2Protocol"},
      {GuidText(EFI_PCI_IO_PROTOCOL_GUID), "PciIoProtocol"},
      {GuidText(EFI_BLOCK_IO_PROTOCOL_GUID), "BlockIoProtocol"},
      {GuidText(EFI_DEVICE_PATH_PROTOCOL_GUID), "DevicePathProtocol"},
  };
  return names;
}

}  // namespace

// Each field is zero-padded to its full width, so a Data1 of 0x1234 gives "00001234" and the text
// is 36 characters for any GUID, which fits the buffer with its terminator. Data1 to Data3 print
// as numbers, Data4 byte by byte in array order.
std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Accepts exactly 32 digits and 4 dashes. Braces, surrounding spaces or dropped leading zeros give
// nullopt, never a partly filled GUID.
std::optional<EFI_GUID> ParseGuid(const std::string& text) {
  static constexpr int kGroupEnds[] = {8, 13, 18, 23};
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  // Dashes are checked but not kept, so the fields can be cut out below by digit offset alone. The
  // cast to unsigned char is needed because isxdigit is undefined for negative char values.
  for (int i = 0; i < 36; ++i) {
    const char c = text[size_t(i)];
    const bool dash = i == kGroupEnds[0] || i == kGroupEnds[1] || i == kGroupEnds[2] || i == kGroupEnds[3];
    if (dash) {
      if (c != '-') return std::nullopt;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // stoull cannot throw here: digits holds exactly 32 checked hexadecimal characters, and no slice
  // is longer than 8.
  auto hex = [&](size_t at, size_t n) { return std::stoull(digits.substr(at, n), nullptr, 16); };
  EFI_GUID g{};
  g.Data1 = uint32_t(hex(0, 8));
  g.Data2 = uint16_t(hex(8, 4));
  g.Data3 = uint16_t(hex(12, 4));
  // Data4 starts at digit 16 with two digits per byte, so Data4[7] comes from digits 30 and 31.
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = uint8_t(hex(16 + 2 * i, 2));
  return g;
}

// Widens char by char without decoding UTF-8, so only ASCII text keeps its meaning.
std::u16string ToUtf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string FromUtf16(const std::u16string& text) {
  std::string out;
  // One character comes out per UTF-16 unit, so a surrogate pair shows as two question marks and
  // cannot be converted back.
  for (char16_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

std::string GuidName(const EFI_GUID& guid) {
  const std::string text = GuidText(guid);
  auto it = GuidNames().find(text);
  return it == GuidNames().end() ? text : it->second;
}

// Replaces the name if the GUID already has one, built-in entries included.
void NameGuid(const EFI_GUID& guid, std::string name) { GuidNames()[GuidText(guid)] = std::move(name); }

}  // namespace sim
