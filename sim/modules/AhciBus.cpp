/*
 * Builds the records through which drivers reach the simulated AHCI drives and turns calls on them
 * into AtaCommand runs. BuildRecords fills one controller record and one slot per attached drive.
 * A driver then calls DataOut, PioDataIn or NonData with a device record, Of gets back to its
 * slot, and the slot's bus and index tell Run which drive to address.
 */
#include "AhciBus.h"

#include <Protocol/DevicePath.h>

#include <cstring>

#include "core/DxeCore.h"

namespace sim {

// record has to stay first: Of turns a record pointer back into its slot by a plain cast.
struct AhciBus::DeviceSlot {
  AHCI_DEVICE_RECORD record;
  AhciBus* bus;
  size_t index;
};

namespace {

AhciBus::DeviceSlot& Of(AHCI_DEVICE_RECORD* record) { return *reinterpret_cast<AhciBus::DeviceSlot*>(record); }

AtaCommand FromBlock(const ATA_COMMAND_BLOCK& block) {
  AtaCommand c;
  c.command = block.Command;
  c.features = block.Features;
  c.sectorCount = block.SectorCount;
  c.sectorCountExp = block.SectorCountExp;
  c.lbaLow = block.LbaLow;
  c.lbaLowExp = block.LbaLowExp;
  c.lbaMid = block.LbaMid;
  c.lbaMidExp = block.LbaMidExp;
  c.lbaHigh = block.LbaHigh;
  c.lbaHighExp = block.LbaHighExp;
  c.device = block.Device;
  return c;
}

EFI_STATUS EFIAPI DataOut(AHCI_DEVICE_RECORD* record, const void* buffer, UINT32 byteCount, UINT8 features,
                          UINT8 command, UINT8 sectorCount) {
  if (record == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The fields not set here, such as the LBA bytes, keep AtaCommand's defaults.
  AtaCommand c;
  c.command = command;
  c.features = features;
  c.sectorCount = sectorCount;
  AhciBus::DeviceSlot& slot = Of(record);
  return slot.bus->Run(slot.index, c, nullptr, static_cast<const uint8_t*>(buffer), byteCount);
}

EFI_STATUS EFIAPI PioDataIn(AHCI_DEVICE_RECORD* record, ATA_COMMAND_BLOCK* block, UINT64) {
  if (record == nullptr || block == nullptr || block->Buffer == nullptr) return EFI_INVALID_PARAMETER;
  AhciBus::DeviceSlot& slot = Of(record);
  return slot.bus->Run(slot.index, FromBlock(*block), static_cast<uint8_t*>(block->Buffer), nullptr, block->ByteCount);
}

EFI_STATUS EFIAPI NonData(AHCI_DEVICE_RECORD* record, ATA_COMMAND_BLOCK block) {
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  AhciBus::DeviceSlot& slot = Of(record);
  return slot.bus->Run(slot.index, FromBlock(block), nullptr, nullptr, 0);
}

}  // namespace

AhciBus::AhciBus(PciLocation location) : DiskBus("ahci", location) {}

AhciBus::~AhciBus() = default;

void* AhciBus::DeviceRecord(size_t index) { return index < slots_.size() ? &slots_[index]->record : nullptr; }

// Unlike DeviceRecord this does not check index, so BuildRecords must have run and index must be
// below the number of slots.
uint8_t* AhciBus::IdentifyCopy(size_t index) { return slots_[index]->record.IdentifyData; }

void AhciBus::BuildRecords(DxeCore&) {
  // What the bus driver keeps for itself is a pattern, so that a read at a wrong offset shows.
  std::memset(&controller_, 0xCC, sizeof controller_);
  controller_.PciIo = PciIo();
  controller_.DataOut = DataOut;
  controller_.PioDataIn = PioDataIn;
  controller_.NonData = NonData;
  // Frees the records of an earlier build, so pointers to them must not be used after this.
  slots_.clear();
  for (size_t i = 0; i < Drives().size(); ++i) {
    // Each slot has its own allocation, so a record's address stays the same while slots_ grows.
    auto slot = std::make_unique<DeviceSlot>();
    std::memset(&slot->record, 0xCC, sizeof slot->record);
    AHCI_DEVICE_RECORD& r = slot->record;
    r.DeviceHandle = DriveHandle(i);
    r.Port = Drives()[i].channelOrPort;
    r.MultiplierPort = Drives()[i].deviceOrMultiplierPort;
    std::memset(r.IdentifyData, 0, sizeof r.IdentifyData);
    r.Controller = &controller_;
    r.Security = nullptr;
    slot->bus = this;
    slot->index = i;
    slots_.push_back(std::move(slot));
  }
}

// For port 3 with multiplier port 0 the node holds port 3, multiplier port 0xFFFF and a last field
// of 0. The length's high byte can be 0 because the node is far shorter than 256 bytes.
std::vector<uint8_t> AhciBus::DevicePathOf(size_t index) const {
  const Attachment& a = Drives()[index];
  // Multiplier port 0 is a drive on the port itself.
  const SATA_DEVICE_PATH sata{{MESSAGING_DEVICE_PATH, MSG_SATA_DP, {sizeof(SATA_DEVICE_PATH), 0}},
                              a.channelOrPort,
                              uint16_t(a.deviceOrMultiplierPort == 0 ? 0xFFFF : a.deviceOrMultiplierPort),
                              0};
  return PathBelowController(&sata, sizeof sata);
}

}  // namespace sim
