#include "Board.h"

#include <DriverSupportLib/FirmwareServices.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "Events.h"
#include "Guid.h"
#include "ImageLoader.h"
#include "StatusText.h"
#include "host/SimHostInterface.h"

namespace sim {

namespace {

Board* gActive = nullptr;

// The hardware the images reach through their primitives.
uint32_t HostPortIn(uint16_t port, unsigned width) { return Board::Active().Ports().In(port, width); }
void HostPortOut(uint16_t port, unsigned width, uint32_t value) { Board::Active().Ports().Out(port, width, value); }
uint64_t HostMmioRead(uint64_t address, unsigned width) { return Board::Active().Mmio().Read(address, width); }
void HostMmioWrite(uint64_t address, unsigned width, uint64_t value) {
  Board::Active().Mmio().Write(address, width, value);
}
uint64_t HostMsrRead(uint32_t msr) { return Board::Active().Processor().ReadMsr(msr); }
void HostCpuid(uint32_t leaf, uint32_t regs[4]) {
  const CpuidResult r = Board::Active().Processor().Cpuid(leaf, regs[2]);
  regs[0] = r.eax;
  regs[1] = r.ebx;
  regs[2] = r.ecx;
  regs[3] = r.edx;
}
void HostSetInterruptFlag(bool on) { Board::Active().Processor().SetInterruptFlag(on); }
bool HostInterruptFlag() { return Board::Active().Processor().InterruptFlag(); }
[[noreturn]] void HostDeadLoop() {
  Board& board = Board::Active();
  char reason[96] = "dead loop";
  if (!board.PostCodes().Codes().empty()) {
    std::snprintf(reason, sizeof reason, "dead loop after post code 0x%02X", board.PostCodes().Codes().back());
  } else if (!board.StatusCodes().Reports().empty()) {
    std::snprintf(reason, sizeof reason, "dead loop after status code 0x%08X",
                  board.StatusCodes().Reports().back().value);
  }
  board.Halt(reason);
}

constexpr SimHostInterface kHost = {HostPortIn,   HostPortOut, HostMmioRead,         HostMmioWrite,     HostMsrRead,
                                    HostCpuid,    HostSetInterruptFlag, HostInterruptFlag, HostDeadLoop};

// The loaded image protocol, as the firmware installs it on each image handle.
struct LoadedImageProtocol {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  void* FilePath;
  void* Reserved;
  UINT32 LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  void* Unload;
};
static_assert(sizeof(LoadedImageProtocol) == 96);

constexpr EFI_GUID kLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

std::map<std::string, std::string>& GuidNames() {
  static std::map<std::string, std::string> names = {
      {GuidText(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID), "StatusCodeRuntimeProtocol"},
      {GuidText(kLoadedImageProtocolGuid), "LoadedImageProtocol"},
      {GuidText(EFI_GUID{0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}}),
       "SetupVariableGuid"},
  };
  return names;
}

const EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr size_t kSetupBytes = 482;

std::string AttributeText(uint32_t attributes) {
  std::string out;
  if (attributes & EFI_VARIABLE_NON_VOLATILE) out += "NV+";
  if (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) out += "BS+";
  if (attributes & EFI_VARIABLE_RUNTIME_ACCESS) out += "RT+";
  if (out.empty()) return "none";
  out.pop_back();
  return out;
}

std::string HexBytes(const uint8_t* data, size_t size, size_t limit) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < size && i < limit; ++i) {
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
  p.setup.assign(kSetupBytes, 0);
  // Factory choices of the setup menu for the options this board's drivers use.
  for (size_t usbPort = 89; usbPort <= 102; ++usbPort) p.setup[usbPort] = 1;
  p.setup[108] = p.setup[109] = 1;
  p.setup[210] = 1;  // HPET table published
  p.setup[421] = 1;  // report an opened case
  return p;
}

