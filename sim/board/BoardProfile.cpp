/*
 * Builds and edits the description of a simulated board. A profile starts as the board's own
 * default or as one of the QEMU q35 variants, and textual key and value pairs then change single
 * properties of it. Naming a profile replaces the whole object, so it has to come before the key
 * settings that adjust it. Each setting parses its text into locals or through a helper that
 * writes only on success, so a refused value leaves the profile as it was. Errors come back as a
 * false result and a message for a person.
 */
#include "BoardProfile.h"

#include <Guid/HwmWarningPicture.h>
#include <Guid/IoApicIdHob.h>
#include <Guid/MemRestoreSerialHob.h>
#include <Guid/SetupVariable.h>
#include <Guid/SpdBypassHob.h>
#include <Guid/TuningStateHob.h>
#include <Guid/XhciSubsystemIdHob.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "CpuCatalogue.h"
#include "core/Guid.h"

namespace sim {

namespace {

// The memory initialisation code's hand-over blocks (the memory restore saver
// keeps them): data with the valid flag at 1044 and at 24.
constexpr size_t kSpdBypassHobBytes = 1045;
// Both sizes are the flag's offset plus one, so the flag is the last byte; the two builders below
// rely on that when they write it through back().
constexpr size_t kMemRestoreSerialHobBytes = 25;

// Fills the data with a pattern that steps by 7 and wraps at a byte: offset 0 holds 0xA0, offset
// 13 holds 0xFB, offset 14 holds 0x02. As 7 is odd, 256 bytes pass before it repeats, so a copy
// taken from a shifted offset shows up. The loop stops one short to leave the last byte for the
// flag.
GuidHob SpdBypassHob(uint8_t valid) {
  GuidHob hob{kSpdBypassHobGuid, std::vector<uint8_t>(kSpdBypassHobBytes)};
  for (size_t i = 0; i + 1 < kSpdBypassHobBytes; ++i) hob.data[i] = uint8_t(0xA0 + i * 7);
  hob.data.back() = valid;
  return hob;
}

// Same layout as the block above with another pattern: the 24 data bytes count from 0x30 to 0x47,
// then the flag follows.
GuidHob MemRestoreSerialHob(uint8_t valid) {
  GuidHob hob{kMemRestoreSerialHobGuid, std::vector<uint8_t>(kMemRestoreSerialHobBytes)};
  for (size_t i = 0; i + 1 < kMemRestoreSerialHobBytes; ++i) hob.data[i] = uint8_t(0x30 + i);
  hob.data.back() = valid;
  return hob;
}

// "HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS".
bool ParseRtcTime(const std::string& text, RtcTime* time) {
  // The time passed in is also an input: a text without a date keeps the date it already holds. It
  // is written only after every check has passed.
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  // The final %c matches only if something follows the seconds, which makes the count 7 and
  // refuses trailing text. For "12:30:00" this scan stops after reading 12 as the year and returns
  // 1; the fallback then overwrites that year.
  if (std::sscanf(text.c_str(), "%u-%u-%uT%u:%u:%u%c", &year, &month, &day, &hour, &minute, &second, &tail) != 6) {
    year = time->year;
    month = time->month;
    day = time->day;
    if (std::sscanf(text.c_str(), "%u:%u:%u%c", &hour, &minute, &second, &tail) != 3) return false;
  }
  // The clock's century is 20: within it every fourth year is a leap year.
  constexpr uint8_t kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before the next line uses it as an index into the table of days.
  if (year < 2000 || year > 2099 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  // Testing year % 4 is enough for 2000 to 2099, as 2000 is itself a leap year: 2024-02-29 passes,
  // 2023-02-29 is refused.
  const unsigned days = kDaysIn[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
  if (day < 1 || day > days) return false;
  *time = {uint16_t(year), uint8_t(month), uint8_t(day), uint8_t(hour), uint8_t(minute), uint8_t(second)};
  return true;
}

// The warning picture the board's firmware volume ships: a JPEG in the first
// raw section of its file.
std::optional<FirmwareFile> WarningPictureFile() {
#ifdef SIM_DATA_DIR
  // A picture that cannot be opened is no error: the default profile is then built without that
  // file.
  std::ifstream file(std::string(SIM_DATA_DIR) + "/HwmWarning.jpg", std::ios::binary);
  if (!file) return std::nullopt;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return FirmwareFile{kHwmWarningPictureFileGuid, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, std::move(jpeg)}}};
#else
  // Without a data directory at build time there is no place to look, and the profile lacks the
  // picture.
  return std::nullopt;
#endif
}

// The SATA blob files: 0CFC is read when Setup's SataBlobSelect is 0, 0CFD otherwise.
constexpr EFI_GUID kSataBlobDefaultFile = {
    0x9BD5C81D, 0x096C, 0x4625, {0xA0, 0x8B, 0x40, 0x5F, 0x78, 0xFE, 0x0C, 0xFC}};
constexpr EFI_GUID kSataBlobSelectedFile = {
    0x9BD5C81D, 0x096C, 0x4625, {0xA0, 0x8B, 0x40, 0x5F, 0x78, 0xFE, 0x0C, 0xFD}};

// "V0,V1,...": n unsigned values, decimal or 0x-hexadecimal, each at most max.
template <typename T, size_t N>
bool ParseList(const std::string& value, uint64_t max, std::array<T, N>* out) {
  // Collects into a local array, so the caller's values stay whole if a later item is bad.
  std::array<T, N> values{};
  size_t at = 0;
  for (size_t i = 0; i < N; ++i) {
    // The last item takes the whole rest of the text, which is how surplus items are caught: with
    // N = 2, "1,2,3" gives "2,3" as its second item, and the number ends before the comma. Too few
    // items fail on the next line, as no comma is found. A comma that was found lies inside the
    // text, so the following substr never starts past the end.
    const size_t end = i + 1 < N ? value.find(',', at) : value.size();
    if (end == std::string::npos) return false;
    const std::string item = value.substr(at, end - at);
    try {
      size_t used = 0;
      const unsigned long long v = std::stoull(item, &used, 0);
      // stoull accepts a minus sign and wraps the value round, so "-18446744073709551615" would
      // read as 1; the sign is therefore refused by itself.
      if (item.empty() || item[0] == '-' || used != item.size() || v > max) return false;
      values[i] = T(v);
    } catch (const std::exception&) {
      // stoull throws for an empty item, for one that is not a number and for one beyond 64 bits.
      return false;
    }
    at = end + 1;
  }
  *out = values;
  return true;
}

}  // namespace

// Starts from the member initialisers and adds the Setup record, HOBs and volume files. The Setup
// offsets are plain indices into the vector sized here, so kSetupSize must stay above the highest
// one used, 421.
BoardProfile BoardProfile::Default() {
  BoardProfile p;
  p.setup.assign(kSetupSize, 0);
  // Factory choices of the setup menu for the options this board's drivers use.
  for (size_t usbPort = 89; usbPort <= 102; ++usbPort) p.setup[usbPort] = 1;
  p.setup[108] = p.setup[109] = 1;
  p.setup[210] = 1;  // HPET table published
  p.setup[421] = 1;  // report an opened case
  // The pre-memory phase numbers the southbridge I/O APIC 3 (ID 4).
  p.hobs.push_back({kIoApicIdHobGuid, {3}});
  // Memory training left both restore blocks valid.
  p.hobs.push_back(SpdBypassHob(1));
  p.hobs.push_back(MemRestoreSerialHob(1));
  if (auto picture = WarningPictureFile()) p.firmwareFiles.push_back(std::move(*picture));
  p.setup[413] = 1;  // the hardware-monitor warning prompt is enabled
  p.setup[415] = 5;  // with a five-minute limit
  // The two SATA firmware blobs the firmware volume carries, of known content.
  p.firmwareFiles.push_back(
      {kSataBlobDefaultFile, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, CountingBytes(10000)}}});
  // The two blobs differ in length, 10000 and 8192 bytes, so the size of what a driver read tells
  // which file it picked.
  p.firmwareFiles.push_back(
      {kSataBlobSelectedFile, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, CountingBytes(8192)}}});
  return p;
}

