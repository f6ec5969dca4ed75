/*
 * Builds a simulated PC board from a profile and runs firmware driver images on it, boot by boot.
 * A boot gets a fresh DxeCore with the profile's protocols, runs the images in order, shows the
 * logo, may let the clock run, then signals ready-to-boot. Image code reaches the hardware through
 * plain functions that look up the active board. Halts, resets and power-off are BootEnded
 * exceptions, thrown where the hardware is touched and caught in RunImage or RunInBoot. Virtual
 * time in nanoseconds_ drives the event timers, the interval timer and the real-time clock.
 */
#include "Board.h"

#include <DriverSupportLib/FirmwareServices.h>
#include <Guid/BoardVariable.h>
#include <Guid/HwmWarningPicture.h>
#include <Guid/IoApicIdHob.h>
#include <Guid/MemRestoreSerialHob.h>
#include <Guid/SetupVariable.h>
#include <Guid/SpdBypassHob.h>
#include <Guid/TcgSyncFlag.h>
#include <Guid/TpmDisallowFlag.h>
#include <Guid/TuningStateHob.h>
#include <Protocol/FtpTransfer.h>
#include <Protocol/HwmPromptTrigger.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/OemBadging.h>
#include <Protocol/SbPolicy.h>
#include <Protocol/SbRevisionMarkers.h>
#include <Protocol/TcgSetupPolicy.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "Events.h"
#include "Guid.h"
#include "ImageLoader.h"
#include "StatusText.h"
#include "host/SimHostInterface.h"
#include "hw/SmbusController.h"

namespace sim {

namespace {

// The board that the host functions below act on. Activate sets it, from the constructor and at
// the start of a boot, a resume or a RunInBoot call; it is not owned through this pointer.
Board* gActive = nullptr;

// The hardware the images reach through their primitives.
uint32_t HostPortIn(uint16_t port, unsigned width) { return Board::Active().Ports().In(port, width); }
void HostPortOut(uint16_t port, unsigned width, uint32_t value) { Board::Active().Ports().Out(port, width, value); }
uint64_t HostMmioRead(uint64_t address, unsigned width) { return Board::Active().Mmio().Read(address, width); }
void HostMmioWrite(uint64_t address, unsigned width, uint64_t value) {
  Board::Active().Mmio().Write(address, width, value);
}
uint64_t HostMsrRead(uint32_t msr) { return Board::Active().Processor().ReadMsr(msr); }
// CPUID takes its subleaf in ECX, so regs[2] is read before the four results replace the array. A
// caller that loops over subleaves has to write regs[2] again each time.
void HostCpuid(uint32_t leaf, uint32_t regs[4]) {
  const CpuidResult r = Board::Active().Processor().Cpuid(leaf, regs[2]);
  regs[0] = r.eax;
  regs[1] = r.ebx;
  regs[2] = r.ecx;
  regs[3] = r.edx;
}
void HostSetInterruptFlag(bool on) {
  Board::Active().Processor().SetInterruptFlag(on);
  // STI lets a waiting interrupt in at once.
  if (on) Board::Active().DeliverInterrupts();
}
bool HostInterruptFlag() { return Board::Active().Processor().InterruptFlag(); }
[[noreturn]] void HostDeadLoop() {
  Board& board = Board::Active();
  // Tells where the driver got stuck: the last post code if there is one, else the last status
  // code, else just these words. A last post code of 0x4F gives "dead loop after post code 0x4F".
  char reason[96] = "dead loop";
  if (!board.PostCodes().Codes().empty()) {
    std::snprintf(reason, sizeof reason, "dead loop after post code 0x%02X", board.PostCodes().Codes().back());
  } else if (!board.StatusCodes().Reports().empty()) {
    std::snprintf(reason, sizeof reason, "dead loop after status code 0x%08X",
                  board.StatusCodes().Reports().back().value);
  }
  // Halt throws BootEnded, which unwinds out of the driver's endless loop; that is how the
  // function keeps its noreturn promise without spinning.
  board.Halt(reason);
}

// Initialised by position: a new primitive has to be added at the same place here and in
// SimHostInterface.
constexpr SimHostInterface kHost = {HostPortIn, HostPortOut,          HostMmioRead,      HostMmioWrite, HostMsrRead,
                                    HostCpuid,  HostSetInterruptFlag, HostInterruptFlag, HostDeadLoop};

// The map is built on first use and returned by reference, so that NameGuid can add to it. It is
// shared by all boards in the process and keyed by the text that GuidText makes.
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
  };
  return names;
}

// The APU tuning hardware and hand-over data.
constexpr uint32_t kPstateMsrBase = 0xC0010064;
// The constructor maps a single byte at this address, so the neighbouring addresses are not
// answered by this device.
constexpr uint64_t kApuMmioByteAddress = 0xE00C5188;

// The memory initialisation code's hand-over blocks (the memory restore saver
// keeps them): data with the valid flag at 1044 and at 24.
constexpr size_t kSpdBypassHobBytes = 1045;
constexpr size_t kMemRestoreSerialHobBytes = 25;

// Neighbouring bytes differ, so a shifted or lost byte can be told in a saved copy: index 0 holds
// 0xA0, index 1 holds 0xA7, and index 14 wraps round to 0x02. The loop stops one short because the
// last byte, index 1044, is the flag.
GuidHob SpdBypassHob(uint8_t valid) {
  GuidHob hob{kSpdBypassHobGuid, std::vector<uint8_t>(kSpdBypassHobBytes)};
  for (size_t i = 0; i + 1 < kSpdBypassHobBytes; ++i) hob.data[i] = uint8_t(0xA0 + i * 7);
  hob.data.back() = valid;
  return hob;
}

// Bytes 0 to 23 count up from 0x30 to 0x47, and byte 24 takes the flag.
GuidHob MemRestoreSerialHob(uint8_t valid) {
  GuidHob hob{kMemRestoreSerialHobGuid, std::vector<uint8_t>(kMemRestoreSerialHobBytes)};
  for (size_t i = 0; i + 1 < kMemRestoreSerialHobBytes; ++i) hob.data[i] = uint8_t(0x30 + i);
  hob.data.back() = valid;
  return hob;
}

