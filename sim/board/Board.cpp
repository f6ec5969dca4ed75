#include "Board.h"

#include <DriverSupportLib/FirmwareServices.h>
#include <Guid/BoardVariable.h>
#include <Guid/DrivePasswordVariable.h>
#include <Guid/SetupVariable.h>
#include <Protocol/LoadedImage.h>

#include <cstdio>
#include <stdexcept>

#include "core/DependencyExpression.h"
#include "core/Events.h"
#include "core/Guid.h"
#include "core/ImageLoader.h"
#include "core/StatusText.h"
#include "core/VariableStore.h"
#include "core/VolumeImage.h"
#include "hw/LowMemory.h"
#include "hw/LpcBridge.h"
#include "hw/NorthbridgeAddressMap.h"
#include "hw/SataController.h"
#include "hw/SmbusController.h"
#include "hw/UsbController.h"
#include "hw/XhciController.h"

namespace sim {

namespace {

Board* gActive = nullptr;

// The processor's P-state MSRs, 0xC0010064-0xC0010067.
constexpr uint32_t kPstateMsrBase = 0xC0010064;
// The processor's northbridge function with the configuration register the
// memory restore saver reads.
constexpr uint8_t kNbConfigDevice = 0x18;
constexpr uint8_t kNbConfigFunction = 3;
constexpr uint16_t kNbConfigRegister = 0xA0;

// How long the boot manager's own start keeps the board's clock running.
constexpr uint64_t kBootManagerStartNs = 200'000'000;

// Every driver entry point is called through these two, out of line and under
// their own names, so that a profile of a boot can be cut at each entry and
// each return to tell the drivers' runs from the image loading around them
// (bench/boot_instructions.py).
[[gnu::noipa]] EFI_STATUS CallImageEntry(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE handle, EFI_SYSTEM_TABLE* table) {
  return entry(handle, table);
}

[[gnu::noipa]] EFI_STATUS EnterImage(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE handle, EFI_SYSTEM_TABLE* table) {
  return CallImageEntry(entry, handle, table);
}

// The images the embedded-image module carries for the SATA controller: looked
// up by selector 0x20, vendor 0x1022 and a device ID that names the southbridge
// variant. Their content is not read by anyone here.
constexpr uint32_t kSataImageSelector = 0x20;
constexpr uint16_t kSataImageVendor = 0x1022;
constexpr uint16_t kSataImageDevices[] = {0x8803, 0x8804};
constexpr size_t kSataImageSize = 512;

// USB 1.1/2.0 controllers with a port-disable register: device, function, ID.
struct UsbPlace {
  uint8_t device;
  uint8_t function;
  uint16_t deviceId;
};
constexpr UsbPlace kUsbControllers[] = {{0x12, 0, 0x7807}, {0x13, 0, 0x7807}, {0x16, 0, 0x7807}, {0x14, 5, 0x7809}};

// The FCH power-management registers (at 0xFED80300 + register in memory) whose
// upper halves give the southbridge window: 0x50, 0x20, 0x34, 0x24.
constexpr uint8_t kSbWindowPmRegisters[] = {0x50, 0x20, 0x34, 0x24};

}  // namespace

const char* BootEndName(BootEnd end) {
  switch (end) {
    case BootEnd::Completed: return "all images ran";
    case BootEnd::Halted: return "halt";
    case BootEnd::Reset: return "reset";
    case BootEnd::PowerOff: return "power off";
  }
  return "?";
}

const ImageResult& BootResult::Image(const std::string& name) const {
  for (const ImageResult& r : images) {
    if (r.name == name) return r;
  }
  throw std::out_of_range("no image " + name + " in this boot");
}

// --- Board ---------------------------------------------------------------------

Board::Board(BoardProfile profile) : profile_(std::move(profile)) {
  Activate();
  WireDevices();
  // The PIT's counter 0 drives IRQ 0; the 8259 pair's INTR reaches the processor.
  pit_.SetClock([this] { return nanoseconds_; });
  pit_.OnOutput0([this](bool level) { pic_.SetIrqLine(0, level); });
  pic_.OnRequest([this] { DeliverInterrupts(); });
  if (profile_.chipset == Chipset::Fch) {
    SmbusController::Install(pci_, profile_.smbusRevision);
    PciFunction& nb = pci_.Add(0, kNbConfigDevice, kNbConfigFunction);
    nb.SetName("processor northbridge");
    nb.Define(kNbConfigRegister, 4, profile_.nbConfigA0);
  }
  cpu_.SetCpuid(1, 0, CpuidResult{profile_.cpuSignature, 0x00040800, 0x00B8320B, 0x178BFBFF});
  rtc_.SetClock([this] { return nanoseconds_; });
  hpet_.SetClock([this] { return nanoseconds_; });
  rtc_.SetTime(profile_.rtcTime);
  for (const auto& [address, value] : profile_.cmos) rtc_.SetByte(address, value);
  pm1_.OnSleep([this](uint8_t sleepType, uint16_t written) {
    if (sleepType != Pm1Control::kSoftOff) {
      log_.Addf("  PM1 control 0x%04X: sleep type %u requested (not modelled)", written, sleepType);
      return;
    }
    log_.Addf("  PM1 control 0x%04X: sleep type 5 with SLP_EN: soft off", written);
    throw BootEnded{BootEnd::PowerOff, EfiResetShutdown, EFI_SUCCESS, "PM1 soft off"};
  });
  for (const FirmwareFile& file : profile_.firmwareFiles) firmwareVolume_.AddFile(file);
  conIn_.SetScript(profile_.keys);
  conIn_.SetPollCost(profile_.keyPollNs);
  // A key poll's time is the prompt's wait, on the timeline.
  conIn_.SetHooks({[this] { return nanoseconds_; },
                   [this](uint64_t ns) {
                     const uint64_t at = nanoseconds_;
                     AdvanceTime(ns);
                     recorder_.Waited(Recorder::WaitKind::Prompt, at, ns);
                   },
                   [this](const std::string& line) { log_.Add(line); }});
  acpiTables_.SetLog([this](const std::string& line) { log_.Add(line); });
  InstallSouthbridgeDevices();
  // A device that does not decode an access's width: on a real board the access
  // goes astray; here it ends the boot, naming device, address and width.
  auto refused = [this](const std::string& what) {
    log_.Addf("  bus: %s", what.c_str());
    Halt("bus: " + what);
  };
  ports_.OnRefused(refused);
  mmio_.OnRefused(refused);
  ports_.ReportTo(&recorder_);
  mmio_.ReportTo(&recorder_);
  pci_.ReportTo(&recorder_);
  firmwareVolume_.onRead = [this](const FirmwareVolumeRead& r) {
    static const char* const kKinds[] = {"ReadFile (size)", "ReadFile", "ReadSection"};
    char section[32] = "";
    if (r.kind == FirmwareVolumeRead::Kind::Section) {
      std::snprintf(section, sizeof section, " type 0x%02X #%llu", r.sectionType,
                    static_cast<unsigned long long>(r.instance));
    }
    log_.Addf("  FV %s %s%s: %s, %llu bytes", kKinds[int(r.kind)], GuidText(r.file).c_str(), section,
              StatusText(r.status).c_str(), static_cast<unsigned long long>(r.size));
  };
  embeddedImages_.onLookup = [this](const EmbeddedImage::Lookup& l) {
    log_.Addf("  embedded image 0x%X for %04X:%04X: %s", l.selector, l.vendorId, l.deviceId,
              StatusText(l.status).c_str());
  };
  acpiSupport_.onTable = [this](const AcpiTable& t) {
    log_.Addf("  ACPI table %s: handle %llu, %zu bytes, versions 0x%X, checksum 0x%02X", t.Signature().c_str(),
              static_cast<unsigned long long>(t.handle), t.bytes.size(), t.versions,
              t.bytes.size() > AcpiSupport::kChecksumOffset ? t.bytes[AcpiSupport::kChecksumOffset] : 0);
  };
  fchPm_.DefineIndirect(FchPm::kVariantMarker, profile_.pmVariantMarker);
  if (profile_.caseOpen) hwm_.OpenCase();
  cpu_.SetBrandString(profile_.cpuBrand);
  for (uint32_t i = 0; i < profile_.pstateMsrs.size(); ++i) cpu_.SetMsr(kPstateMsrBase + i, profile_.pstateMsrs[i]);
  apuMmioByte_.SetPowerOn(profile_.apuMmioByte);
  resetControl_.OnReset([this](ResetControl::Kind kind, uint8_t written) {
    log_.Addf("  reset control 0x%02X: %s reset", written, ResetControl::KindName(kind));
    Reset(kind == ResetControl::Kind::Full ? EfiResetCold : EfiResetWarm, EFI_SUCCESS);
  });
  variables_.SetLimits(profile_.variableStoreBytes, profile_.maxVariableBytes);
  if (profile_.memCeiling) {
    variables_.Put(u"MemCeil.", kBoardVariableGuid, kVariablePersistent, std::vector<uint8_t>(8, 0));
  }
  if (!profile_.setup.empty()) {
    variables_.Put(u"Setup", kSetupVariableGuid, kVariablePersistent, profile_.setup);
  }
  PowerOn();
  StartCore();
#ifdef SIM_DRIVER_DIR
  imageDirectory_ = SIM_DRIVER_DIR;
#endif
}

Board::~Board() {
  images_.clear();
  core_.reset();
  if (gActive == this) gActive = nullptr;
}

Board& Board::Active() {
  if (gActive == nullptr) throw std::logic_error("no active board");
  return *gActive;
}

void Board::Activate() { gActive = this; }

ReplayReport Board::S3Resume() {
  Activate();
  PowerOn();
  ReplayReport report;
  try {
    report = BootScriptReplayer(ports_, mmio_, pci_).Run(bootScript_.Entries());
  } catch (const BootEnded& ended) {
    // A device refused a replayed access: the resume stops there.
    report.skipped.push_back("resume stopped: " + ended.reason);
  }
  log_.Addf("== S3 resume: %zu boot-script entries replayed, %zu skipped ==", report.replayed, report.skipped.size());
  for (const std::string& why : report.skipped) log_.Add("  skipped: " + why);
  return report;
}

bool Board::UseNvramFile(const std::string& path, std::string* error) {
  nvramPath_ = path;
  VariableStore loaded;
  loaded.SetLimits(variables_.StoreBytes(), variables_.MaxVariableBytes());
  if (!loaded.LoadFile(path, error)) return false;
  if (!loaded.All().empty()) variables_ = std::move(loaded);
  return true;
}

void Board::PresetVolatile(std::u16string name, const EFI_GUID& guid, uint32_t attributes, std::vector<uint8_t> data) {
  volatilePresets_.push_back({std::move(name), guid, attributes, std::move(data)});
}

std::optional<std::vector<uint8_t>> Board::Setup() const {
  const Variable* v = variables_.Find(u"Setup", kSetupVariableGuid);
  if (v == nullptr) return std::nullopt;
  return v->data;
}

void Board::SetSetupByte(size_t offset, uint8_t value) {
  std::vector<uint8_t> data = Setup().value_or(std::vector<uint8_t>(kSetupSize, 0));
  if (offset >= data.size()) data.resize(offset + 1, 0);
  data[offset] = value;
  variables_.Put(u"Setup", kSetupVariableGuid, kVariablePersistent, std::move(data));
}

void Board::InstallSouthbridgeDevices() {
  if (profile_.chipset == Chipset::Q35) {
    Q35Chipset::Install(pci_);
    hpet_.SetVariant(Q35Chipset::kHpet);
    LowMemory::PowerOn();
    return;
  }
  LpcBridge::Install(pci_, profile_.romRangeStart, uint32_t(profile_.sbWindow[0]) << 16);
  // The PM registers whose upper halves are inputs of the southbridge window.
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t value = uint32_t(profile_.sbWindow[i + 1]) << 16;
    for (uint8_t byte = 0; byte < 4; ++byte) {
      fchPm_.Define(uint8_t(kSbWindowPmRegisters[i] + byte), uint8_t(value >> (8 * byte)));
    }
  }
  XhciController::Install(pci_, 0, profile_.xhciId);
  XhciController::Install(pci_, 1, profile_.xhciId);
  NorthbridgeAddressMap::Install(pci_, profile_.nbMmioPair0[0], profile_.nbMmioPair0[1]);
  for (const UsbPlace& usb : kUsbControllers) UsbController::Install(pci_, usb.device, usb.function, usb.deviceId);
  SataController::Install(pci_, profile_.sataDeviceId);
  hpet_.SetVariant(Hpet::kSouthbridge);
  hpet_.SetBlockId(profile_.hpetBlockId);
  for (uint16_t device : kSataImageDevices) {
    embeddedImages_.Add(kSataImageSelector, kSataImageVendor, device, std::vector<uint8_t>(kSataImageSize, 0));
  }
  // Fresh RAM: what an earlier board left in low memory is gone.
  LowMemory::PowerOn();
}