// Named() compares against its own literals and repeats them in its error text, so a new profile
// name has to be added in both functions.
std::vector<std::string> BoardProfile::Names() { return {"default", "ovmf-q35", "ovmf-q35-smm"}; }

// Replaces the whole profile, including anything Set() changed before. An unknown name sets the
// error and leaves the profile alone; success does not touch the error.
bool BoardProfile::Named(const std::string& name, BoardProfile* profile, std::string* error) {
  if (name == "default") {
    *profile = Default();
    return true;
  }
  // The two q35 names share everything below except the name itself and the SMM control protocol.
  if (name != "ovmf-q35" && name != "ovmf-q35-smm") {
    *error = "no board profile '" + name + "' (default, ovmf-q35, ovmf-q35-smm)";
    return false;
  }
  // What the OVMF shell shows of QEMU's q35 machine (pci, mm, dh -p, smbiosview),
  // not what the board's own drivers expect.
  BoardProfile p;
  // This begins with the member initialisers and not with Default(), so the Setup choices, HOBs
  // and files added there are not inherited. The protocol flags that are not assigned below, such
  // as the status code and root bridge ones, also keep their initial values.
  p.name = name;
  p.chipset = Chipset::Q35;
  p.superIoHwm = false;
  // OVMF has no Setup and hands over none of the board's HOBs or volume files.
  p.setup.clear();
  p.hobs.clear();
  p.firmwareFiles.clear();
  // Firmware modules: OVMF has the status code, root bridge, PI S3 save-state,
  // CPU and ACPI table protocols, none of the framework or board-specific ones.
  p.frameworkBootScript = false;
  p.interruptRouting = false;
  p.tableSource = false;
  p.acpiSupport = false;
  p.usbProtocol = false;
  p.embeddedImage = false;
  // Only OVMF's SMM build (ovmf-q35-smm) has the SMM control protocol. OVMF's own
  // disk drivers never call the drive password driver's hook: to the driver the
  // machine has no drives.
  p.disks.smmControl = name == "ovmf-q35-smm";
  p.disks.drives.clear();
  // Nothing in OVMF installs the warning prompt's trigger.
  p.promptTrigger = PromptTriggerPoint{PromptTriggerPoint::Kind::Never, {}};
  // QEMU's default processor under TCG: its brand string, and model-specific
  // registers it does not know read as zero.
  p.cpuBrand = "QEMU Virtual CPU version 2.5+";
  p.pstateMsrs = {0, 0, 0, 0};
  // The byte at 0xE00C5188 lies in q35's unassigned PCI memory hole: reads 0.
  p.apuMmioByte = 0x00;
  *profile = std::move(p);
  return true;
}