// The processor's northbridge function with the configuration register the
// memory restore saver reads.
constexpr uint8_t kNbConfigDevice = 0x18;
constexpr uint8_t kNbConfigFunction = 3;
constexpr uint16_t kNbConfigRegister = 0xA0;

// An access on the LPC bus takes about a microsecond; a device behind this
// adapter costs the board that much virtual time per access, so a driver that
// only polls it still sees its clock move.
class TimedPortDevice : public PortDevice {
 public:
  static constexpr uint64_t kAccessNs = 1000;
  TimedPortDevice(PortDevice& inner, std::function<void(uint64_t)> advance)
      : inner_(inner), advance_(std::move(advance)) {}
  uint32_t PortRead(uint16_t port, unsigned width) override {
    // Time moves before the access, so the device answers for the moment at which the access ends,
    // and timers due within that microsecond fire first.
    advance_(kAccessNs);
    return inner_.PortRead(port, width);
  }
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override {
    advance_(kAccessNs);
    inner_.PortWrite(port, width, value);
  }
  void Reset() override { inner_.Reset(); }

 private:
  // Held by reference: the wrapped device must live as long as the adapter.
  PortDevice& inner_;
  std::function<void(uint64_t)> advance_;
};

// "HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS".
bool ParseRtcTime(const std::string& text, RtcTime* time) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  // The closing %c catches anything after the seconds. A clean match returns 6; a result of 7
  // means extra text, which is refused.
  if (std::sscanf(text.c_str(), "%u-%u-%uT%u:%u:%u%c", &year, &month, &day, &hour, &minute, &second, &tail) != 6) {
    // A time without a date keeps the date already in *time. The values have to be put back
    // because the first attempt may have changed them: from "12:30:00" it reads 12 into year
    // before it stops at the colon.
    year = time->year;
    month = time->month;
    day = time->day;
    if (std::sscanf(text.c_str(), "%u:%u:%u%c", &hour, &minute, &second, &tail) != 3) return false;
  }
  // A minus sign read by %u wraps to a huge number, so it fails these upper limits too. *time is
  // written only after this test, so a refused text leaves it as it was.
  if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  *time = {uint16_t(year), uint8_t(month), uint8_t(day), uint8_t(hour), uint8_t(minute), uint8_t(second)};
  return true;
}

// The warning picture the board's firmware volume ships: a JPEG in the first
// raw section of its file.

std::optional<FirmwareFile> WarningPictureFile() {
#ifdef SIM_DATA_DIR
  std::ifstream file(std::string(SIM_DATA_DIR) + "/HwmWarning.jpg", std::ios::binary);
  // A missing picture is not an error: the default profile then simply has no such firmware file.
  if (!file) return std::nullopt;
  std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return FirmwareFile{kHwmWarningPictureFileGuid, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, std::move(jpeg)}}};
#else
  return std::nullopt;
#endif
}

// How long the boot manager's own start keeps the board's clock running.
constexpr uint64_t kBootManagerStartNs = 200'000'000;

// Brand strings of real processors, by the name "cpu-model" takes: the models the
// tuning driver knows, and a processor of another vendor.
const std::vector<std::pair<std::string, std::string>>& CpuModels() {
  // The order here is the order in which CpuModelNames lists the names, in the help text and in
  // the error message for an unknown model.
  static const std::vector<std::pair<std::string, std::string>> models = {
      {"A4-5300", "AMD A4-5300 APU with Radeon(tm) HD Graphics"},
      {"A6-5400K", "AMD A6-5400K APU with Radeon(tm) HD Graphics"},
      {"A8-5500", "AMD A8-5500 APU with Radeon(tm) HD Graphics"},
      {"A8-5600K", "AMD A8-5600K APU with Radeon(tm) HD Graphics"},
      {"A10-5700", "AMD A10-5700 APU with Radeon(tm) HD Graphics"},
      {"A10-5800K", "AMD A10-5800K APU with Radeon(tm) HD Graphics"},
      {"X4-730", "AMD Athlon(tm) X4 730 Quad Core Processor"},
      {"X4-740", "AMD Athlon(tm) X4 740 Quad Core Processor"},
      {"X4-750K", "AMD Athlon(tm) X4 750K Quad Core Processor"},
      {"X4-760K", "AMD Athlon(tm) X4 760K Quad Core Processor"},
      {"A4-6300", "AMD A4-6300 APU with Radeon(tm) HD Graphics"},
      {"A6-6400K", "AMD A6-6400K APU with Radeon(tm) HD Graphics"},
      {"A8-6500", "AMD A8-6500 APU with Radeon(tm) HD Graphics"},
      {"A8-6600K", "AMD A8-6600K APU with Radeon(tm) HD Graphics"},
      {"A10-6700", "AMD A10-6700 APU with Radeon(tm) HD Graphics"},
      {"A10-6800K", "AMD A10-6800K APU with Radeon(tm) HD Graphics"},
      {"A4-4000", "AMD A4-4000 APU with Radeon(tm) HD Graphics"},
      {"A10-7700K", "AMD A10-7700K Radeon R7, 10 Compute Cores 4C+6G"},
      {"A10-7850K", "AMD A10-7850K Radeon R7, 12 Compute Cores 4C+8G"},
      {"X4-750", "AMD Athlon(tm) X4 750 Quad Core Processor"},
      {"A4-4020", "AMD A4-4020 APU with Radeon(tm) HD Graphics"},
      {"A4-6320", "AMD A4-6320 APU with Radeon(tm) HD Graphics"},
      {"A6-6420K", "AMD A6-6420K APU with Radeon(tm) HD Graphics"},
      {"A10-7870K", "AMD A10-7870K Radeon R7, 12 Compute Cores 4C+8G"},
      {"A4-5000", "AMD A4-5000 APU with Radeon(TM) HD Graphics"},
      {"other-vendor", "Intel(R) Core(TM) i5-4670K CPU @ 3.40GHz"},
  };
  return models;
}