void Board::StartCore() {
  core_.reset();
  core_ = std::make_unique<DxeCore>(*this);
  // What the pre-memory phase handed over this boot.
  for (const GuidHob& hob : profile_.hobs) core_->Hobs().AddGuid(hob);
  core_->Hobs().SetBootMode(profile_.bootMode);
}

std::string Board::ResolveImage(const std::string& image) const {
  if (image.find('/') != std::string::npos) return image;
  return imageDirectory_ + "/" + image + ".so";
}

void Board::BeginBoot() {
  Activate();
  images_.clear();
  recorder_.NewBoot();
  pciBus_.Forget();
  acpiSupport_.Clear();
  StartCore();
  variables_.DropVolatile();
  for (PresetVariable& v : volatilePresets_) {
    variables_.Put(v.name, v.guid, v.attributes, std::move(v.data));
  }
  volatilePresets_.clear();
  faults_.ResetCounts();
  statusCodes_.Clear();
  ports_.ClearTrace();
  mmio_.ClearTrace();
  pci_.ClearTrace();
  bootScript_.Clear();
  current_ = BootResult{};
  bootEnded_ = false;
  handedOver_ = false;
  ++bootCount_;
  log_.Addf("== boot %u of board '%s' ==", bootCount_, profile_.name.c_str());
  if (profile_.statusCodeProtocol) statusCodes_.Install(*core_);
  if (profile_.pciRootBridge) rootBridge_.Install(*core_);
  if (profile_.frameworkBootScript) bootScript_.InstallFramework(*core_);
  if (profile_.s3SaveState) bootScript_.InstallSaveState(*core_);
  // Every boot starts from a platform reset: the legacy interrupt controllers and
  // the interval timer are back in their power-on state, interrupts are off.
  PlatformReset();
  cpuArch_.Reset();
  if (profile_.cpuArchProtocol) cpuArch_.Install(*core_);
  if (profile_.interruptRouting) routing_.Install(*core_);
  conIn_.Install(*core_);
  // A board whose volume holds nothing publishes none.
  if (!firmwareVolume_.Files().empty()) firmwareVolume_.Install(*core_);
  if (profile_.tableSource) tableSource_.Install(*core_);
  if (profile_.acpiTableProtocol) acpiTables_.Install(*core_);
  promptTrigger_.Reset();
  bootLogo_.Reset();
  if (profile_.acpiSupport) acpiSupport_.Install(*core_);
  if (profile_.usbProtocol) firmwareUsb_.Install(*core_);
  if (profile_.embeddedImage) embeddedImages_.Install(*core_);
  driveBay_.NewBoot(*core_);
  if (onBootBegun) onBootBegun();
}

