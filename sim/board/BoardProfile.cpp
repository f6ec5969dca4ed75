#include "BoardProfile.h"

#include <Guid/IoApicIdHob.h>
#include <Guid/SetupVariable.h>
#include <Guid/TuningStateHob.h>

#include <stdexcept>

#include "CpuCatalogue.h"
#include "core/Guid.h"

namespace sim {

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
  return p;
}

std::vector<std::pair<std::string, std::string>> BoardProfile::Keys() {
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
  };
}

bool BoardProfile::Set(const std::string& key, const std::string& value, std::string* error) {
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
    if (value != "absent" && !byte(number)) return false;
    std::erase_if(hobs, [](const GuidHob& hob) { return SameGuid(hob.name, kIoApicIdHobGuid); });
    if (value != "absent") hobs.push_back({kIoApicIdHobGuid, {number}});
    return true;
  }
  if (key == "smbus-revision") return byte(smbusRevision);
  if (key == "pm-variant-marker") return byte(pmVariantMarker);
  if (key == "cpu-model") {
    if (const std::string* brand = CpuBrandOf(value)) {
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
  if (key == "cpu-brand") {
    cpuBrand = value;
    return true;
  }
  if (key == "setup") {
    if (value != "absent") {
      *error = "setup takes only 'absent'";
      return false;
    }
    setup.clear();
    return true;
  }
  *error = "unknown profile value '" + key + "'";
  return false;
}

}  // namespace sim
