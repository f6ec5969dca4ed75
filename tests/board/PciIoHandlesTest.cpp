// The PCI functions as a board user finds them through the boot services once the disk controllers are connected:
// one PCI I/O per function, the AHCI and IDE bus drivers holding their controller's PCI I/O BY_DRIVER (on the PCI bus
// driver's handle where it published the function, on a handle of the bus driver's own where nothing did), the drives
// as children below the controller, and the PCI I/O the drive password driver is given telling the controller's place
// and reading its configuration space.
#include <gtest/gtest.h>

#include <Protocol/PciIo.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

constexpr EFI_GUID kDevicePathGuid = {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kMarker = {0x5A1E0501, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kByChildController = 0x08, kByDriver = 0x10;

using Location = std::tuple<UINTN, UINTN, UINTN>;  // bus, device, function

struct Scenario {
  const char* what;
  const char* profile;  // "default" or a named one
  std::vector<std::pair<std::string, std::string>> values;
  bool wholeBoot;  // Boot() (PCI bus first, then the disks) or the prompt's boot (the driver, then the disks)
  Location ahci;
  Location ide;
  bool ahciOnPciBusHandle;
  bool ideOnPciBusHandle;
  uint16_t ahciDeviceId;  // config register 0x02 of the AHCI controller's function
};

const Scenario kScenarios[] = {
    {"default board, whole boot", "default", {}, true, {0, 17, 0}, {0, 20, 1}, true, false, 0x7802},
    {"default board, boot up to the prompt", "default", {}, false, {0, 17, 0}, {0, 20, 1}, true, false, 0x7802},
    {"default board without a PCI bus driver",
     "default",
     {{"pci-bus", "0"}},
     true,
     {0, 17, 0},
     {0, 20, 1},
     false,
     false,
     0x7802},
    {"controllers moved",
     "default",
     {{"ahci-pci", "0:20.1"}, {"ide-pci", "0:17.0"}},
     true,
     {0, 20, 1},
     {0, 17, 0},
     false,
     true,
     0xFFFF},
    {"q35 with drives at the AHCI function",
     "ovmf-q35-smm",
     {{"drives", "ahci0,ide1.0"}, {"ahci-pci", "0:31.2"}},
     true,
     {0, 31, 2},
     {0, 20, 1},
     true,
     false,
     0x2922},
    {"q35 with drives where no function is",
     "ovmf-q35-smm",
     {{"drives", "ahci0,ide1.0"}},
     false,
     {0, 17, 0},
     {0, 20, 1},
     false,
     false,
     0xFFFF},
};

sim::BoardProfile ProfileOf(const Scenario& s) {
  sim::BoardProfile profile;
  std::string error;
  EXPECT_TRUE(sim::BoardProfile::Named(s.profile, &profile, &error)) << error;
  for (const auto& [key, value] : s.values) EXPECT_TRUE(profile.Set(key, value, &error)) << key << ": " << error;
  return profile;
}

struct PciBoard : boardtest::BoardHarness {
  explicit PciBoard(const Scenario& s) : BoardHarness(ProfileOf(s)) {
    if (s.wholeBoot) {
      result = Boot({"DrivePasswordDxe"});
    } else {
      board.BeginBoot();
      board.RunImage("DrivePasswordDxe");
      board.ConnectDisks();
    }
    bs = board.Core().BootServices();
  }
  ~PciBoard() {
    if (result.images.empty()) board.EndBoot();  // the prompt's boot is still open
  }

  // Every handle with PCI I/O, by the location its PCI I/O tells.
  std::map<Location, std::vector<EFI_HANDLE>> PciIoByLocation() {
    std::map<Location, std::vector<EFI_HANDLE>> out;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &facts::kPciIoGuid, nullptr, &count, &handles), EFI_SUCCESS);
    for (UINTN i = 0; i < count; ++i) {
      void* interface = nullptr;
      EXPECT_EQ(bs->HandleProtocol(handles[i], &facts::kPciIoGuid, &interface), EFI_SUCCESS);
      out[LocationOf(static_cast<EFI_PCI_IO_PROTOCOL*>(interface))].push_back(handles[i]);
    }
    if (handles != nullptr) bs->FreePool(handles);
    return out;
  }
  static Location LocationOf(EFI_PCI_IO_PROTOCOL* pciIo) {
    UINTN segment = 99, bus = 99, device = 99, function = 99;
    EXPECT_NE(pciIo->GetLocation, nullptr);
    if (pciIo->GetLocation == nullptr) return {99, 99, 99};
    EXPECT_EQ(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function), EFI_SUCCESS);
    EXPECT_EQ(segment, 0u);
    return {bus, device, function};
  }
  void* Interface(EFI_HANDLE handle, const EFI_GUID& guid) {
    void* interface = nullptr;
    EXPECT_EQ(bs->HandleProtocol(handle, &guid, &interface), EFI_SUCCESS);
    return interface;
  }
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_HANDLE handle) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    EXPECT_EQ(bs->OpenProtocolInformation(handle, &facts::kPciIoGuid, &entries, &count), EFI_SUCCESS);
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> out(entries, entries + count);
    if (entries != nullptr) bs->FreePool(entries);
    return out;
  }

  sim::BootResult result;
  EFI_BOOT_SERVICES* bs = nullptr;
};

// A device path's bytes up to and with its end node (at most max).
std::vector<uint8_t> PathBytes(const void* path, size_t max) {
  std::vector<uint8_t> out;
  const auto* node = static_cast<const uint8_t*>(path);
  for (;;) {
    const size_t length = size_t(node[2] | node[3] << 8);
    if (length < 4 || out.size() + length > max) return out;
    out.insert(out.end(), node, node + length);
    if (node[0] == 0x7F) return out;
    node += length;
  }
}