std::string CpuModelNames() {
  std::string names;
  // Each name brings its own leading space, so callers join the result straight after "one of"
  // without adding one.
  for (const auto& model : CpuModels()) names += " " + model.first;
  return names;
}

std::string AttributeText(uint32_t attributes) {
  std::string out;
  if (attributes & EFI_VARIABLE_NON_VOLATILE) out += "NV+";
  if (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) out += "BS+";
  if (attributes & EFI_VARIABLE_RUNTIME_ACCESS) out += "RT+";
  if (out.empty()) return "none";
  // Drops the last plus sign: non-volatile with boot-service access builds "NV+BS+" and returns
  // "NV+BS". Other attribute bits are not shown, so a value made of those alone reads "none".
  out.pop_back();
  return out;
}

std::string HexBytes(const uint8_t* data, size_t size, size_t limit) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < size && i < limit; ++i) {
    // The four bytes of the buffer are just enough for a space, two digits and the terminator.
    // With a limit of 3, the five bytes 1 to 5 come out as "01 02 03 ...".
    std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : " ", data[i]);
    out += byte;
  }
  if (size > limit) out += " ...";
  return out;
}

}  // namespace

// --- Profile -------------------------------------------------------------------

BoardProfile BoardProfile::Default() {
  BoardProfile p;
  // The record gets its full size first, because the lines below write to it by byte offset.
  // Options not named there stay 0.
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
  // Without the picture the list stays empty, and BeginBoot then publishes no firmware volume
  // unless "fv-file" adds something.
  if (auto picture = WarningPictureFile()) p.firmwareFiles.push_back(std::move(*picture));
  p.setup[413] = 1;  // the hardware-monitor warning prompt is enabled
  p.setup[415] = 5;  // with a five-minute limit
  return p;
}

std::vector<std::pair<std::string, std::string>> BoardProfile::Keys() {
  // These rows are descriptions only, and Set does not consult them. A key added to Set needs a
  // row here, and a changed value format needs its text changed here as well.
  return {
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
      {"fv-file", "GUID:@PATH|GUID:bytes=N|GUID:absent: a file of the firmware volume (one raw section)"},
  };
}

// Sets one profile value from text. It returns false with *error filled when the key is unknown or
// the value is refused. The branches that parse the value here check all of it before they store
// anything, so a refused value leaves the earlier setting in place.
bool BoardProfile::Set(const std::string& key, const std::string& value, std::string* error) {
  // This helper and the ones below capture key, value and error, so a branch can hand back their
  // result directly.
  auto flag = [&](bool& field) {
    if (value != "0" && value != "1") {
      *error = key + " takes 0 or 1, not '" + value + "'";
      return false;
    }
    field = value == "1";
    return true;
  };
  if (key == "case-open") return flag(caseOpen);
  auto byte = [&](uint8_t& field) {
    try {
      size_t used = 0;
      // Base 0 lets the prefix choose the number base, so 0x15 and 21 give the same byte.
      // Comparing used with the length refuses trailing text such as "12x", and a negative number
      // wraps to a large one that fails the 0xFF limit.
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
    // Parsing comes before the erase, so a bad byte returns with the old block still in the list.
    // "absent" skips the parse altogether.
    if (value != "absent" && !byte(number)) return false;
    // Taking out the earlier block first means that setting the key twice replaces the block
    // instead of handing the drivers two of them.
    std::erase_if(hobs, [](const GuidHob& hob) { return SameGuid(hob.name, kIoApicIdHobGuid); });
    if (value != "absent") hobs.push_back({kIoApicIdHobGuid, {number}});
    return true;
  }
  if (key == "smbus-revision") return byte(smbusRevision);
  if (key == "pm-variant-marker") return byte(pmVariantMarker);
  if (key == "cpu-model") {
    for (const auto& [name, brand] : CpuModels()) {
      if (name == value) {
        // This is the same field that "cpu-brand" writes, so of the two keys the one set last
        // wins.
        cpuBrand = brand;
        return true;
      }
    }
    *error = "cpu-model takes one of" + CpuModelNames() + ", not '" + value + "'";
    return false;
  }
  if (key == "pstates") {
    std::array<uint64_t, 4> values{};
    size_t at = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      // Finds the end of value i: a comma for the first three, the end of the text for the fourth.
      // With "1,2,3,4" the pieces start at 0, 2, 4 and 6. Too few values leave no comma to find,
      // and the npos test below refuses them.
      const size_t end = i + 1 < values.size() ? value.find(',', at) : value.size();
      try {
        if (end == std::string::npos) throw std::invalid_argument("");
        size_t used = 0;
        values[i] = std::stoull(value.substr(at, end - at), &used, 0);
        // Refuses leftovers, including a fifth value: the last piece of "1,2,3,4,5" is "4,5",
        // three characters long, of which stoull uses one.
        if (used != end - at) throw std::invalid_argument("");
      } catch (const std::exception&) {
        *error = "pstates takes four values V0,V1,V2,V3, not '" + value + "'";
        return false;
      }
      at = end + 1;
    }
    // Stored only once all four have parsed, so an error in the last value does not leave a mix of
    // old and new ones.
    pstateMsrs = values;
    return true;
  }
  if (key == "apu-mmio-byte") return byte(apuMmioByte);
  if (key == "mem-ceil") return flag(memCeiling);
  if (key == "tuning-state") {
    uint8_t state = 0;
    // The same order as for the I/O APIC block: parse, then erase, then add.
    if (value != "absent" && !byte(state)) return false;
    std::erase_if(hobs, [](const GuidHob& hob) { return SameGuid(hob.name, kTuningStateHobGuid); });
    if (value != "absent") hobs.push_back({kTuningStateHobGuid, {state}});
    return true;
  }
  if (key == "cpu-brand") {
    cpuBrand = value;
    return true;
  }
  // For blocks that are more than one byte: make builds the whole block around the given flag. A
  // value of 0 still hands over the block, with its flag clear, which drivers can tell from
  // "absent", where there is no block at all.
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
      // Parsed as 64 bits so that an oversized value can be seen: 0x100000000 arrives whole and is
      // refused by the limit below, where a cast alone would cut it to 0.
      const unsigned long long v = std::stoull(value, &used, 0);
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
    // The present rtcTime goes in as the starting value, so "10:00:00" after "2020-05-06T07:08:09"
    // changes the time and keeps the date.
    if (ParseRtcTime(value, &rtcTime)) return true;
    *error = "rtc-time takes HH:MM:SS or YYYY-MM-DDTHH:MM:SS (years 2000-2099), not '" + value + "'";
    return false;
  }
  if (key == "cmos") {
    std::vector<std::pair<uint8_t, uint8_t>> bytes;
    size_t at = 0;
    // A piece ends at a comma or at the end of the text. An empty value therefore adds nothing and
    // one trailing comma is accepted, while an empty piece before a comma is refused.
    while (at < value.size()) {
      size_t end = value.find(',', at);
      if (end == std::string::npos) end = value.size();
      int address = 0, data = 0;
      char tail = 0;
      const std::string item = value.substr(at, end - at);
      // %i accepts decimal and 0x forms alike: "0x64:0x44" returns 2 with address 100 and data 68.
      // Text after the byte raises the count to 3 and the piece is refused.
      if (std::sscanf(item.c_str(), "%i:%i%c", &address, &data, &tail) != 2 || address < 0 || address > 0xFF ||
          data < 0 || data > 0xFF) {
        *error = "cmos takes ADDR:BYTE,... with both at most 0xFF, not '" + item + "'";
        return false;
      }
      bytes.push_back({uint8_t(address), uint8_t(data)});
      at = end + 1;
    }
    // Added after every piece has passed, so a bad one adds nothing. The constructor writes the
    // pairs in list order, so a later pair for the same address wins.
    cmos.insert(cmos.end(), bytes.begin(), bytes.end());
    return true;
  }
  if (key == "warning-mark") {
    bool marked = false;
    if (!flag(marked)) return false;
    // Uses the same list as "cmos", so a value of 0 is not a no-op: it writes 0 over a mark that
    // an earlier entry put at 0x64.
    cmos.push_back({0x64, uint8_t(marked ? 'D' : 0)});
    return true;
  }
  if (key == "keys") return ParseKeyScript(value, &keys, error);
  if (key == "fv-file") {
    FirmwareFile file;
    bool absent = false;
    if (!ParseFirmwareFile(value, &file, &absent, error)) return false;
    // The old file with this GUID goes in both cases; for "absent" that is the whole job,
    // otherwise the new file takes its place.
    std::erase_if(firmwareFiles, [&](const FirmwareFile& f) { return SameGuid(f.name, file.name); });
    if (!absent) firmwareFiles.push_back(std::move(file));
    return true;
  }
  if (key == "key-poll-us") {
    uint32_t us = 0;
    if (!word(us)) return false;
    // Widened before multiplying, because the largest accepted value times 1000 does not fit in 32
    // bits. A setting of 5000 becomes 5,000,000 ns.
    keyPollNs = uint64_t(us) * 1000;
    return true;
  }
  if (key == "prompt-trigger") return PromptTriggerPoint::Parse(value, &promptTrigger, error);
  if (key == "setup") {
    if (value != "absent") {
      *error = "setup takes only 'absent'";
      return false;
    }
    // An empty record stands for "no variable": the constructor stores Setup only when this vector
    // has bytes in it.
    setup.clear();
    return true;
  }
  *error = "unknown profile value '" + key + "'";
  return false;
}