void Board::PublishPciDevices() {
  log_.Add("PCI bus: publishing the PCI devices");
  pciBus_.onPublishing = [this](const PciDevice& d) {
    log_.Addf("  PCI I/O for %02X:%02X.%X", d.bus, d.device, d.function);
  };
  RunInBoot([&] { pciBus_.Enumerate(*core_, pci_); });
}

ImageResult Board::RunImage(const std::string& image) {
  ImageResult result{ImageName(image)};
  if (bootEnded_) return result;
  std::string error;
  auto loaded = std::make_unique<LoadedImage>(ResolveImage(image), HostInterface(), &error);
  if (!loaded->Loaded()) {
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
  EFI_HANDLE handle = nullptr;
  core_->Handles().Install(&handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, protocol);
  loaded->SetHandle(handle);
  LoadedImage& running = *loaded;
  recorder_.ImageLoaded(result.name, running.CodeBegin(), running.CodeEnd());
  images_.push_back(std::move(loaded));

  log_.Addf("start %s (image handle #%llu)", result.name.c_str(),
            static_cast<unsigned long long>(core_->Handles().IdOf(handle)));
  result.started = true;
  try {
    {
      Recorder::Scope entry(recorder_, recorder_.Intern(result.name), Recorder::SpanKind::Entry, "entry");
      result.status = EnterImage(running.Entry(), handle, core_->SystemTable());
    }
    log_.Addf("exit %s: %s", result.name.c_str(), StatusText(result.status).c_str());
    // A driver that returns an error is unloaded: its image handle and record
    // go away. (Its code stays mapped, so that whatever it left armed cannot
    // jump into nothing.)
    if (EFI_ERROR(result.status)) {
      if (core_->Handles().Uninstall(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, protocol) == EFI_SUCCESS) {
        core_->FreePool(protocol);
      }
      log_.Addf("unload %s", result.name.c_str());
    }
  } catch (const BootEnded& ended) {
    log_.Addf("%s did not return", result.name.c_str());
    current_.images.push_back(result);
    EndWith(ended);
    return result;
  }
  current_.images.push_back(result);
  return result;
}

void Board::EndWith(const BootEnded& ended) {
  bootEnded_ = true;
  current_.end = ended.end;
  current_.resetType = ended.resetType;
  current_.resetStatus = ended.resetStatus;
  current_.reason = ended.reason;
}

void Board::ConnectDisks() {
  // The controllers are PCI functions: the PCI bus driver has published them
  // before anything connects their drivers.
  if (profile_.pciBus && pciBus_.Devices().empty()) PublishPciDevices();
  log_.Add("connect disk controllers");
  RunInBoot([&] { driveBay_.ConnectDisks(*core_, pci_, profile_.pciBus ? &pciBus_ : nullptr); });
}

void Board::SignalReadyToBoot() {
  log_.Add("signal ready-to-boot");
  RunInBoot([&] { core_->Events().SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT); });
}

