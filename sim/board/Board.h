// A simulated board: the hardware models on their buses, the NVRAM variable
// store, and for each boot a fresh DXE core that loads and starts driver images.
//
//   sim::Board board;                        // powered on, default profile
//   auto result = board.Boot({"CaseOpenDxe"});
//   board.Log().Text();                      // what happened, for a person
//
// One board is active at a time: the services and the hardware primitives that
// the images call reach it through Board::Active(). What they have to report
// (log lines, traced accesses, the timeline) goes to its Recorder, which the
// buses and the core hold. The board's other jobs live beside this file:
// BoardProfile (what the board is made of), Wiring (devices on their buses and
// power domains), HostBindings (the images' hardware table), CpuCatalogue,
// BootLog and Recorder.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BoardProfile.h"
#include "BootLog.h"
#include "DriveBay.h"
#include "Recorder.h"
#include "core/DxeCore.h"
#include "core/Faults.h"
#include "core/VariableStore.h"
#include "hw/Cpu.h"
#include "hw/FchPm.h"
#include "hw/FchPmMmio.h"
#include "hw/Hpet.h"
#include "hw/IoApic.h"
#include "hw/MmioBus.h"
#include "hw/MmioByteRegister.h"
#include "hw/PciConfigPorts.h"
#include "hw/PciConfigSpace.h"
#include "hw/Pic8259.h"
#include "hw/Pit8254.h"
#include "hw/Pm1Control.h"
#include "hw/PortBus.h"
#include "hw/PostCodePort.h"
#include "hw/Q35Chipset.h"
#include "hw/ResetControl.h"
#include "hw/RtcCmos.h"
#include "hw/SuperIoHwm.h"
#include "Wiring.h"
#include "modules/AcpiTableStore.h"
#include "modules/BootLogo.h"
#include "modules/AcpiSupport.h"
#include "modules/BootScriptRecorder.h"
#include "modules/BootScriptReplayer.h"
#include "modules/ConsoleIn.h"
#include "modules/CpuArch.h"
#include "modules/EmbeddedImage.h"
#include "modules/FirmwareUsb.h"
#include "modules/FirmwareVolume.h"
#include "modules/InterruptRouting.h"
#include "modules/PciBus.h"
#include "modules/PciRootBridgeIo.h"
#include "modules/ProcessorTableSource.h"
#include "modules/PromptTrigger.h"
#include "modules/StatusCodeRecorder.h"

struct SimHostInterface;

namespace sim {

// What ended a boot.
enum class BootEnd { Completed, Halted, Reset, PowerOff };
const char* BootEndName(BootEnd end);

struct ImageResult {
  std::string name;
  bool started = false;
  EFI_STATUS status = EFI_NOT_STARTED;
};

// A driver file of a volume that the board's dispatcher never started.
struct NotStarted {
  std::string name;
  std::string reason;
  // The protocols its dependency expression asks for that were never installed.
  std::vector<EFI_GUID> absent;
};

struct BootResult {
  BootEnd end = BootEnd::Completed;
  std::vector<ImageResult> images;
  // A volume boot's driver files that never started, in volume order.
  std::vector<NotStarted> notStarted;
  EFI_RESET_TYPE resetType = EfiResetCold;
  EFI_STATUS resetStatus = EFI_SUCCESS;
  std::string reason;  // for a halt: the last post or status code

  // The result of the image of that name; an unknown name fails the lookup.
  const ImageResult& Image(const std::string& name) const;
};

// Thrown through the images to end a boot; never escapes Board.
struct BootEnded {
  BootEnd end;
  EFI_RESET_TYPE resetType;
  EFI_STATUS resetStatus;
  std::string reason;
};

class LoadedImage;
struct VolumeImage;

class Board {
 public:
  explicit Board(BoardProfile profile = BoardProfile::Default());
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  static Board& Active();
  void Activate();
  // The hardware table the loader binds to every image; it reaches the active board.
  static const SimHostInterface* HostInterface();

  const BoardProfile& Profile() const { return profile_; }

  // --- Hardware -------------------------------------------------------------
  PortBus& Ports() { return ports_; }
  const PortBus& Ports() const { return ports_; }
  MmioBus& Mmio() { return mmio_; }
  Cpu& Processor() { return cpu_; }
  SuperIoHwm& Hwm() { return hwm_; }
  PostCodePort& PostCodes() { return postCodes_; }
  ResetControl& ResetRegister() { return resetControl_; }
  MmioByteRegister& ApuMmioByte() { return apuMmioByte_; }
  PciConfigSpace& Pci() { return pci_; }
  FchPm& PmRegisters() { return fchPm_; }
  Pic8259& Pic() { return pic_; }
  Pit8254& Pit() { return pit_; }
  IoApic& SbIoApic() { return ioApic_; }
  Pm1Control& Pm1() { return pm1_; }
  RtcCmos& Rtc() { return rtc_; }
  Hpet& EventTimer() { return hpet_; }
  // The ATA drives, their controllers and the SMM pieces around them.
  DriveBay& Disks() { return driveBay_; }