const char* BootEndName(BootEnd end) {
  // There is no default case, so a compiler can warn when a new BootEnd value has no text here.
  switch (end) {
    case BootEnd::Completed: return "all images ran";
    case BootEnd::Halted: return "halt";
    case BootEnd::Reset: return "reset";
    case BootEnd::PowerOff: return "power off";
  }
  return "?";
}

const ImageResult& BootResult::Image(const std::string& name) const {
  // Returns the first match, so an image that ran twice in one boot is found by its first run. The
  // reference points into this BootResult and is valid only as long as it is.
  for (const ImageResult& r : images) {
    if (r.name == name) return r;
  }
  throw std::out_of_range("no image " + name + " in this boot");
}

// --- Board ---------------------------------------------------------------------

Board::Board(BoardProfile profile) : profile_(std::move(profile)) {
  // The board built last becomes the active one, even if another board is still in use.
  Activate();
  ports_.Map(PostCodePort::kPort, PostCodePort::kPort, &postCodes_);
  ports_.Map(SuperIoHwm::kIndexPort, SuperIoHwm::kDataPort, &hwm_);
  ports_.Map(PciConfigPorts::kAddressPort, PciConfigPorts::kLastPort, &pciPorts_);
  ports_.Map(FchPm::kIndexPort, FchPm::kDataPort, &fchPm_);
  ports_.Map(Pic8259::kMasterCommand, Pic8259::kMasterData, &pic_);
  ports_.Map(Pic8259::kSlaveCommand, Pic8259::kSlaveData, &pic_);
  ports_.Map(Pic8259::kEdgeLevelMaster, Pic8259::kEdgeLevelSlave, &pic_);
  ports_.Map(Pit8254::kCounter0, Pit8254::kControl, &pit_);
  ports_.Map(Pm1Control::kPort, Pm1Control::kLastPort, &pm1_);
  // Only accesses through the ports cost time. The direct calls on rtc_ below go round the
  // adapter, which matters because AdvanceTime needs core_, and that does not exist yet.
  rtcPorts_ = std::make_unique<TimedPortDevice>(rtc_, [this](uint64_t ns) { AdvanceTime(ns); });
  ports_.Map(RtcCmos::kIndexPort, RtcCmos::kUpperDataPort, rtcPorts_.get());
  mmio_.Map(IoApic::kBase, IoApic::kSize, &ioApic_);
  mmio_.Map(FchPmMmio::kBase, FchPmMmio::kSize, &fchPmMmio_);
  rtc_.SetClock([this] { return nanoseconds_; });
  rtc_.SetTime(profile_.rtcTime);
  for (const auto& [address, value] : profile_.cmos) rtc_.SetByte(address, value);
  pm1_.OnSleep([this](uint8_t sleepType, uint16_t written) {
    // Sleep types other than soft off are logged and then ignored, so the driver that asked for
    // one carries on after its write.
    if (sleepType != Pm1Control::kSoftOff) {
      log_.Addf("  PM1 control 0x%04X: sleep type %u requested (not modelled)", written, sleepType);
      return;
    }
    log_.Addf("  PM1 control 0x%04X: sleep type 5 with SLP_EN: soft off", written);
    // Thrown from inside the driver's own port write, so nothing after that write runs. RunImage
    // or RunInBoot catches it and records the end of the boot.
    throw BootEnded{BootEnd::PowerOff, EfiResetShutdown, EFI_SUCCESS, "PM1 soft off"};
  });
  for (const FirmwareFile& file : profile_.firmwareFiles) firmwareVolume_.AddFile(file);
  conIn_.SetScript(profile_.keys);
  conIn_.SetPollCost(profile_.keyPollNs);
  // Gives the console the board clock and the means to move it, so that waiting for a key can pass
  // virtual time and let due timers fire, as well as a way to write to the log.
  conIn_.SetHooks({[this] { return nanoseconds_; }, [this](uint64_t ns) { AdvanceTime(ns); },
                   [this](const std::string& line) { log_.Add(line); }});
  acpiTables_.SetLog([this](const std::string& line) { log_.Add(line); });
  // Only the signature in the first value comes from the profile; the other three registers are
  // the same for all processor models.
  cpu_.SetCpuid(1, 0, CpuidResult{profile_.cpuSignature, 0x00040800, 0x00B8320B, 0x178BFBFF});
  pci_.Add(0, kNbConfigDevice, kNbConfigFunction).Define(kNbConfigRegister, 4, profile_.nbConfigA0);
  // The PIT's counter 0 drives IRQ 0; the 8259 pair's INTR reaches the processor.
  pit_.SetClock([this] { return nanoseconds_; });
  // Together with the next line this forms the interrupt path: a change of counter 0's output sets
  // IRQ 0, and a request from the 8259 pair calls DeliverInterrupts. A driver's handler can
  // therefore run from within pit_.RunUntil.
  pit_.OnOutput0([this](bool level) { pic_.SetIrqLine(0, level); });
  pic_.OnRequest([this] { DeliverInterrupts(); });
  SmbusController::Install(pci_, profile_.smbusRevision);
  fchPm_.DefineIndirect(FchPm::kVariantMarker, profile_.pmVariantMarker);
  if (profile_.caseOpen) hwm_.OpenCase();
  cpu_.SetBrandString(profile_.cpuBrand);
  // Entry 0 goes to MSR 0xC0010064 and entry 3 to 0xC0010067.
  for (uint32_t i = 0; i < profile_.pstateMsrs.size(); ++i) cpu_.SetMsr(kPstateMsrBase + i, profile_.pstateMsrs[i]);
  // Set ahead of PowerOn at the end of the constructor, which resets this byte along with the
  // other devices.
  apuMmioByte_.SetPowerOn(profile_.apuMmioByte);
  mmio_.Map(kApuMmioByteAddress, 1, &apuMmioByte_);
  // A byte at 0xCF9 is the reset register, inside the PCI configuration ports:
  // mapped after them, so that it wins.
  ports_.Map(ResetControl::kPort, ResetControl::kPort, &resetControl_);
  resetControl_.OnReset([this](ResetControl::Kind kind, uint8_t written) {
    log_.Addf("  reset control 0x%02X: %s reset", written, ResetControl::KindName(kind));
    // Reset throws, so the write to the port does not return to the driver. A full reset is
    // reported as cold and any other kind as warm.
    Reset(kind == ResetControl::Kind::Full ? EfiResetCold : EfiResetWarm, EFI_SUCCESS);
  });
  if (profile_.memCeiling) {
    variables_.Put(u"MemCeil.", kBoardVariableGuid, kVariablePersistent, std::vector<uint8_t>(8, 0));
  }
  if (!profile_.setup.empty()) {
    variables_.Put(u"Setup", kSetupVariableGuid, kVariablePersistent, profile_.setup);
  }
  // Runs after the mapping and the profile values are in place. StartCore then gives the board a
  // core before the first boot, which AdvanceTime and NextDue need because they use core_ without
  // testing it.
  PowerOn();
  StartCore();
#ifdef SIM_DRIVER_DIR
  imageDirectory_ = SIM_DRIVER_DIR;
#endif
}