void Board::RunInBoot(const std::function<void()>& body) {
  Activate();
  try {
    body();
  } catch (const BootEnded& ended) {
    EndWith(ended);
  }
}

BootResult Board::EndBoot() {
  if (!bootEnded_ && current_.end == BootEnd::Completed && !handedOver_) {
    handedOver_ = true;
    // As a core's ExitBootServices does: the before group first, while boot services still work fully, then the
    // exit-boot-services group.
    log_.Add("signal before-exit-boot-services");
    RunInBoot([&] { core_->Events().SignalGroup(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES); });
    log_.Add("signal exit-boot-services");
    RunInBoot([&] { core_->Events().SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES); });
    driveBay_.ExitBootServices();
  }
  switch (current_.end) {
    case BootEnd::Completed:
      if (current_.notStarted.empty()) {
        log_.Add("== boot ended: all images ran ==");
      } else {
        log_.Addf("== boot ended: all images that could start ran; %zu not started ==", current_.notStarted.size());
      }
      break;
    case BootEnd::Halted: log_.Addf("== boot ended: halt (%s) ==", current_.reason.c_str()); break;
    case BootEnd::Reset:
      log_.Addf("== boot ended: %s reset (%s) ==", current_.resetType == EfiResetWarm ? "warm" : "cold",
                StatusText(current_.resetStatus).c_str());
      break;
    case BootEnd::PowerOff: log_.Add("== boot ended: power off =="); break;
  }
  if (!nvramPath_.empty()) {
    std::string error;
    if (!variables_.SaveFile(nvramPath_, &error)) log_.Addf("NVRAM not saved: %s", error.c_str());
  }
  // A warm reset keeps the drives powered; only a cold one or a power off cycles them.
  if (current_.end == BootEnd::Reset && current_.resetType == EfiResetWarm) driveBay_.WarmReset();
  if (current_.end == BootEnd::Reset || current_.end == BootEnd::PowerOff) PowerOn();
  return current_;
}