// Help text for each key, with the drive bay's own keys at the end. Set() does not consult this
// list: a new key needs an entry here and a branch there.
std::vector<std::pair<std::string, std::string>> BoardProfile::Keys() {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"case-open", "0|1: the chassis-intrusion latch is set at power-on"},
      {"setup", "absent: the board has no Setup variable"},
      {"status-code-protocol", "0|1: the firmware provides the status code protocol"},
      {"pci-root-bridge", "0|1: the firmware provides the PCI root bridge I/O protocol"},
      {"framework-boot-script", "0|1: the firmware provides the framework boot-script-save protocol"},
      {"s3-save-state", "0|1: the firmware provides the PI S3 save-state protocol"},
      {"cpu-arch-protocol", "0|1: the firmware provides the CPU architectural protocol (interrupt handlers)"},
      {"interrupt-routing", "0|1: the firmware provides the interrupt-routing data protocol"},
      {"ioapic-hob", "absent|BYTE: the I/O APIC ID HOB and its byte (the ID is one more)"},
      {"smbus-revision", "BYTE: the SMBus controller's revision ID (0x15 and up: newer southbridge)"},
      {"pm-variant-marker", "BYTE: the power-management variant marker (0x23: second variant)"},
      {"cpu-brand", "TEXT: the processor brand string"},
      {"cpu-model", "NAME: a real processor's brand string, one of" + CpuModelNames()},
      {"pstates", "V0,V1,V2,V3: the P-state MSRs 0xC0010064-0xC0010067"},
      {"apu-mmio-byte", "BYTE: power-on value of the register byte at 0xE00C5188"},
      {"mem-ceil", "0|1: NVRAM holds the \"MemCeil.\" variable"},
      {"tuning-state", "absent|BYTE: the tuning-state HOB and its flag byte"},
      {"spd-bypass-hob", "absent|BYTE: the memory module data HOB and its valid flag (byte 1044)"},
      {"mem-restore-hob", "absent|BYTE: the memory restore serial HOB and its valid flag (byte 24)"},
      {"table-source", "0|1: the processor code publishes its ACPI table source"},
      {"acpi-table-protocol", "0|1: the firmware provides the ACPI table protocol"},
      {"cpu-signature", "VALUE: CPUID leaf 1 EAX (family, model, stepping)"},
      {"nb-config-a0", "VALUE: the processor register at PCI 0:18.3 offset 0xA0"},
      {"rtc-time", "HH:MM:SS or YYYY-MM-DDTHH:MM:SS: the real-time clock at power-on"},
      {"cmos", "ADDR:BYTE,...: CMOS bytes at power-on (0x80-0xFF: the upper bank)"},
      {"warning-mark", "0|1: another module marked this boot for the hardware-monitor warning (CMOS 0x64 = 'D')"},
      {"keys", "DELAY:KEY,...: keys typed on the console, each DELAY (2s, 300ms) after the one before"},
      {"key-poll-us", "N: board time one console poll takes, in microseconds"},
      {"prompt-trigger", "never|drivers-done|after:IMAGE: when the warning prompt's trigger protocol appears"},
      {"rom-range-start", "WORD: the LPC bridge's ROM range start, address bits 31-16 of the flash window"},
      {"sb-window",
       "W0,W1,W2,W3,W4: the southbridge MMIO window inputs (LPC 0xA2, FCH MMIO 0x352, 0x322, 0x336, 0x326)"},
      {"nb-mmio-pair0", "BASE,LIMIT: the northbridge's MMIO pair 0 at power-on, in 64 KB units"},
      {"xhci-id", "DWORD: the XHCI controllers' vendor and device ID"},
      {"xhci-hob", "absent|DWORD: the XHCI subsystem HOB and its value for controller 0"},
      {"sata-device-id", "WORD: the SATA controller's device ID"},
      {"hpet-id", "DWORD: the HPET's block ID (low half of its capabilities register)"},
      {"acpi-support", "0|1: the firmware provides the ACPI support protocol"},
      {"usb-protocol", "0|1: the firmware provides the USB protocol"},
      {"embedded-image", "0|1: the firmware provides the embedded-image protocol"},
      {"pci-bus", "0|1: a PCI bus driver publishes the PCI devices after the drivers"},
      {"variable-store-size", "N: bytes each variable store (non-volatile, volatile) holds"},
      {"max-variable-size", "N: the limit on one variable's name (with its terminator) and data together"},
      {"ready-to-boot", "N: times the boot manager signals ready-to-boot (a retry signals it again)"},
      {"fv-file", "GUID:@PATH|GUID:bytes=N|GUID:absent: a file of the firmware volume (one raw section)"},
  };
  for (const auto& key : DriveBayProfile::Keys()) keys.push_back(key);
  return keys;
}