Board::~Board() {
  // Images go before the core, in the same order as in BeginBoot.
  images_.clear();
  core_.reset();
  // Tests for this board first, so that destroying an older board leaves a newer active one in
  // place.
  if (gActive == this) gActive = nullptr;
}

Board& Board::Active() {
  // Throws instead of returning null, so a primitive called with no board fails at once with a
  // clear message.
  if (gActive == nullptr) throw std::logic_error("no active board");
  return *gActive;
}

void Board::Activate() { gActive = this; }

const SimHostInterface* Board::HostInterface() { return &kHost; }

// Puts the listed devices back to their power-on state. The real-time clock with its CMOS bytes,
// the variables, the boot script and the virtual time are not touched, so they carry over a reset,
// a power-off and an S3 resume.
void Board::PowerOn() {
  hwm_.Reset();
  cpu_.Reset();
  resetControl_.Reset();
  apuMmioByte_.Reset();
  pci_.Reset();
  pciPorts_.Reset();
  fchPm_.Reset();
  pic_.Reset();
  pit_.Reset();
  ioApic_.Reset();
}

ReplayReport Board::S3Resume() {
  Activate();
  // Registers have to lose their contents before the replay. Otherwise values left from the boot
  // would hide settings that the script fails to restore.
  PowerOn();
  // Replays what the last boot recorded. BeginBoot clears the script, so a resume belongs after a
  // boot and before the next one. Entries that cannot be replayed are reported below and do not
  // fail the resume.
  const ReplayReport report = BootScriptReplayer(ports_, mmio_, pci_).Run(bootScript_.Entries());
  log_.Addf("== S3 resume: %zu boot-script entries replayed, %zu skipped ==", report.replayed, report.skipped.size());
  for (const std::string& why : report.skipped) log_.Add("  skipped: " + why);
  return report;
}