void Board::ResetByOperatingSystem(EFI_RESET_TYPE type) {
  log_.Addf("== the operating system resets the board: %s ==", type == EfiResetWarm       ? "warm"
                                                               : type == EfiResetShutdown ? "power off"
                                                                                          : "cold");
  if (type == EfiResetWarm) driveBay_.WarmReset();
  PowerOn();
}

BootResult Board::Boot(const std::vector<std::string>& images) {
  BeginBoot();
  for (const std::string& image : images) {
    if (bootEnded_) break;
    const ImageResult ran = RunImage(image);
    if (profile_.promptTrigger.kind == PromptTriggerPoint::Kind::AfterImage &&
        profile_.promptTrigger.image == ran.name) {
      InstallPromptTrigger();
    }
  }
  return FinishBoot();
}

BootResult Board::BootVolume(const VolumeImage& volume, const std::string& name) {
  BeginBoot();
  std::vector<const VolumeImageFile*> pending;
  size_t drivers = 0;
  auto refuse = [&](const VolumeImageFile& file, std::string reason) {
    const std::string name = file.uiName.empty() ? GuidText(file.name) : file.uiName;
    log_.Addf("not started %s: %s", name.c_str(), reason.c_str());
    current_.notStarted.push_back({name, std::move(reason), {}});
  };
  for (const VolumeImageFile& file : volume.files) {
    if (file.type != EFI_FV_FILETYPE_DRIVER) continue;
    ++drivers;
    if (!file.problem.empty()) {
      refuse(file, file.problem);
    } else if (file.uiName.empty()) {
      refuse(file, "no name section: the board starts the host image of the file's name");
    } else if (!file.hasPe32) {
      refuse(file, "no PE32 image");
    } else if (!file.hasDependencies) {
      refuse(file, "no dependency expression");
    } else {
      pending.push_back(&file);
    }
  }
  if (name.empty()) {
    log_.Addf("dispatch a volume of %zu driver file(s)", drivers);
  } else {
    log_.Addf("dispatch the volume %s: %zu driver file(s)", name.c_str(), drivers);
  }
  auto installed = [this](const EFI_GUID& guid) { return core_->Handles().FindFirst(guid) != nullptr; };
  // Each round starts, in volume order, every driver whose expression holds now;
  // what they install may let others start in the next round.
  for (unsigned round = 1; !bootEnded_; ++round) {
    std::vector<const VolumeImageFile*> ready;
    for (const VolumeImageFile* file : pending) {
      const DependencyVerdict verdict = EvaluateDependencies(file->dependencies, installed);
      if (verdict.holds) ready.push_back(file);
    }
    if (ready.empty()) break;
    std::string names;
    for (const VolumeImageFile* file : ready) names += (names.empty() ? "" : ", ") + file->uiName;
    log_.Addf("dispatch round %u: %s", round, names.c_str());
    for (const VolumeImageFile* file : ready) {
      if (bootEnded_) break;
      std::erase(pending, file);
      const ImageResult ran = RunImage(file->uiName);
      if (profile_.promptTrigger.kind == PromptTriggerPoint::Kind::AfterImage &&
          profile_.promptTrigger.image == ran.name) {
        InstallPromptTrigger();
      }
    }
  }
  if (!bootEnded_) {
    for (const VolumeImageFile* file : pending) {
      const DependencyVerdict verdict = EvaluateDependencies(file->dependencies, installed);
      std::string reason;
      if (!verdict.error.empty()) {
        reason = "dependency expression: " + verdict.error;
      } else {
        for (const EFI_GUID& guid : verdict.absent) {
          if (!reason.empty()) reason += ", ";
          reason += GuidName(guid);
        }
        reason += reason.empty() ? "its dependency expression is false" : " not installed";
        reason += " (depends on ";
        reason += DescribeDependencies(file->dependencies, GuidName);
        reason += ")";
      }
      log_.Addf("not started %s: %s", file->uiName.c_str(), reason.c_str());
      current_.notStarted.push_back({file->uiName, reason, verdict.absent});
    }
  }
  return FinishBoot();
}

