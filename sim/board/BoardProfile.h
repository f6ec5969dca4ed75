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

#include "DriveProfile.h"
#include "core/HobList.h"
#include "hw/RtcCmos.h"
#include "modules/ConsoleIn.h"
#include "modules/FirmwareVolume.h"
#include "modules/PromptTrigger.h"

namespace sim {

// The machine around the drivers: this board's APU and FCH southbridge, or QEMU's
// q35 machine as OVMF runs on it (no southbridge functions, no Super I/O).
enum class Chipset { Fch, Q35 };

struct BoardProfile {
  std::string name = "default";
  Chipset chipset = Chipset::Fch;
  // Whether the Super I/O hardware monitor answers at its index/data ports
  // (without it they read as all ones).
  bool superIoHwm = true;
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
  // --- The southbridge platform driver's hardware and the firmware around it ---
  // The LPC bridge's ROM range start (register 0x6C): address bits 31-16 where the
  // flash window begins.
  uint16_t romRangeStart = 0xFF80;
  // The southbridge MMIO window's inputs, address bits 31-16 each: the LPC
  // bridge's register 0xA2, then the FCH MMIO words at 0xFED80352, 0xFED80322,
  // 0xFED80336 and 0xFED80326.
  std::array<uint16_t, 5> sbWindow = {0xFEC1, 0xFED8, 0xFEC0, 0xFED0, 0xFED8};
  // The northbridge's MMIO pair 0 at power-on: base and limit in 64 KB units.
  std::array<uint16_t, 2> nbMmioPair0 = {0xC000, 0xFFFF};
  // Vendor and device ID dword of both XHCI controllers; the SATA controller's
  // device ID; the HPET's block ID (low half of its capabilities register).
  uint32_t xhciId = 0x78141022;
  uint16_t sataDeviceId = 0x7802;
  uint32_t hpetBlockId = 0x10228201;
  // Whether the firmware provides the ACPI support protocol, the USB protocol and
  // the embedded-image protocol when the drivers start.
  bool acpiSupport = true;
  bool usbProtocol = true;
  bool embeddedImage = true;
  // Whether a PCI bus driver publishes the board's PCI devices after the drivers.
  bool pciBus = true;

  // GUID-extension HOBs every boot finds in its HOB list, and the boot mode.
  std::vector<GuidHob> hobs;
  uint32_t bootMode = 0;
  // The real-time clock at power-on, and CMOS bytes set then (0x00-0x7F lower
  // bank, 0x80-0xFF upper bank).
  RtcTime rtcTime;
  std::vector<std::pair<uint8_t, uint8_t>> cmos;
  // Keys typed on the console, and what one poll of it costs in board time.
  std::vector<ScriptedKey> keys;
  uint64_t keyPollNs = ConsoleIn::kDefaultPollNs;
  // Files of the board's firmware volume (the warning picture, ...).
  std::vector<FirmwareFile> firmwareFiles;
  // Where in the boot the hardware-monitor prompt's trigger protocol appears.
  PromptTriggerPoint promptTrigger;
  // Whether the firmware provides the processor code's table source and the
  // ACPI table protocol.
  bool tableSource = true;
  bool acpiTableProtocol = true;
  // CPUID leaf 1 EAX (family, model, stepping) and the processor's
  // configuration register at PCI 0:18.3 offset 0xA0.
  uint32_t cpuSignature = 0x00610F31;
  uint32_t nbConfigA0 = 0x0000C9A0;
  // The ATA drives, their controllers and the SMM pieces around them.
  DriveBayProfile disks = DriveBayProfile::Default();

  // The variable stores: bytes each of the non-volatile and the volatile store
  // holds, and the limit on one variable's name and data together.
  uint64_t variableStoreBytes = 64 * 1024;
  uint64_t maxVariableBytes = 32 * 1024;
  // How many times the boot manager signals ready-to-boot (it retries when a boot
  // option fails); every driver must cope with a second signal.
  unsigned readyToBootSignals = 1;

  static BoardProfile Default();
  // A whole profile by name: "default", or "ovmf-q35", the machine the real-UEFI
  // test boots (QEMU's q35 with OVMF: none of the board's own hardware, HOBs,
  // firmware files or Setup, and only the firmware modules OVMF has).
  static bool Named(const std::string& name, BoardProfile* profile, std::string* error);
  static std::vector<std::string> Names();
  // Sets one value by name, as the command line gives it ("case-open=1").
  bool Set(const std::string& key, const std::string& value, std::string* error);
  // The names Set accepts, with a line of help each.
  static std::vector<std::pair<std::string, std::string>> Keys();
};

}  // namespace sim
