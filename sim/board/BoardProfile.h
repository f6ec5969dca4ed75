// What a board is made of, as a value: the factory Setup, the firmware modules
// present, the hardware's power-on values, the HOBs handed over. Tests and the
// command line start from Default() and change what their case needs.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/HobList.h"

namespace sim {

struct BoardProfile {
  std::string name = "default";
  // The factory Setup record, stored when the NVRAM has none; empty: no Setup.
  std::vector<uint8_t> setup;
  // Chassis-intrusion latch already set at power-on.
  bool caseOpen = false;
  // Whether the firmware provides the status code protocol.
  bool statusCodeProtocol = true;
  // Whether the firmware provides the PCI root bridge I/O protocol, the framework
  // boot-script-save protocol and the PI S3 save-state protocol.
  bool pciRootBridge = true;
  bool frameworkBootScript = true;
  bool s3SaveState = true;
  // Whether the firmware provides the CPU architectural protocol (interrupt
  // handlers) and the interrupt-routing data protocol.
  bool cpuArchProtocol = true;
  bool interruptRouting = true;
  // The SMBus controller's revision ID: below 0x15 an older southbridge.
  uint8_t smbusRevision = 0x14;
  // The southbridge variant marker in the power-management registers (0x23 on
  // the second variant).
  uint8_t pmVariantMarker = 0x00;
  std::string cpuBrand = "AMD A10-6800K APU with Radeon(tm) HD Graphics";
  // P-state MSRs 0xC0010064-0xC0010067: four enabled P-states (bit 63), frequency
  // ID in bits 0-5, voltage ID from bit 9.
  std::array<uint64_t, 4> pstateMsrs = {0x8000019800002610ull, 0x8000015800002A0Eull, 0x8000011800002E0Aull,
                                        0x800000D800003406ull};
  // Power-on value of the processor register byte at 0xE00C5188.
  uint8_t apuMmioByte = 0x08;
  // Whether NVRAM holds the board's "MemCeil." variable.
  bool memCeiling = false;
  // GUID-extension HOBs every boot finds in its HOB list, and the boot mode.
  std::vector<GuidHob> hobs;
  uint32_t bootMode = 0;

  static BoardProfile Default();
  // Sets one value by name, as the command line gives it ("case-open=1").
  bool Set(const std::string& key, const std::string& value, std::string* error);
  // The names Set accepts, with a line of help each.
  static std::vector<std::pair<std::string, std::string>> Keys();
};

}  // namespace sim