BootResult Board::FinishBoot() {
  // With the drivers dispatched, the boot manager connects the root bridge: the
  // PCI bus driver publishes the devices, and whoever waited for them does its
  // work now.
  if (!bootEnded_ && profile_.pciBus) PublishPciDevices();
  // Then the disk controllers are connected, the logo (and what the badging
  // protocols add to it) goes up, and the module that owns the prompt's trigger
  // runs.
  if (!bootEnded_) ConnectDisks();
  if (!bootEnded_) ShowBootLogo();
  if (profile_.promptTrigger.kind == PromptTriggerPoint::Kind::AfterDrivers) InstallPromptTrigger();
  // The boot manager's own start takes a little virtual time, in which a system
  // timer that the drivers set up is seen to tick.
  if (!bootEnded_ && cpuArch_.TimerPublished(*core_)) {
    const auto before = cpuArch_.Taken();
    RunInBoot([&] { AdvanceTime(kBootManagerStartNs); });
    log_.Addf("board clock ran %llu ms; interrupts taken: %s",
              static_cast<unsigned long long>(kBootManagerStartNs / 1'000'000),
              cpuArch_.DescribeTakenSince(before).c_str());
  }
  // With every driver dispatched, the boot manager signals ready-to-boot, and
  // again for each retry the profile asks for.
  for (unsigned i = 0; i < profile_.readyToBootSignals && !bootEnded_; ++i) SignalReadyToBoot();
  return EndBoot();
}

