// Which device answers where on this board, and which power domain it is in.
#include "Board.h"
#include "hw/SmbusController.h"

namespace sim {

namespace {

// A register byte of the processor that the tuning driver adjusts every boot.
constexpr uint64_t kApuMmioByteAddress = 0xE00C5188;

}  // namespace

void Board::WireDevices() {
  DeviceWiring wiring(ports_, mmio_);
  wiring.OnPorts("POST code port", postCodes_, {{PostCodePort::kPort, PostCodePort::kPort}}, PowerDomain::Standby);
  if (profile_.superIoHwm) {
    wiring.OnPorts("hardware monitor", hwm_, {{SuperIoHwm::kIndexPort, SuperIoHwm::kDataPort}}, PowerDomain::Main);
  }
  wiring.OnPorts("PCI configuration ports", pciPorts_, {{PciConfigPorts::kAddressPort, PciConfigPorts::kLastPort}},
                 PowerDomain::Main);
  if (profile_.chipset == Chipset::Fch) {
    wiring.OnPorts("FCH PM registers", fchPm_, {{FchPm::kIndexPort, FchPm::kDataPort}}, PowerDomain::Main);
  } else {
    wiring.OnPorts("q35 ports 0xCD6-0xCD7", zeroPorts_, {{ZeroPorts::kFirst, ZeroPorts::kLast}}, PowerDomain::Main);
  }
  wiring.OnPorts("8259 pair", pic_,
                 {{Pic8259::kMasterCommand, Pic8259::kMasterData},
                  {Pic8259::kSlaveCommand, Pic8259::kSlaveData},
                  {Pic8259::kEdgeLevelMaster, Pic8259::kEdgeLevelSlave}},
                 PowerDomain::MainResetEachBoot);
  wiring.OnPorts("8254 interval timer", pit_,
                 {{Pit8254::kCounter0, Pit8254::kControl}, {Pit8254::kNmiStatusControl, Pit8254::kNmiStatusControl}},
                 PowerDomain::MainResetEachBoot);
  wiring.OnPorts("PM1 control", pm1_, {{Pm1Control::kPort, Pm1Control::kLastPort}}, PowerDomain::Standby);
  // Both CMOS banks, 0x70/0x71 and 0x72/0x73; the clock runs on its battery.
  wiring.OnPorts("real-time clock and CMOS", rtcPorts_, {{RtcCmos::kIndexPort, RtcCmos::kUpperDataPort}},
                 PowerDomain::Standby);
  // A byte at 0xCF9 is the reset register, inside the PCI configuration ports:
  // wired after them, so that it wins.
  wiring.OnPorts("reset control", resetControl_, {{ResetControl::kPort, ResetControl::kPort}}, PowerDomain::Main);
  wiring.OnMmio("I/O APIC", ioApic_, IoApic::kBase, IoApic::kSize, PowerDomain::Main);
  // The same PM registers as the index/data pair, through the chipset's ACPI
  // window; the registers' reset is the pair's.
  wiring.OnMmio("FCH PM registers (memory window)", fchPmMmio_, FchPmMmio::kBase, FchPmMmio::kSize, PowerDomain::Main);
  wiring.OnMmio("APU register byte", apuMmioByte_, kApuMmioByteAddress, 1, PowerDomain::Main);
  wiring.OnMmio("HPET", hpet_, Hpet::kBase, Hpet::kSize, PowerDomain::Main);
  wiring.OffBus(
      "processor", [this] { cpu_.Reset(); }, PowerDomain::Main);
  wiring.OffBus(
      "PCI configuration space", [this] { pci_.Reset(); }, PowerDomain::Main);
  wiring.OnPorts("SMI command ports", driveBay_.SmiPorts(), {{SmiCommandPort::kCommandPort, SmiCommandPort::kDataPort}},
                 PowerDomain::Main);
  // The drives go through the reset that starts every boot: they come up locked when they have a password. A warm
  // reset keeps their power (DriveBay::WarmReset).
  wiring.OffBus(
      "ATA drives", [this] { driveBay_.BootReset(); }, PowerDomain::MainResetEachBoot);
  devices_ = wiring.Take();
}

void Board::PowerOn() { ResetAfterPowerLoss(devices_); }

void Board::PlatformReset() { ResetForPlatformReset(devices_); }

}  // namespace sim