  // --- Firmware -------------------------------------------------------------
  VariableStore& Variables() { return variables_; }
  BootLog& Log() { return log_; }
  const BootLog& Log() const { return log_; }
  // Where the core, the stand-ins and the buses report: the log, the trace and
  // the timeline, with the board time and the running image.
  Recorder& Record() { return recorder_; }
  const Recorder& Record() const { return recorder_; }
  Faults& InjectedFaults() { return faults_; }
  // The DXE core of the current (or last) boot.
  DxeCore& Core() { return *core_; }
  StatusCodeRecorder& StatusCodes() { return statusCodes_; }
  // Both S3 boot-script interfaces and the script of the current (or last) boot.
  BootScriptRecorder& BootScript() { return bootScript_; }
  PciRootBridgeIo& RootBridge() { return rootBridge_; }
  CpuArch& CpuArchitecture() { return cpuArch_; }
  InterruptRouting& Routing() { return routing_; }
  ConsoleIn& Console() { return conIn_; }
  FirmwareVolume& Volume() { return firmwareVolume_; }
  AcpiTableStore& AcpiTables() { return acpiTables_; }
  ProcessorTableSource& TableSource() { return tableSource_; }
  // What the boot-logo code got from the badging protocols this boot.
  const BootLogo& Logo() const { return bootLogo_; }
  // Installs the warning prompt's trigger now (once a boot), as the module that
  // owns it would; what waits for it runs inside, and may end the boot.
  void InstallPromptTrigger();
  // The boot-logo code asks the badging protocols for their pictures.
  void ShowBootLogo();
  AcpiSupport& Acpi() { return acpiSupport_; }
  FirmwareUsb& UsbModule() { return firmwareUsb_; }
  EmbeddedImage& EmbeddedImages() { return embeddedImages_; }
  PciBus& PciDevices() { return pciBus_; }

  // Directory the host-built driver images are loaded from, by name.
  void SetImageDirectory(std::string directory) { imageDirectory_ = std::move(directory); }
  // Non-volatile variables live in this file between boots (loaded now if it
  // exists, saved at the end of every boot).
  bool UseNvramFile(const std::string& path, std::string* error);

  // A volatile variable that another module set earlier in the next boot: the
  // store drops volatile variables when a boot starts, so it is put in after.
  void PresetVolatile(std::u16string name, const EFI_GUID& guid, uint32_t attributes, std::vector<uint8_t> data);

  // Setup helpers: the record as stored now, and a one-byte change to it.
  std::optional<std::vector<uint8_t>> Setup() const;
  void SetSetupByte(size_t offset, uint8_t value);

  // --- Booting --------------------------------------------------------------
  // A whole boot: a fresh DXE core, then each image loaded and started in order.
  // Names without a slash are looked up in the image directory.
  BootResult Boot(const std::vector<std::string>& images);
  // A boot of a firmware volume, as a DXE dispatcher runs one: each driver file
  // starts, as the host image of its name, once its dependency expression holds;
  // rounds repeat while a driver started. The files that never could are listed
  // in the result and the log, with the reason.
  BootResult BootVolume(const VolumeImage& volume, const std::string& name = "");

  // The same in steps, for tests that act between images.
  void BeginBoot();
  // Called at the end of every BeginBoot, once the core and the stand-ins are up
  // (a recording layer puts itself between the images and the core here).
  std::function<void()> onBootBegun;
  ImageResult RunImage(const std::string& image);
  // A boot that completed hands over to the operating system: before-exit-boot-services
  // and then exit-boot-services are signalled first (their notifications run; pool
  // stays readable for tests).
  BootResult EndBoot();
  // After a boot that handed over: the operating system resets the board (warm, cold or power off) before the next
  // BeginBoot. Without it, the next boot starts as after a power cycle.
  void ResetByOperatingSystem(EFI_RESET_TYPE type);
  // After the images: the boot manager's start, ready-to-boot, EndBoot (what
  // Boot() does once its images ran).
  BootResult FinishBoot();
  // The PCI bus driver publishes every PCI function, each with its PCI I/O
  // protocol, as when the boot manager connects the root bridge: Boot() calls it
  // after the images.
  void PublishPciDevices();
  // Then it connects the disk controllers: Boot() calls it after the PCI devices.
  // On a board with the PCI bus stand-in, a boot that has not published them yet
  // does so first: the disk bus drivers open their controllers' PCI I/O there.
  void ConnectDisks();
  void SignalReadyToBoot();
  // Runs code that may end the boot (a protocol call from a test, say).
  void RunInBoot(const std::function<void()>& body);