void Board::InstallPromptTrigger() {
  if (bootEnded_ || promptTrigger_.Installed()) return;
  const uint64_t before = nanoseconds_;
  // Said only when a module waits for it: in other boots its arrival changes nothing.
  if (PromptTrigger::Watched(*core_)) log_.Addf("prompt trigger installed at board time %.3f s", double(before) / 1e9);
  const RtcTime clockBefore = rtc_.Now();
  RunInBoot([&] { promptTrigger_.Install(*core_); });
  const RtcTime clock = rtc_.Now();
  const double held = double(nanoseconds_ - before) / 1e9;
  const double boardTime = double(nanoseconds_) / 1e9;
  if (!bootEnded_ && nanoseconds_ != before) {
    log_.Addf("boot goes on after the prompt held it %.3f s (board time %.3f s, clock %02u:%02u:%02u)", held, boardTime,
              clock.hour, clock.minute, clock.second);
  } else if (bootEnded_ && current_.end == BootEnd::PowerOff) {
    log_.Addf("board powered off at the prompt after %.3f s (board time %.3f s, clock %02u:%02u:%02u): %s", held,
              boardTime, clock.hour, clock.minute, clock.second, PromptEnd(clockBefore, clock).c_str());
  }
}

// What ended a prompt that powered the board off: a P (the board is off at the
// write that follows it), or the time limit in Setup, reached on the clock or,
// where the clock did not run that far, on the boot services' timer.
std::string Board::PromptEnd(const RtcTime& before, const RtcTime& after) {
  const auto& keys = conIn_.Taken();
  if (!keys.empty() && (keys.back().unicodeChar == u'P' || keys.back().unicodeChar == u'p')) return "the P key";
  auto seconds = [](const RtcTime& t) {
    return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  };
  // The limit is Setup's byte 415, in minutes.
  constexpr size_t kPromptLimit = 415;
  const auto setup = Setup();
  const int64_t limit = setup && setup->size() > kPromptLimit ? (*setup)[kPromptLimit] * 60 : 0;
  const int64_t ran = seconds(after) - seconds(before);
  if (ran >= limit) return "the time limit, on the clock";
  return "the time limit, on the timer (the clock ran " + std::to_string(ran) + " s of it)";
}