std::vector<std::pair<std::string, std::string>> BoardProfile::Keys() {
  return {
      {"case-open", "0|1: the chassis-intrusion latch is set at power-on"},
      {"setup", "absent: the board has no Setup variable"},
      {"status-code-protocol", "0|1: the firmware provides the status code protocol"},
      {"cpu-brand", "TEXT: the processor brand string"},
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
  if (key == "status-code-protocol") return flag(statusCodeProtocol);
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
  ports_.Map(PostCodePort::kPort, PostCodePort::kPort, &postCodes_);
  ports_.Map(SuperIoHwm::kIndexPort, SuperIoHwm::kDataPort, &hwm_);
  if (profile_.caseOpen) hwm_.OpenCase();
  cpu_.SetBrandString(profile_.cpuBrand);
  if (!profile_.setup.empty()) {
    variables_.Put(u"Setup", kSetupGuid, kVariablePersistent, profile_.setup);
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

const SimHostInterface* Board::HostInterface() { return &kHost; }

void Board::PowerOn() {
  hwm_.Reset();
  cpu_.Reset();
}

bool Board::UseNvramFile(const std::string& path, std::string* error) {
  nvramPath_ = path;
  VariableStore loaded;
  if (!loaded.LoadFile(path, error)) return false;
  if (!loaded.All().empty()) variables_ = std::move(loaded);
  return true;
}

std::optional<std::vector<uint8_t>> Board::Setup() const {
  const Variable* v = variables_.Find(u"Setup", kSetupGuid);
  if (v == nullptr) return std::nullopt;
  return v->data;
}

void Board::SetSetupByte(size_t offset, uint8_t value) {
  std::vector<uint8_t> data = Setup().value_or(std::vector<uint8_t>(kSetupBytes, 0));
  if (offset >= data.size()) data.resize(offset + 1, 0);
  data[offset] = value;
  variables_.Put(u"Setup", kSetupGuid, kVariablePersistent, std::move(data));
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
  StartCore();
  variables_.DropVolatile();
  faults_.ResetCounts();
  statusCodes_.Clear();
  ports_.ClearTrace();
  mmio_.ClearTrace();
  current_ = BootResult{};
  bootEnded_ = false;
  ++bootCount_;
  log_.Addf("== boot %u of board '%s' ==", bootCount_, profile_.name.c_str());
  if (profile_.statusCodeProtocol) statusCodes_.Install(*core_);
}

ImageResult Board::RunImage(const std::string& image) {
  ImageResult result{ImageName(image)};
  if (bootEnded_) return result;
  std::string error;
  auto loaded = std::make_unique<LoadedImage>(ResolveImage(image), &kHost, &error);
  if (!loaded->Loaded()) {
    result.status = EFI_LOAD_ERROR;
    log_.Addf("load %s: %s", result.name.c_str(), error.c_str());
    current_.images.push_back(result);
    return result;
  }
  // Pool of this boot, like the firmware's own record.
  auto* protocol = static_cast<LoadedImageProtocol*>(core_->AllocatePool(EfiBootServicesData, sizeof(LoadedImageProtocol)));
  *protocol = LoadedImageProtocol{};
  protocol->Revision = 0x1000;
  protocol->SystemTable = core_->SystemTable();
  protocol->ImageCodeType = EfiBootServicesCode;
  protocol->ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  core_->Handles().Install(&handle, kLoadedImageProtocolGuid, protocol);
  loaded->SetHandle(handle);
  LoadedImage& running = *loaded;
  images_.push_back(std::move(loaded));

  log_.Addf("start %s (image handle #%llu)", result.name.c_str(),
            static_cast<unsigned long long>(core_->Handles().IdOf(handle)));
  result.started = true;
  try {
    result.status = running.Entry()(handle, core_->SystemTable());
    log_.Addf("exit %s: %s", result.name.c_str(), StatusText(result.status).c_str());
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
  switch (current_.end) {
    case BootEnd::Completed:
      log_.Add("== boot ended: all images ran ==");
      break;
    case BootEnd::Halted:
      log_.Addf("== boot ended: halt (%s) ==", current_.reason.c_str());
      break;
    case BootEnd::Reset:
      log_.Addf("== boot ended: %s reset (%s) ==", current_.resetType == EfiResetWarm ? "warm" : "cold",
                StatusText(current_.resetStatus).c_str());
      break;
    case BootEnd::PowerOff:
      log_.Add("== boot ended: power off ==");
      break;
  }
  if (!nvramPath_.empty()) {
    std::string error;
    if (!variables_.SaveFile(nvramPath_, &error)) log_.Addf("NVRAM not saved: %s", error.c_str());
  }
  if (current_.end == BootEnd::Reset || current_.end == BootEnd::PowerOff) PowerOn();
  return current_;
}

BootResult Board::Boot(const std::vector<std::string>& images) {
  BeginBoot();
  for (const std::string& image : images) {
    if (bootEnded_) break;
    RunImage(image);
  }
  // With every driver dispatched, the boot manager signals ready-to-boot.
  if (!bootEnded_) SignalReadyToBoot();
  return EndBoot();
}

void Board::Halt(const std::string& reason) { throw BootEnded{BootEnd::Halted, EfiResetCold, EFI_SUCCESS, reason}; }

void Board::Reset(EFI_RESET_TYPE type, EFI_STATUS status) {
  if (type == EfiResetShutdown) throw BootEnded{BootEnd::PowerOff, type, status, "shutdown"};
  throw BootEnded{BootEnd::Reset, type, status, type == EfiResetWarm ? "warm reset" : "cold reset"};
}

void Board::AdvanceTime(uint64_t nanoseconds) {
  const uint64_t end = nanoseconds_ + nanoseconds;
  // Timers fire at their own deadlines, so a notification sees the time it was due at.
  for (auto due = core_->Events().NextDeadline(); due && *due > nanoseconds_ && *due <= end;
       due = core_->Events().NextDeadline()) {
    nanoseconds_ = *due;
    core_->Events().TimeAdvanced(nanoseconds_);
  }
  nanoseconds_ = end;
  core_->Events().TimeAdvanced(nanoseconds_);
}

EFI_TIME Board::WallClock() const {
  // The board's clock starts at a fixed date so that runs repeat exactly.
  EFI_TIME t{};
  const uint64_t seconds = nanoseconds_ / 1000000000ull;
  t.Year = 2026;
  t.Month = 1;
  t.Day = 1 + uint8_t(seconds / 86400 % 28);
  t.Hour = uint8_t(seconds / 3600 % 24);
  t.Minute = uint8_t(seconds / 60 % 60);
  t.Second = uint8_t(seconds % 60);
  t.Nanosecond = uint32_t(nanoseconds_ % 1000000000ull);
  t.TimeZone = 0x07FF;  // unspecified
  return t;
}

void Board::LogVariableWrite(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                             const void* data, const std::vector<uint8_t>* before, EFI_STATUS status) {
  const std::string shownName = name != nullptr ? FromUtf16(NameOf(name)) : "(null)";
  const std::string shownGuid = guid != nullptr ? GuidName(*guid) : "(null)";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string shown;
  if (bytes != nullptr && before != nullptr && before->size() == size && size > 16) {
    // A rewrite of a large record: what changed is what a person wants to see.
    char change[48];
    for (size_t i = 0; i < size; ++i) {
      if ((*before)[i] != bytes[i]) {
        std::snprintf(change, sizeof change, "%s[%zu] %02X->%02X", shown.empty() ? ", changed " : " ", i,
                      (*before)[i], bytes[i]);
        shown += change;
      }
    }
    if (shown.empty()) shown = ", unchanged";
  } else if (bytes != nullptr && size != 0) {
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
  auto it = GuidNames().find(text);
  return it == GuidNames().end() ? text : it->second;
}

void Board::NameGuid(const EFI_GUID& guid, std::string name) { GuidNames()[GuidText(guid)] = std::move(name); }

}  // namespace sim
