/*
 * Builds one record for each attached IDE drive and turns calls made through that record into
 * commands on the bus. BuildRecords fills the records with handles, ports and function pointers. A
 * caller of a record's function reaches a thunk, which casts the record back to its slot, packs
 * the arguments into an AtaCommand and passes it to Run with a drive index. The slots exist only
 * once BuildRecords has run.
 */
#include "IdeBus.h"

#include <Protocol/DevicePath.h>

#include <cstring>

#include "core/DxeCore.h"

namespace sim {

struct IdeBus::DeviceSlot {
  // Must stay the first member: the thunks get only a record pointer and cast it straight to the
  // slot around it.
  IDE_DEVICE_RECORD record;
  IdeBus* bus;
  size_t index;
};

struct IdeThunks {
  static IdeBus::DeviceSlot& Of(IDE_DEVICE_RECORD* record) { return *reinterpret_cast<IdeBus::DeviceSlot*>(record); }

  // The drive that the device byte selects on the record's channel.
  static size_t Selected(IDE_DEVICE_RECORD* record, UINT8 deviceByte) {
    // Bit 4 of the device byte picks the drive: 0xB0 >> 4 is 0x0B, whose low bit gives device 1,
    // while 0xA0 gives device 0. With no drive there the result is size_t(-1), which goes on to
    // Run as the index.
    return Of(record).bus->DriveAt(record->Channel, uint8_t((deviceByte >> 4) & 1));
  }

  static EFI_STATUS EFIAPI DataOut(IDE_DEVICE_RECORD* record, const void* buffer, UINT32 byteCount, UINT8 features,
                                   UINT8 command, UINT8 sectorCount) {
    if (record == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    AtaCommand c;
    c.command = command;
    c.features = features;
    c.sectorCount = sectorCount;
    // Puts the drive number into bit 4, where Selected looks for it: device 1 becomes 0x10.
    c.device = uint8_t(record->Device << 4);
    IdeBus::DeviceSlot& slot = Of(record);
    // Uses the slot's own index, since this function has no device byte to select by; the data
    // goes in the outgoing buffer argument and the incoming one stays null.
    return slot.bus->Run(slot.index, c, nullptr, static_cast<const uint8_t*>(buffer), byteCount);
  }

  static EFI_STATUS EFIAPI PioDataIn(IDE_DEVICE_RECORD* record, void* buffer, UINT32 byteCount, UINT8 features,
                                     UINT8 sectorCount, UINT8 lbaLow, UINT8 lbaMid, UINT8 lbaHigh, UINT8 deviceByte,
                                     UINT8 command, UINT64) {
    if (record == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    AtaCommand c;
    c.command = command;
    c.features = features;
    c.sectorCount = sectorCount;
    c.lbaLow = lbaLow;
    c.lbaMid = lbaMid;
    c.lbaHigh = lbaHigh;
    c.device = deviceByte;
    return Of(record).bus->Run(Selected(record, deviceByte), c, static_cast<uint8_t*>(buffer), nullptr, byteCount);
  }

  static EFI_STATUS EFIAPI NonData(IDE_DEVICE_RECORD* record, UINT8 features, UINT8 sectorCount, UINT8 sectorCountExp,
                                   UINT8 lbaLow, UINT8 lbaLowExp, UINT8 lbaMid, UINT8 lbaMidExp, UINT8 lbaHigh,
                                   UINT8 lbaHighExp, UINT8 deviceByte, UINT8 command) {
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    AtaCommand c;
    c.command = command;
    c.features = features;
    c.sectorCount = sectorCount;
    c.sectorCountExp = sectorCountExp;
    c.lbaLow = lbaLow;
    c.lbaLowExp = lbaLowExp;
    c.lbaMid = lbaMid;
    c.lbaMidExp = lbaMidExp;
    c.lbaHigh = lbaHigh;
    c.lbaHighExp = lbaHighExp;
    c.device = deviceByte;
    // No data phase, so both buffers are null and the byte count is 0.
    return Of(record).bus->Run(Selected(record, deviceByte), c, nullptr, nullptr, 0);
  }
};

IdeBus::IdeBus(PciLocation location, bool smmHandover) : DiskBus("ide", location), smmHandover_(smmHandover) {}

// Defined here because destroying slots_ needs the complete DeviceSlot, which the header only
// declares.
IdeBus::~IdeBus() = default;

void* IdeBus::DeviceRecord(size_t index) { return index < slots_.size() ? &slots_[index]->record : nullptr; }

// Unlike DeviceRecord, this does not check the index, so it must be one for which BuildRecords has
// made a slot.
uint8_t* IdeBus::IdentifyCopy(size_t index) { return slots_[index]->record.IdentifyData; }

size_t IdeBus::DriveAt(uint8_t channel, uint8_t device) const {
  for (size_t i = 0; i < Drives().size(); ++i) {
    if (Drives()[i].channelOrPort == channel && Drives()[i].deviceOrMultiplierPort == device) return i;
  }
  return size_t(-1);
}

void IdeBus::BuildRecords(DxeCore&) {
  // What the bus driver keeps for itself is a pattern, so that a read at a wrong offset shows.
  std::memset(&controller_, 0xCC, sizeof controller_);
  controller_.Flags = smmHandover_ ? IDE_CONTROLLER_FLAG_SMM_HANDOVER : 0;
  // Frees the slots of an earlier build, so record pointers obtained before this call must not be
  // used afterwards.
  slots_.clear();
  for (size_t i = 0; i < Drives().size(); ++i) {
    // Each slot has its own heap allocation, so its record's address holds while slots_ grows.
    auto slot = std::make_unique<DeviceSlot>();
    std::memset(&slot->record, 0xCC, sizeof slot->record);
    IDE_DEVICE_RECORD& r = slot->record;
    const Attachment& a = Drives()[i];
    r.ControllerHandle = ControllerHandle();
    r.Security = nullptr;
    r.Controller = &controller_;
    r.PciIo = PciIo();
    r.DeviceHandle = DriveHandle(i);
    // The identify data starts as zeros, not as the pattern, until something is written through
    // IdentifyCopy.
    std::memset(r.IdentifyData, 0, sizeof r.IdentifyData);
    r.Channel = a.channelOrPort;
    r.Device = a.deviceOrMultiplierPort;
    // The mask keeps the index inside the two-entry tables; channel 1 gets 0x170 here and 0x376
    // below.
    r.IdeValue1 = kCommandBlock[a.channelOrPort & 1];
    r.IdeValue2 = kControlBlock[a.channelOrPort & 1];
    r.DataOut = IdeThunks::DataOut;
    r.PioDataIn = IdeThunks::PioDataIn;
    r.NonData = IdeThunks::NonData;
    slot->bus = this;
    slot->index = i;
    slots_.push_back(std::move(slot));
  }
}

std::vector<uint8_t> IdeBus::DevicePathOf(size_t index) const {
  const Attachment& a = Drives()[index];
  // The node length is two bytes, low byte first; the node is far shorter than 256 bytes, so the
  // high byte is 0. The last field, the logical unit, is 0.
  const ATAPI_DEVICE_PATH ata{{MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, {sizeof(ATAPI_DEVICE_PATH), 0}},
                              a.channelOrPort,
                              a.deviceOrMultiplierPort,
                              0};
  return PathBelowController(&ata, sizeof ata);
}

}  // namespace sim