  // S3 suspend and resume: the devices lose power and come back in their reset
  // state, then the last boot's script is replayed on them.
  ReplayReport S3Resume();

  // Board events; each ends the boot in progress.
  [[noreturn]] void Halt(const std::string& reason);
  [[noreturn]] void Reset(EFI_RESET_TYPE type, EFI_STATUS status);

  // --- Services the DXE core asks of the board ---------------------------------
  bool Injected(const char* service, EFI_STATUS* status) { return faults_.Check(service, status); }
  uint64_t NextMonotonicCount() { return ++monotonicCount_; }
  uint64_t Nanoseconds() const { return nanoseconds_; }
  void AdvanceTime(uint64_t nanoseconds);
  // The processor takes what the 8259 pair presents, if it can now.
  void DeliverInterrupts();
  EFI_TIME WallClock() const;
  void LogVariableWrite(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size, const void* data,
                        const std::vector<uint8_t>* before, EFI_STATUS status);
  void LogProtocolInstall(EFI_HANDLE handle, const EFI_GUID& guid, EFI_STATUS status);

 private:
  // What ended a prompt that powered the board off, for the log.
  std::string PromptEnd(const RtcTime& before, const RtcTime& after);
  // Registers every device once on its buses, with its power domain.
  void WireDevices();
  // The southbridge's PCI functions, register windows and the firmware contents
  // around them, as the profile describes them.
  void InstallSouthbridgeDevices();
  // Devices lose power (board power-on, S3) or the platform resets (every boot).
  void PowerOn();
  void PlatformReset();
  void StartCore();
  void EndWith(const BootEnded& ended);
  // The next instant a timer or the interval timer's output is due, if any.
  std::optional<uint64_t> NextDue() const;
  std::string ResolveImage(const std::string& image) const;

  BoardProfile profile_;
  PortBus ports_;
  MmioBus mmio_;
  Cpu cpu_;
  SuperIoHwm hwm_;
  PostCodePort postCodes_;
  ResetControl resetControl_;
  MmioByteRegister apuMmioByte_;
  PciConfigSpace pci_;
  PciConfigPorts pciPorts_{pci_};
  FchPm fchPm_;
  Pic8259 pic_;
  Pit8254 pit_;
  IoApic ioApic_;
  Pm1Control pm1_;
  RtcCmos rtc_;
  // The clock with its bus time: every access moves the board's clock.
  TimedPortDevice rtcPorts_{rtc_, [this](uint64_t ns) { AdvanceTime(ns); }};
  // The PM registers' memory-mapped window: no state of its own.
  FchPmMmio fchPmMmio_{fchPm_};
  Hpet hpet_;
  DriveBay driveBay_{profile_.disks, ports_};
  ZeroPorts zeroPorts_;
  std::vector<WiredDevice> devices_;

  VariableStore variables_;
  struct PresetVariable {
    std::u16string name;
    EFI_GUID guid;
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  std::vector<PresetVariable> volatilePresets_;
  BootLog log_;
  Faults faults_;
  StatusCodeRecorder statusCodes_;
  BootScriptRecorder bootScript_;
  PciRootBridgeIo rootBridge_;
  CpuArch cpuArch_{cpu_};
  InterruptRouting routing_;
  ConsoleIn conIn_;
  FirmwareVolume firmwareVolume_;
  AcpiTableStore acpiTables_;
  ProcessorTableSource tableSource_;
  PromptTrigger promptTrigger_;
  BootLogo bootLogo_;
  AcpiSupport acpiSupport_;
  FirmwareUsb firmwareUsb_;
  EmbeddedImage embeddedImages_;
  PciBus pciBus_;
  std::unique_ptr<DxeCore> core_;
  std::vector<std::unique_ptr<LoadedImage>> images_;
  BootResult current_;
  bool bootEnded_ = false;
  bool handedOver_ = false;  // exit-boot-services signalled in this boot
  unsigned bootCount_ = 0;

  std::string imageDirectory_;
  std::string nvramPath_;
  uint64_t nanoseconds_ = 0;
  uint64_t monotonicCount_ = 0;
  // After the log and the clock it reads.
  Recorder recorder_{log_, nanoseconds_};
};

}  // namespace sim
