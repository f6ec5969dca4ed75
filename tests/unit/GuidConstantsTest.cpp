// Every GUID the platform headers define, byte for byte against the board's own
// documents (the literals in BoardFacts.h). The drivers and the simulator's
// stand-ins share each constant, so a wrong byte in one would change both sides
// of every board test and pass them all; here it cannot. A constant added to
// include/ without a line in the table fails the test too.
#include <gtest/gtest.h>

#include <Guid/BoardVariable.h>
#include <Guid/CapsuleFlagVariable.h>
#include <Guid/DrivePasswordVariable.h>
#include <Guid/DxeServicesTable.h>
#include <Guid/EventGroup.h>
#include <Guid/HobList.h>
#include <Guid/HwmWarningPicture.h>
#include <Guid/IoApicIdHob.h>
#include <Guid/IsaIrqMaskVariable.h>
#include <Guid/MemRestoreSerialHob.h>
#include <Guid/SetupVariable.h>
#include <Guid/SpdBypassHob.h>
#include <Guid/TcgSyncFlag.h>
#include <Guid/TpmDisallowFlag.h>
#include <Guid/TuningStateHob.h>
#include <Guid/XhciSubsystemIdHob.h>
#include <Guid/ZebAgesaSetup.h>
#include <Protocol/AcpiSupport.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/BlockIo.h>
#include <Protocol/BootScriptSave.h>
#include <Protocol/CpuArch.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriveSecurity.h>
#include <Protocol/DriveSecurityHook.h>
#include <Protocol/EmbeddedImage.h>
#include <Protocol/FirmwareUsb.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/FtpTransfer.h>
#include <Protocol/HwmPromptTrigger.h>
#include <Protocol/InterruptRoutingData.h>
#include <Protocol/Legacy8259.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/OemBadging.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/ProcessorTableSource.h>
#include <Protocol/RealTimeClockArch.h>
#include <Protocol/S3SaveState.h>
#include <Protocol/SbPolicy.h>
#include <Protocol/SbPortNumber.h>
#include <Protocol/SbRevisionMarkers.h>
#include <Protocol/SmmControl2.h>
#include <Protocol/SocketTransport.h>
#include <Protocol/StatusCode.h>
#include <Protocol/TcgSetupPolicy.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp4ServiceBinding.h>
#include <Protocol/Timer.h>
#include <Protocol/VariableArch.h>
#include <Protocol/VariableWriteArch.h>
#include <Protocol/WatchdogTimer.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Guid.h"
#include "support/BoardFacts.h"