TEST(PciIoHandles, EachFunctionHasOnePciIoAndTheDiskBusesHoldTheirsByDriver) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    PciBoard t(s);
    ASSERT_NE(t.board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid), nullptr) << "the driver started";
    const auto byLocation = t.PciIoByLocation();
    for (const auto& [at, handles] : byLocation) {
      EXPECT_EQ(handles.size(), 1u) << "PCI I/O instances at " << std::get<0>(at) << ":" << std::get<1>(at) << "."
                                    << std::get<2>(at);
    }

    struct Controller {
      const char* name;
      sim::DiskBus& bus;
      Location at;
      bool onPciBusHandle;
      uint8_t driveNode;  // messaging subtype: SATA, ATAPI
    };
    for (const Controller& c : {Controller{"ahci", t.board.Disks().Ahci(), s.ahci, s.ahciOnPciBusHandle, 0x12},
                                Controller{"ide", t.board.Disks().Ide(), s.ide, s.ideOnPciBusHandle, 0x01}}) {
      SCOPED_TRACE(c.name);
      const auto found = byLocation.find(c.at);
      ASSERT_NE(found, byLocation.end()) << "the controller's function has a PCI I/O";
      const EFI_HANDLE handle = found->second.front();
      EXPECT_EQ(c.bus.ControllerHandle(), handle);
      bool publishedByPciBus = false;
      for (const auto& d : t.board.PciDevices().Devices()) publishedByPciBus |= d->handle == handle;
      EXPECT_EQ(publishedByPciBus, c.onPciBusHandle);

      // The bus driver holds it BY_DRIVER, and each drive as its child.
      const auto opens = t.Opens(handle);
      ASSERT_EQ(opens.size(), 1 + c.bus.Drives().size());
      EXPECT_EQ(opens[0].AgentHandle, c.bus.DriverHandle());
      EXPECT_NE(opens[0].AgentHandle, nullptr);
      EXPECT_EQ(opens[0].ControllerHandle, handle);
      EXPECT_EQ(opens[0].Attributes, kByDriver);
      for (size_t i = 0; i < c.bus.Drives().size(); ++i) {
        EXPECT_EQ(opens[1 + i].AgentHandle, c.bus.DriverHandle());
        EXPECT_EQ(opens[1 + i].ControllerHandle, c.bus.DriveHandle(i));
        EXPECT_EQ(opens[1 + i].Attributes, kByChildController);
      }
      // Nobody else can take the controller now.
      void* taken = nullptr;
      EFI_HANDLE other = nullptr;
      ASSERT_EQ(t.bs->InstallProtocolInterface(&other, &kMarker, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
      EXPECT_EQ(t.bs->OpenProtocol(handle, &facts::kPciIoGuid, &taken, other, handle, kByDriver), EFI_ACCESS_DENIED);

      // The controller's path is its PCI node; each drive's continues it.
      const uint8_t controllerPath[] = {0x01, 0x01, 6, 0, uint8_t(std::get<2>(c.at)), uint8_t(std::get<1>(c.at)),
                                        0x7F, 0xFF, 4, 0};
      const auto path = PathBytes(t.Interface(handle, kDevicePathGuid), 64);
      EXPECT_EQ(path, std::vector<uint8_t>(std::begin(controllerPath), std::end(controllerPath)));
      for (size_t i = 0; i < c.bus.Drives().size(); ++i) {
        const auto drivePath = PathBytes(t.Interface(c.bus.DriveHandle(i), kDevicePathGuid), 64);
        ASSERT_GE(drivePath.size(), 6u + 4u + 4u);
        EXPECT_EQ(std::vector<uint8_t>(drivePath.begin(), drivePath.begin() + 6),
                  std::vector<uint8_t>(controllerPath, controllerPath + 6));
        EXPECT_EQ(drivePath[6], 0x03) << "a messaging node for the drive";
        EXPECT_EQ(drivePath[7], c.driveNode);
      }
    }

    // The PCI I/O the drive password driver is handed in the AHCI controller record is the one on the handle; it tells
    // the controller's place and reads the same function as the configuration ports do.
    sim::AhciBus& ahci = t.board.Disks().Ahci();
    EFI_PCI_IO_PROTOCOL* given = ahci.ControllerRecord().PciIo;
    EXPECT_EQ(given, t.Interface(ahci.ControllerHandle(), facts::kPciIoGuid));
    EXPECT_EQ(PciBoard::LocationOf(given), s.ahci);
    uint16_t vendor = 0, device = 0;
    ASSERT_EQ(given->Pci.Read(given, EfiPciIoWidthUint16, 0x00, 1, &vendor), EFI_SUCCESS);
    ASSERT_EQ(given->Pci.Read(given, EfiPciIoWidthUint16, 0x02, 1, &device), EFI_SUCCESS);
    EXPECT_EQ(device, s.ahciDeviceId);
    EXPECT_EQ(vendor, s.ahciDeviceId == 0xFFFF ? 0xFFFF : s.ahciDeviceId == 0x2922 ? 0x8086 : 0x1022);
    auto* ide = static_cast<IDE_DEVICE_RECORD*>(t.board.Disks().Ide().DeviceRecord(0));
    ASSERT_NE(ide, nullptr);
    EXPECT_EQ(ide->PciIo, t.Interface(t.board.Disks().Ide().ControllerHandle(), facts::kPciIoGuid));
    EXPECT_EQ(ide->ControllerHandle, t.board.Disks().Ide().ControllerHandle());
    EXPECT_EQ(PciBoard::LocationOf(ide->PciIo), s.ide);
  }
}

}  // namespace