// Applies one key to the profile as it stands, trying the keys in turn. The error string must be
// empty on entry, because it is read below as well as written. Settings add up over calls: for
// most keys a later value replaces the earlier one, while the CMOS bytes are appended.
bool BoardProfile::Set(const std::string& key, const std::string& value, std::string* error) {
  auto flag = [&](bool& field) {
    if (value != "0" && value != "1") {
      *error = key + " takes 0 or 1, not '" + value + "'";
      return false;
    }
    field = value == "1";
    return true;
  };
  if (disks.Set(key, value, error)) return true;
  // The drive bay goes first and returns false both for a key it does not know and for a value it
  // refuses. Only the message tells these apart, so text left over from an earlier call would stop
  // every other key here.
  if (!error->empty()) return false;
  if (key == "case-open") return flag(caseOpen);
  // Accepts the text only if all of it was consumed and the value fits: "12x" and "256" are
  // refused. A failed conversion throws and falls through to the same message, with the field
  // unchanged.
  auto byte = [&](uint8_t& field) {
    try {
      size_t used = 0;
      const unsigned long v = std::stoul(value, &used, 0);
      if (used == value.size() && v <= 0xFF) {
        field = uint8_t(v);
        return true;
      }
    } catch (const std::exception&) {
    }
    *error = key + " takes a byte value (decimal or 0x-hexadecimal), not '" + value + "'";
    return false;
  };
  if (key == "status-code-protocol") return flag(statusCodeProtocol);
  if (key == "pci-root-bridge") return flag(pciRootBridge);
  if (key == "framework-boot-script") return flag(frameworkBootScript);
  if (key == "s3-save-state") return flag(s3SaveState);
  if (key == "cpu-arch-protocol") return flag(cpuArchProtocol);
  if (key == "interrupt-routing") return flag(interruptRouting);
  if (key == "ioapic-hob") {
    uint8_t number = 0;
    // The byte is parsed before the old HOB is removed, so a bad value does not cost the profile
    // the HOB it had.
    if (value != "absent" && !byte(number)) return false;
    // Removing each HOB of this GUID before adding one keeps a repeated setting from leaving
    // duplicates; "absent" stops after the removal.
    std::erase_if(hobs, [](const GuidHob& hob) { return SameGuid(hob.name, kIoApicIdHobGuid); });
    if (value != "absent") hobs.push_back({kIoApicIdHobGuid, {number}});
    return true;
  }
  if (key == "smbus-revision") return byte(smbusRevision);
  if (key == "pm-variant-marker") return byte(pmVariantMarker);
  if (key == "cpu-model") {
    if (const std::string* brand = CpuBrandOf(value)) {
      // This and "cpu-brand" write the same field, so whichever is set last wins.
      cpuBrand = *brand;
      return true;
    }
    *error = "cpu-model takes one of" + CpuModelNames() + ", not '" + value + "'";
    return false;
  }
  if (key == "pstates") {
    std::array<uint64_t, 4> values{};
    size_t at = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t end = i + 1 < values.size() ? value.find(',', at) : value.size();
      try {
        // Throwing here sends a missing comma to the same handler as a bad number, so one message
        // serves both. As in ParseList, a fifth value ends up in the last item and fails the
        // length check.
        if (end == std::string::npos) throw std::invalid_argument("");
        size_t used = 0;
        values[i] = std::stoull(value.substr(at, end - at), &used, 0);
        if (used != end - at) throw std::invalid_argument("");
      } catch (const std::exception&) {
        *error = "pstates takes four values V0,V1,V2,V3, not '" + value + "'";
        return false;
      }
      at = end + 1;
    }
    pstateMsrs = values;
    return true;
  }
  if (key == "apu-mmio-byte") return byte(apuMmioByte);
  if (key == "mem-ceil") return flag(memCeiling);
  if (key == "tuning-state") {
    uint8_t state = 0;
    if (value != "absent" && !byte(state)) return false;
    std::erase_if(hobs, [](const GuidHob& hob) { return SameGuid(hob.name, kTuningStateHobGuid); });
    if (value != "absent") hobs.push_back({kTuningStateHobGuid, {state}});
    return true;
  }
  // Parses a list of one, which brings ParseList's refusal of signs, commas and trailing text. The
  // cast narrows to the field's own type without a check, so each caller must pass a maximum that
  // the field can hold.
  auto numberUpTo = [&](auto& field, uint64_t max, const char* what) {
    std::array<uint64_t, 1> one{};
    if (!ParseList(value, max, &one)) {
      *error = key + " takes " + what + " (decimal or 0x-hexadecimal), not '" + value + "'";
      return false;
    }
    field = static_cast<std::remove_reference_t<decltype(field)>>(one[0]);
    return true;
  };
  if (key == "rom-range-start") return numberUpTo(romRangeStart, 0xFFFF, "a 16-bit value");
  if (key == "sata-device-id") return numberUpTo(sataDeviceId, 0xFFFF, "a 16-bit value");
  if (key == "xhci-id") return numberUpTo(xhciId, 0xFFFFFFFF, "a 32-bit value");
  if (key == "hpet-id") return numberUpTo(hpetBlockId, 0xFFFFFFFF, "a 32-bit value");
  if (key == "variable-store-size") return numberUpTo(variableStoreBytes, 0xFFFFFFFF, "a byte count");
  if (key == "max-variable-size") return numberUpTo(maxVariableBytes, 0xFFFFFFFF, "a byte count");
  if (key == "ready-to-boot") return numberUpTo(readyToBootSignals, 16, "a count up to 16");
  if (key == "sb-window") {
    // ParseList takes the number of items from the array's size; the count in the message is
    // written by hand and has to follow it.
    if (ParseList(value, 0xFFFF, &sbWindow)) return true;
    *error = "sb-window takes five 16-bit values W0,W1,W2,W3,W4, not '" + value + "'";
    return false;
  }
  if (key == "nb-mmio-pair0") {
    if (ParseList(value, 0xFFFF, &nbMmioPair0)) return true;
    *error = "nb-mmio-pair0 takes two 16-bit values BASE,LIMIT, not '" + value + "'";
    return false;
  }
  if (key == "xhci-hob") {
    uint32_t subsystem = 0;
    if (value != "absent" && !numberUpTo(subsystem, 0xFFFFFFFF, "absent or a 32-bit value")) return false;
    std::erase_if(hobs, [](const GuidHob& hob) { return SameGuid(hob.name, XHCI_SUBSYSTEM_ID_HOB_GUID); });
    if (value != "absent") {
      // The value is stored low byte first: 0x12345678 becomes 78 56 34 12.
      hobs.push_back(
          {XHCI_SUBSYSTEM_ID_HOB_GUID,
           {uint8_t(subsystem), uint8_t(subsystem >> 8), uint8_t(subsystem >> 16), uint8_t(subsystem >> 24)}});
    }
    return true;
  }
  if (key == "acpi-support") return flag(acpiSupport);
  if (key == "usb-protocol") return flag(usbProtocol);
  if (key == "embedded-image") return flag(embeddedImage);
  if (key == "pci-bus") return flag(pciBus);
  if (key == "cpu-brand") {
    cpuBrand = value;
    return true;
  }
  // Serves the two memory restore blocks. A value of 0 keeps the block present with its flag
  // cleared, while "absent" removes the block altogether, so drivers can be run against either
  // case.
  auto hobFlag = [&](GuidHob (*make)(uint8_t), const EFI_GUID& guid) {
    uint8_t valid = 0;
    if (value != "absent" && !byte(valid)) return false;
    std::erase_if(hobs, [&](const GuidHob& hob) { return SameGuid(hob.name, guid); });
    if (value != "absent") hobs.push_back(make(valid));
    return true;
  };
  if (key == "spd-bypass-hob") return hobFlag(SpdBypassHob, kSpdBypassHobGuid);
  if (key == "mem-restore-hob") return hobFlag(MemRestoreSerialHob, kMemRestoreSerialHobGuid);
  if (key == "table-source") return flag(tableSource);
  if (key == "acpi-table-protocol") return flag(acpiTableProtocol);
  auto word = [&](uint32_t& field) {
    try {
      size_t used = 0;
      const unsigned long long v = std::stoull(value, &used, 0);
      // The comparison is made on 64 bits before narrowing; otherwise 0x100000000 would pass as 0.
      if (used == value.size() && v <= 0xFFFFFFFFull) {
        field = uint32_t(v);
        return true;
      }
    } catch (const std::exception&) {
    }
    *error = key + " takes a 32-bit value (decimal or 0x-hexadecimal), not '" + value + "'";
    return false;
  };
  if (key == "cpu-signature") return word(cpuSignature);
  if (key == "nb-config-a0") return word(nbConfigA0);
  if (key == "rtc-time") {
    // A time alone keeps the date set so far: "2024-02-29T10:00:00" followed by "12:00:00" gives
    // noon on 29 February 2024.
    if (ParseRtcTime(value, &rtcTime)) return true;
    *error =
        "rtc-time takes HH:MM:SS or YYYY-MM-DDTHH:MM:SS, a time of day of a date that exists (years "
        "2000-2099), not '" +
        value + "'";
    return false;
  }
  if (key == "cmos") {
    // Gathered apart from the profile's list, so one bad item drops the whole setting. An empty
    // value is accepted and adds nothing, and a trailing comma is harmless.
    std::vector<std::pair<uint8_t, uint8_t>> bytes;
    size_t at = 0;
    while (at < value.size()) {
      size_t end = value.find(',', at);
      if (end == std::string::npos) end = value.size();
      int address = 0, data = 0;
      char tail = 0;
      const std::string item = value.substr(at, end - at);
      // %i takes decimal and 0x-hexadecimal, so "0x64:0x44" and "100:68" give the same pair. The
      // count is tested first, and the tail character refuses anything after the data byte.
      if (std::sscanf(item.c_str(), "%i:%i%c", &address, &data, &tail) != 2 || address < 0 || address > 0xFF ||
          data < 0 || data > 0xFF) {
        *error = "cmos takes ADDR:BYTE,... with both at most 0xFF, not '" + item + "'";
        return false;
      }
      bytes.push_back({uint8_t(address), uint8_t(data)});
      at = end + 1;
    }
    cmos.insert(cmos.end(), bytes.begin(), bytes.end());
    return true;
  }
  if (key == "warning-mark") {
    bool marked = false;
    if (!flag(marked)) return false;
    // This goes into the same list as the "cmos" bytes, after those already set. A value of 0 adds
    // an explicit zero byte at 0x64 and does not withdraw an earlier entry.
    cmos.push_back({0x64, uint8_t(marked ? 'D' : 0)});
    return true;
  }
  if (key == "keys") return ParseKeyScript(value, &keys, error);
  if (key == "fv-file") {
    FirmwareFile file;
    bool absent = false;
    if (!ParseFirmwareFile(value, &file, &absent, error)) return false;
    // The parsed GUID is needed for "absent" too, as it selects which file to drop. A given file
    // takes the place of one with the same GUID, including those the default profile carries.
    std::erase_if(firmwareFiles, [&](const FirmwareFile& f) { return SameGuid(f.name, file.name); });
    if (!absent) firmwareFiles.push_back(std::move(file));
    return true;
  }
  if (key == "key-poll-us") {
    uint32_t us = 0;
    if (!word(us)) return false;
    // Widened before multiplying: 5000000 microseconds are 5000000000 ns, more than 32 bits hold.
    keyPollNs = uint64_t(us) * 1000;
    return true;
  }
  if (key == "prompt-trigger") return PromptTriggerPoint::Parse(value, &promptTrigger, error);
  if (key == "setup") {
    if (value != "absent") {
      *error = "setup takes only 'absent'";
      return false;
    }
    // An empty record is how the profile says there is no Setup variable, the same state the q35
    // profiles use. No key restores it; naming the default profile again does.
    setup.clear();
    return true;
  }
  *error = "unknown profile value '" + key + "'";
  return false;
}

}  // namespace sim