namespace {

// One row of the table: a header's constant next to the value the board's documents give for it.
// The first two tests read the GUIDs from these rows, and the third reads just the names, to
// compare the table with what the headers define. The reference member makes a row copyable but
// not assignable, which is enough for a vector that is built once and then only read.
struct Pin {
  const char* name;  // the constant's name in include/
  // Bound to the header's own object, so the comparison reads what the drivers use. Copying a row
  // out of the initializer list keeps this binding, so the constant has to be a named object with
  // static lifetime; a temporary would be gone once the list is.
  const EFI_GUID& code;
  // Held by value, because one row's fact is parsed from text while the table is being built, and
  // the copy does not depend on how long the parser's result lives.
  EFI_GUID fact;
};

// The # operator takes the argument as it is spelled, without expanding it, so the name matches
// the identifier the header scan captures. Writing the name once keeps the label and the value it
// labels from drifting apart.
#define PIN(constant, fact) \
  Pin { #constant, constant, fact }

const std::vector<Pin>& Pins() {
  // Built on the first call, inside a running test and not during static initialisation, and then
  // shared by the tests. A new constant needs its row here and its literal in BoardFacts.h.
  static const std::vector<Pin> pins = {
      // Variables, HOBs, configuration tables and event groups.
      PIN(kSetupVariableGuid, facts::kSetupGuid),
      PIN(kBoardVariableGuid, facts::kBoardVariableGuid),
      PIN(kCapsuleFlagVariableGuid, facts::kCapsuleFlagGuid),
      PIN(kIsaIrqMaskVariableGuid, facts::kIsaIrqMaskGuid),
      PIN(DRIVE_PASSWORD_VARIABLE_GUID, facts::kDrivePasswordVariableGuid),
      PIN(kTpmDisallowFlagGuid, facts::kTpmDisallowFlagGuid),
      PIN(kTcgSyncFlagGuid, facts::kTcgSyncFlagGuid),
      PIN(kZebAgesaSetupGuid, facts::kZebAgesaSetupGuid),
      PIN(HOB_LIST_GUID, facts::kHobListGuid),
      PIN(DXE_SERVICES_TABLE_GUID, facts::kDxeServicesTableGuid),
      PIN(kTuningStateHobGuid, facts::kTuningStateHobGuid),
      PIN(kIoApicIdHobGuid, facts::kIoApicIdHobGuid),
      PIN(XHCI_SUBSYSTEM_ID_HOB_GUID, facts::kXhciSubsystemHobGuid),
      PIN(kSpdBypassHobGuid, facts::kSpdBypassHobGuid),
      PIN(kMemRestoreSerialHobGuid, facts::kMemRestoreSerialHobGuid),
      PIN(kHwmWarningPictureFileGuid, *sim::ParseGuid(facts::kHwmWarningPictureFile)),
      PIN(EFI_EVENT_GROUP_READY_TO_BOOT, facts::kReadyToBootGroupGuid),
      PIN(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, facts::kExitBootServicesGroupGuid),
      PIN(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, facts::kBeforeExitBootServicesGroupGuid),
      PIN(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, facts::kVirtualAddressChangeGroupGuid),
      // Protocols the drivers install.
      PIN(SB_POLICY_PROTOCOL_GUID, facts::kSbPolicyProtocolGuid),
      PIN(SB_VARIANT_GATING_PROTOCOL_GUID, facts::kGatingProtocolGuid),
      PIN(SB_VARIANT1_MARKER_PROTOCOL_GUID, facts::kVariant1MarkerGuid),
      PIN(SB_VARIANT2_MARKER_PROTOCOL_GUID, facts::kVariant2MarkerGuid),
      PIN(EFI_LEGACY_8259_PROTOCOL_GUID, facts::kLegacy8259Guid),
      PIN(EFI_TIMER_ARCH_PROTOCOL_GUID, facts::kTimerArchGuid),
      PIN(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, facts::kWatchdogArchGuid),
      PIN(SB_PORT_NUMBER_PROTOCOL_GUID, facts::kPortNumberGuid),
      PIN(FTP_TRANSFER_PROTOCOL_GUID, facts::kFtpTransferGuid),
      PIN(TCG_SETUP_POLICY_PROTOCOL_GUID, facts::kTcgSetupPolicyGuid),
      PIN(EFI_OEM_BADGING_PROTOCOL_GUID, facts::kOemBadgingGuid),
      PIN(DRIVE_SECURITY_HOOK_PROTOCOL_GUID, facts::kDriveSecurityHookGuid),
      PIN(DRIVE_SECURITY_PROTOCOL_GUID, facts::kDriveSecurityGuid),
      // Protocols the drivers locate or watch for, which the board's stand-ins install.
      PIN(EFI_ACPI_SUPPORT_PROTOCOL_GUID, facts::kAcpiSupportGuid),
      PIN(EFI_ACPI_TABLE_PROTOCOL_GUID, facts::kAcpiTableProtocolGuid),
      PIN(FIRMWARE_USB_PROTOCOL_GUID, facts::kUsbProtocolGuid),
      PIN(EMBEDDED_IMAGE_PROTOCOL_GUID, facts::kEmbeddedImageGuid),
      PIN(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, facts::kFirmwareVolume2Guid),
      PIN(HWM_PROMPT_TRIGGER_PROTOCOL_GUID, facts::kHwmPromptTriggerGuid),
      PIN(PROCESSOR_TABLE_SOURCE_PROTOCOL_GUID, facts::kProcessorTableSourceGuid),
      PIN(kInterruptRoutingDataProtocolGuid, facts::kInterruptRoutingDataGuid),
      PIN(SOCKET_TRANSPORT_PROTOCOL_GUID, facts::kSocketTransportGuid),
      PIN(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, facts::kStatusCodeRuntimeGuid),
      PIN(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, facts::kFrameworkBootScriptSaveGuid),
      PIN(EFI_S3_SAVE_STATE_PROTOCOL_GUID, facts::kS3SaveStateGuid),
      PIN(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, facts::kPciRootBridgeIoGuid),
      PIN(EFI_PCI_IO_PROTOCOL_GUID, facts::kPciIoGuid),
      PIN(EFI_CPU_ARCH_PROTOCOL_GUID, facts::kCpuArchGuid),
      PIN(EFI_SMM_CONTROL2_PROTOCOL_GUID, facts::kSmmControl2Guid),
      PIN(EFI_BLOCK_IO_PROTOCOL_GUID, facts::kBlockIoGuid),
      PIN(EFI_DEVICE_PATH_PROTOCOL_GUID, facts::kDevicePathGuid),
      PIN(EFI_LOADED_IMAGE_PROTOCOL_GUID, facts::kLoadedImageGuid),
      PIN(EFI_TCP4_PROTOCOL_GUID, facts::kTcp4Guid),
      PIN(EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, facts::kTcp4ServiceBindingGuid),
      PIN(EFI_VARIABLE_ARCH_PROTOCOL_GUID, facts::kVariableArchGuid),
      PIN(EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, facts::kVariableWriteArchGuid),
      PIN(EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, facts::kRealTimeClockArchGuid),
  };
  return pins;
}

TEST(GuidConstants, EveryPlatformGuidMatchesTheBoardsDocuments) {
  // EXPECT and not ASSERT, so one run reports each wrong constant with both values.
  for (const Pin& pin : Pins()) {
    EXPECT_TRUE(sim::SameGuid(pin.code, pin.fact))
        << pin.name << " is " << sim::GuidText(pin.code) << ", the board's documents say " << sim::GuidText(pin.fact);
  }
}

// No two constants share a value: a copied line left unedited shows here even
// where both names have the same fact by mistake.
TEST(GuidConstants, NoTwoConstantsAreTheSame) {
  const std::vector<Pin>& pins = Pins();
  for (size_t i = 0; i < pins.size(); ++i) {
    // Starting at i + 1 visits each pair once and never compares a row with itself: three rows
    // give (0,1), (0,2) and (1,2). A constant entered twice also fails here, while the name set in
    // the next test would merge the two.
    for (size_t j = i + 1; j < pins.size(); ++j) {
      EXPECT_FALSE(sim::SameGuid(pins[i].code, pins[j].code)) << pins[i].name << " and " << pins[j].name;
    }
  }
}

// The table above covers every GUID constant the headers under include/ define.
TEST(GuidConstants, TheTableCoversEveryConstantOfTheHeaders) {
  // Group 1 is the name: "constexpr EFI_GUID kSetupVariableGuid =" yields kSetupVariableGuid. The
  // \s parts also match line breaks, so a wrapped definition is found. A definition written in
  // another form, such as braces without the equals sign, does not match.
  const std::regex definition(R"(constexpr\s+EFI_GUID\s+(\w+)\s*=)");
  std::set<std::string> defined;
  size_t headers = 0;
  // Descends into subdirectories such as Guid and Protocol. If the directory does not exist the
  // constructor throws, which GoogleTest reports as a failure.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(PLATFORM_INCLUDE_DIR)) {
    if (entry.path().extension() != ".h") continue;
    ++headers;
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    // The regex iterators point into this string, so it has to be a named object that outlives the
    // loop; iterating over a temporary would leave them dangling.
    const std::string source = text.str();
    // A default-constructed iterator marks the end of the matches. The loop takes each definition
    // in a header, not just the first.
    for (std::sregex_iterator it(source.begin(), source.end(), definition), end; it != end; ++it) {
      defined.insert((*it)[1]);
    }
  }
  // With no header read, the first check below would pass over an empty set and the second would
  // fail for every row; stopping here names the real cause.
  ASSERT_GT(headers, 0u) << "no headers under " << PLATFORM_INCLUDE_DIR;
  std::set<std::string> pinned;
  for (const Pin& pin : Pins()) pinned.insert(pin.name);
  // From headers to table: a constant without a row would escape both tests above.
  for (const std::string& name : defined) EXPECT_TRUE(pinned.count(name)) << name << " has no line in the table";
  // From table to headers: catches a row whose constant is defined outside include/, or in a form
  // the pattern does not match, which would otherwise weaken the check above unnoticed.
  for (const std::string& name : pinned) EXPECT_TRUE(defined.count(name)) << name << " is not defined in include/";
}

}  // namespace