void Board::ShowBootLogo() {
  RunInBoot([&] { bootLogo_.Show(*core_); });
  for (size_t i = 0; i < bootLogo_.Pictures().size(); ++i) {
    const BadgingPicture& p = bootLogo_.Pictures()[i];
    log_.Addf("boot logo: badging picture %zu, format %u%s, %zu bytes, placement %u at (%llu, %llu)", i, p.format,
              p.format == 1 ? " (JPEG)" : "", p.bytes.size(), p.attribute, static_cast<unsigned long long>(p.x),
              static_cast<unsigned long long>(p.y));
  }
}

void Board::Halt(const std::string& reason) { throw BootEnded{BootEnd::Halted, EfiResetCold, EFI_SUCCESS, reason}; }

void Board::Reset(EFI_RESET_TYPE type, EFI_STATUS status) {
  if (type == EfiResetShutdown) throw BootEnded{BootEnd::PowerOff, type, status, "shutdown"};
  throw BootEnded{BootEnd::Reset, type, status, type == EfiResetWarm ? "warm reset" : "cold reset"};
}

void Board::AdvanceTime(uint64_t nanoseconds) {
  const uint64_t end = nanoseconds_ + nanoseconds;
  // Timers fire and the interval timer's output changes at their own instants, so
  // a notification or an interrupt handler sees the time it was due at.
  for (auto due = NextDue(); due && *due > nanoseconds_ && *due <= end; due = NextDue()) {
    nanoseconds_ = *due;
    pit_.RunUntil(nanoseconds_);
    core_->Events().TimeAdvanced(nanoseconds_);
  }
  nanoseconds_ = end;
  pit_.RunUntil(nanoseconds_);
  core_->Events().TimeAdvanced(nanoseconds_);
}

std::optional<uint64_t> Board::NextDue() const {
  std::optional<uint64_t> due = core_->Events().NextBoardDeadline();
  // A timer held back by the TPL is already past: it does not stop the PIT.
  if (due && *due <= nanoseconds_) due.reset();
  if (const auto change = pit_.NextOutput0Change(); change && (!due || *change < *due)) due = change;
  return due;
}

void Board::DeliverInterrupts() {
  if (core_) cpuArch_.DeliverPending(pic_, *core_);
}

EFI_TIME Board::WallClock() const {
  // What the real-time clock shows: whole seconds.
  const RtcTime now = rtc_.Now();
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
  const std::string shownName = name != nullptr ? FromUtf16(NameOf(name)) : "(null)";
  const std::string shownGuid = guid != nullptr ? GuidName(*guid) : "(null)";
  if (guid != nullptr && SameGuid(*guid, DRIVE_PASSWORD_VARIABLE_GUID)) {
    // A drive's password, however scrambled, is not for the log.
    log_.VariableWrite(shownName, shownGuid, attributes, nullptr, size, nullptr,
                       StatusText(status) + ", data not shown");
    return;
  }
  log_.VariableWrite(shownName, shownGuid, attributes, static_cast<const uint8_t*>(data), size, before,
                     StatusText(status));
}

void Board::LogProtocolInstall(EFI_HANDLE handle, const EFI_GUID& guid, EFI_STATUS status) {
  log_.Addf("  install %s on handle #%llu: %s", GuidName(guid).c_str(),
            static_cast<unsigned long long>(core_->Handles().IdOf(handle)), StatusText(status).c_str());
}

}  // namespace sim