bool Board::UseNvramFile(const std::string& path, std::string* error) {
  nvramPath_ = path;
  // Loaded into a separate store, so a file that cannot be read leaves the present variables
  // alone.
  VariableStore loaded;
  if (!loaded.LoadFile(path, error)) return false;
  // A file that yields no variables does not wipe the board: the ones made from the profile stay
  // and are written to the file when a boot ends.
  if (!loaded.All().empty()) variables_ = std::move(loaded);
  return true;
}

std::optional<std::vector<uint8_t>> Board::Setup() const {
  const Variable* v = variables_.Find(u"Setup", kSetupVariableGuid);
  // No value means that the variable does not exist, which is different from a variable with no
  // data.
  if (v == nullptr) return std::nullopt;
  return v->data;
}

void Board::SetSetupByte(size_t offset, uint8_t value) {
  // Without a Setup variable this starts from a zeroed record of the usual size, and so creates
  // the variable. That also undoes a profile set to "absent".
  std::vector<uint8_t> data = Setup().value_or(std::vector<uint8_t>(kSetupSize, 0));
  // An offset past the end grows the record with zeros: for a 10-byte record, offset 12 makes it
  // 13 bytes long with bytes 10 and 11 zero.
  if (offset >= data.size()) data.resize(offset + 1, 0);
  data[offset] = value;
  variables_.Put(u"Setup", kSetupVariableGuid, kVariablePersistent, std::move(data));
}

void Board::StartCore() {
  // The old core is destroyed before the new one is built. The assignment alone would construct
  // the new core first, and both would exist on one board for a moment.
  core_.reset();
  core_ = std::make_unique<DxeCore>(*this);
  // What the pre-memory phase handed over this boot.
  for (const GuidHob& hob : profile_.hobs) core_->Hobs().AddGuid(hob);
  core_->Hobs().SetBootMode(profile_.bootMode);
}

std::string Board::ResolveImage(const std::string& image) const {
  // A name with a slash is taken as a path and used as it stands; a bare name such as "Foo"
  // becomes "Foo.so" in the image directory.
  if (image.find('/') != std::string::npos) return image;
  return imageDirectory_ + "/" + image + ".so";
}

void Board::BeginBoot() {
  Activate();
  // The last boot's images were kept loaded until now because its core could still call into them.
  // They go first, then StartCore replaces that core.
  images_.clear();
  StartCore();
  // Variables without the non-volatile attribute do not outlive a reset, while the others carry on
  // from boot to boot.
  variables_.DropVolatile();
  // From here to the cleared result, the records that describe a single boot start again. After
  // EndBoot they can still be read, but only until the next BeginBoot.
  faults_.ResetCounts();
  statusCodes_.Clear();
  ports_.ClearTrace();
  mmio_.ClearTrace();
  pci_.ClearTrace();
  bootScript_.Clear();
  current_ = BootResult{};
  bootEnded_ = false;
  ++bootCount_;
  log_.Addf("== boot %u of board '%s' ==", bootCount_, profile_.name.c_str());
  // Protocols are installed in the new core, so this has to come after StartCore. Each one that
  // the profile leaves out is missing for this boot, which lets a test see how a driver copes.
  if (profile_.statusCodeProtocol) statusCodes_.Install(*core_);
  if (profile_.pciRootBridge) rootBridge_.Install(*core_);
  if (profile_.frameworkBootScript) bootScript_.InstallFramework(*core_);
  if (profile_.s3SaveState) bootScript_.InstallSaveState(*core_);
  // Every boot starts from a platform reset: the legacy interrupt controllers and
  // the interval timer are back in their power-on state, interrupts are off.
  pic_.Reset();
  pit_.Reset();
  // Also reset before it is installed again, so nothing registered by the last boot's drivers is
  // called in this one.
  cpuArch_.Reset();
  if (profile_.cpuArchProtocol) cpuArch_.Install(*core_);
  if (profile_.interruptRouting) routing_.Install(*core_);
  conIn_.Install(*core_);
  // A board whose volume holds nothing publishes none.
  if (!firmwareVolume_.Files().empty()) firmwareVolume_.Install(*core_);
  if (profile_.tableSource) tableSource_.Install(*core_);
  if (profile_.acpiTableProtocol) acpiTables_.Install(*core_);
  // Lets InstallPromptTrigger work again, since it does nothing once the trigger is installed.
  promptTrigger_.Reset();
  bootLogo_.Reset();
}

ImageResult Board::RunImage(const std::string& image) {
  ImageResult result{ImageName(image)};
  // After the end of a boot nothing more runs. The returned result has started unset and is not
  // added to the boot's list.
  if (bootEnded_) return result;
  std::string error;
  auto loaded = std::make_unique<LoadedImage>(ResolveImage(image), &kHost, &error);
  if (!loaded->Loaded()) {
    // A failed load is recorded as the image's status and does not end the boot, so the images
    // after it still run.
    result.status = EFI_LOAD_ERROR;
    log_.Addf("load %s: %s", result.name.c_str(), error.c_str());
    current_.images.push_back(result);
    return result;
  }
  // Pool of this boot, like the firmware's own record.
  auto* protocol = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(
      core_->AllocatePool(EfiBootServicesData, sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
  *protocol = EFI_LOADED_IMAGE_PROTOCOL{};
  protocol->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  protocol->SystemTable = core_->SystemTable();
  protocol->ImageCodeType = EfiBootServicesCode;
  protocol->ImageDataType = EfiBootServicesData;
  // A null handle asks for a new one, which Install writes back. The image gets that handle both
  // here and as its entry argument.
  EFI_HANDLE handle = nullptr;
  core_->Handles().Install(&handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, protocol);
  loaded->SetHandle(handle);
  // The reference stays valid after the move below, because moving a unique_ptr does not move the
  // object it owns.
  LoadedImage& running = *loaded;
  // The board keeps the image loaded after its entry point returns, since the protocols and event
  // notifications it installed still point into its code.
  images_.push_back(std::move(loaded));

  log_.Addf("start %s (image handle #%llu)", result.name.c_str(),
            static_cast<unsigned long long>(core_->Handles().IdOf(handle)));
  // Set before the call, so an image that halts or resets the board still counts as started.
  result.started = true;
  try {
    // Runs the driver on this thread. Its primitives go to the active board, which BeginBoot set;
    // no other board may be activated between that call and this one.
    result.status = running.Entry()(handle, core_->SystemTable());
    log_.Addf("exit %s: %s", result.name.c_str(), StatusText(result.status).c_str());
  } catch (const BootEnded& ended) {
    log_.Addf("%s did not return", result.name.c_str());
    // The driver gave no status, so the result keeps its initial one. It is recorded here because
    // the early return skips the line at the end.
    current_.images.push_back(result);
    EndWith(ended);
    return result;
  }
  current_.images.push_back(result);
  return result;
}

void Board::EndWith(const BootEnded& ended) {
  // This flag is what stops the later steps: Boot, RunImage and InstallPromptTrigger test it
  // before doing more.
  bootEnded_ = true;
  current_.end = ended.end;
  current_.resetType = ended.resetType;
  current_.resetStatus = ended.resetStatus;
  current_.reason = ended.reason;
}

void Board::SignalReadyToBoot() {
  log_.Add("signal ready-to-boot");
  // Ready-to-boot callbacks are driver code and can halt or reset the board as an entry point can,
  // so they need RunInBoot around them.
  RunInBoot([&] { core_->Events().SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT); });
}

void Board::RunInBoot(const std::function<void()>& body) {
  // Makes this board the active one for driver code that runs outside RunImage, such as event and
  // protocol notifications. Only BootEnded is caught; other exceptions go on to the caller.
  Activate();
  try {
    body();
  } catch (const BootEnded& ended) {
    EndWith(ended);
  }
}

BootResult Board::EndBoot() {
  switch (current_.end) {
    case BootEnd::Completed: log_.Add("== boot ended: all images ran =="); break;
    case BootEnd::Halted: log_.Addf("== boot ended: halt (%s) ==", current_.reason.c_str()); break;
    case BootEnd::Reset:
      log_.Addf("== boot ended: %s reset (%s) ==", current_.resetType == EfiResetWarm ? "warm" : "cold",
                StatusText(current_.resetStatus).c_str());
      break;
    case BootEnd::PowerOff: log_.Add("== boot ended: power off =="); break;
  }
  // Saved before the power-on reset below and whichever way the boot ended, so variables written
  // just before a halt are kept too. A failed save is logged and does not change the boot's
  // result.
  if (!nvramPath_.empty()) {
    std::string error;
    if (!variables_.SaveFile(nvramPath_, &error)) log_.Addf("NVRAM not saved: %s", error.c_str());
  }
  // After a halt, or when all images ran, the registers keep their values and can be examined. A
  // reset or power-off puts them back for the next boot.
  if (current_.end == BootEnd::Reset || current_.end == BootEnd::PowerOff) PowerOn();
  return current_;
}

BootResult Board::Boot(const std::vector<std::string>& images) {
  BeginBoot();
  for (const std::string& image : images) {
    // Images after the one that ended the boot are left out of the result altogether.
    if (bootEnded_) break;
    const ImageResult ran = RunImage(image);
    // Compares with the name from the result, not with the list entry, which may be a path. The
    // image need not have succeeded: a failed load also sets off the trigger here.
    if (profile_.promptTrigger.kind == PromptTriggerPoint::Kind::AfterImage &&
        profile_.promptTrigger.image == ran.name) {
      InstallPromptTrigger();
    }
  }
  // With the drivers dispatched, the logo (and what the badging protocols add to
  // it) goes up, then the module that owns the prompt's trigger runs.
  if (!bootEnded_) ShowBootLogo();
  // No test of bootEnded_ is needed here, because InstallPromptTrigger makes it itself.
  if (profile_.promptTrigger.kind == PromptTriggerPoint::Kind::AfterDrivers) InstallPromptTrigger();
  // The boot manager's own start takes a little virtual time, in which a system
  // timer that the drivers set up is seen to tick.
  if (!bootEnded_ && cpuArch_.TimerPublished(*core_)) {
    // A snapshot, so that the log line reports only the interrupts taken during this stretch and
    // not those from the drivers' start.
    const auto before = cpuArch_.Taken();
    RunInBoot([&] { AdvanceTime(kBootManagerStartNs); });
    log_.Addf("board clock ran %llu ms; interrupts taken: %s",
              static_cast<unsigned long long>(kBootManagerStartNs / 1'000'000),
              cpuArch_.DescribeTakenSince(before).c_str());
  }
  // With every driver dispatched, the boot manager signals ready-to-boot.
  if (!bootEnded_) SignalReadyToBoot();
  return EndBoot();
}

void Board::InstallPromptTrigger() {
  // At most one installation per boot, even if the image named as the trigger point appears twice
  // in the list.
  if (bootEnded_ || promptTrigger_.Installed()) return;
  const uint64_t before = nanoseconds_;
  log_.Addf("prompt trigger installed at board time %.3f s", double(before) / 1e9);
  // Installing can call a driver that waits for this protocol, and its whole prompt then runs
  // inside this call, with the clock moving as it waits for keys.
  RunInBoot([&] { promptTrigger_.Install(*core_); });
  // Written only if the prompt took board time and the boot survived it. Installed at 2.0 s and
  // left at 7.5 s, it logs 5.500 s.
  if (!bootEnded_ && nanoseconds_ != before) {
    log_.Addf("boot goes on after the prompt held it %.3f s", double(nanoseconds_ - before) / 1e9);
  }
}

void Board::ShowBootLogo() {
  // Badging protocols are driver code and may end the boot. The pictures gathered up to then are
  // still logged below.
  RunInBoot([&] { bootLogo_.Show(*core_); });
  for (size_t i = 0; i < bootLogo_.Pictures().size(); ++i) {
    const BadgingPicture& p = bootLogo_.Pictures()[i];
    log_.Addf("boot logo: badging picture %zu, format %u%s, %zu bytes, placement %u at (%llu, %llu)", i, p.format,
              p.format == 1 ? " (JPEG)" : "", p.bytes.size(), p.attribute, static_cast<unsigned long long>(p.x),
              static_cast<unsigned long long>(p.y));
  }
}

// Reset type and status only fill the record here; for a halt, EndBoot prints just the reason.
void Board::Halt(const std::string& reason) { throw BootEnded{BootEnd::Halted, EfiResetCold, EFI_SUCCESS, reason}; }

void Board::Reset(EFI_RESET_TYPE type, EFI_STATUS status) {
  // Never returns: a shutdown is recorded as power off and ends up in a different branch of
  // EndBoot. Types other than warm and shutdown are described as a cold reset.
  if (type == EfiResetShutdown) throw BootEnded{BootEnd::PowerOff, type, status, "shutdown"};
  throw BootEnded{BootEnd::Reset, type, status, type == EfiResetWarm ? "warm reset" : "cold reset"};
}

void Board::AdvanceTime(uint64_t nanoseconds) {
  const uint64_t end = nanoseconds_ + nanoseconds;
  // Timers fire and the interval timer's output changes at their own instants, so
  // a notification or an interrupt handler sees the time it was due at.
  for (auto due = NextDue(); due && *due > nanoseconds_ && *due <= end; due = NextDue()) {
    // Steps to each due moment in turn: from 0 with 100 ns to go and events due at 30 and 70,
    // handlers see the clock at 30 and at 70, and the lines after the loop take it on to 100.
    nanoseconds_ = *due;
    // The interval timer goes first, so at a shared instant its interrupt is raised before the
    // core's timer events are signalled.
    pit_.RunUntil(nanoseconds_);
    core_->Events().TimeAdvanced(nanoseconds_);
  }
  nanoseconds_ = end;
  // Covers the stretch after the last due moment; when nothing was due, it is the only step.
  pit_.RunUntil(nanoseconds_);
  core_->Events().TimeAdvanced(nanoseconds_);
}

std::optional<uint64_t> Board::NextDue() const {
  std::optional<uint64_t> due = core_->Events().NextDeadline();
  // A timer held back by the TPL is already past: it does not stop the PIT.
  if (due && *due <= nanoseconds_) due.reset();
  // Takes whichever comes first: a timer due at 500 and an output change at 300 give 300. With
  // neither, the result is empty and AdvanceTime goes straight to its end.
  if (const auto change = pit_.NextOutput0Change(); change && (!due || *change < *due)) due = change;
  return due;
}

void Board::DeliverInterrupts() {
  // The test matters during construction and while StartCore swaps cores, when a device could
  // raise a request with no core to handle it.
  if (core_) cpuArch_.DeliverPending(pic_, *core_);
}

EFI_TIME Board::WallClock() const {
  // What the real-time clock shows: whole seconds.
  const RtcTime now = rtc_.Now();
  // Zeroed first, so the fields not set below, such as the nanoseconds, read 0.
  EFI_TIME t{};
  t.Year = now.year;
  t.Month = now.month;
  t.Day = now.day;
  t.Hour = now.hour;
  t.Minute = now.minute;
  t.Second = now.second;
  t.TimeZone = 0x07FF;  // unspecified
  return t;
}

void Board::LogVariableWrite(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size, const void* data,
                             const std::vector<uint8_t>* before, EFI_STATUS status) {
  // Name and GUID come straight from the driver and may be null. The call is still logged then,
  // because a refused write is worth seeing too.
  const std::string shownName = name != nullptr ? FromUtf16(NameOf(name)) : "(null)";
  const std::string shownGuid = guid != nullptr ? GuidName(*guid) : "(null)";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string shown;
  // Needs old data of the same length, since the bytes are compared by index. Writes of up to 16
  // bytes go to the other branch, where the whole value fits on the line.
  if (bytes != nullptr && before != nullptr && before->size() == size && size > 16) {
    // A rewrite of a large record: what changed is what a person wants to see.
    char change[48];
    for (size_t i = 0; i < size; ++i) {
      if ((*before)[i] != bytes[i]) {
        // The first difference brings the introduction and later ones just a space, which gives ",
        // changed [3] 00->01 [7] 05->06".
        std::snprintf(change, sizeof change, "%s[%zu] %02X->%02X", shown.empty() ? ", changed " : " ", i, (*before)[i],
                      bytes[i]);
        shown += change;
      }
    }
    if (shown.empty()) shown = ", unchanged";
  } else if (bytes != nullptr && size != 0) {
    // Reached for new variables, changed lengths and short values; at most the first 16 bytes are
    // shown. A write without data, such as a deletion, adds nothing to the line.
    shown = ", data " + HexBytes(bytes, size, 16);
  }
  log_.Addf("  SetVariable \"%s\" %s %s, %zu bytes: %s%s", shownName.c_str(), shownGuid.c_str(),
            AttributeText(attributes).c_str(), size_t(size), StatusText(status).c_str(), shown.c_str());
}

void Board::LogProtocolInstall(EFI_HANDLE handle, const EFI_GUID& guid, EFI_STATUS status) {
  log_.Addf("  install %s on handle #%llu: %s", GuidName(guid).c_str(),
            static_cast<unsigned long long>(core_->Handles().IdOf(handle)), StatusText(status).c_str());
}

std::string Board::GuidName(const EFI_GUID& guid) {
  const std::string text = GuidText(guid);
  // A GUID without a name is shown as its text, so the log still identifies it.
  auto it = GuidNames().find(text);
  return it == GuidNames().end() ? text : it->second;
}

// Adds a name or replaces the present one. The table is shared, so the name holds for all boards
// until the process ends.
void Board::NameGuid(const EFI_GUID& guid, std::string name) { GuidNames()[GuidText(guid)] = std::move(name); }

}  // namespace sim
