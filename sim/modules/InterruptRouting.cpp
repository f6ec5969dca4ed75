/*
 * Builds the I/O APIC and PCI routing tables and publishes them through one protocol record.
 * Describe stores the tables and optional lengths; Install copies them into this boot's working
 * tables, points the record at those and installs it. Other modules patch the working copies
 * through the record's pointers, so the description stays intact and the next Install starts from
 * it again.
 */
#include "InterruptRouting.h"

#include <cstring>

#include <Guid/IsaIrqMaskVariable.h>
#include <Protocol/InterruptRoutingData.h>
#include "board/Board.h"

namespace sim {

// The module's interface record. Only the two tables at 0x40-0x6F are read by
// other modules; the rest is the module's own.
struct InterruptRouting::Record {
  UINT64 Signature;  // "IRQROUTE"
  UINT32 Revision;
  UINT32 Reserved;
  // These 0x30 bytes follow a 0x10-byte header, which places PciRoutingTable at 0x40.
  UINT8 LegacyRouting[0x30];  // the module's legacy routing, used by nobody here
  UINT8* PciRoutingTable;
  UINT16 PciRoutingTableLength;
  // Fills 0x4A to 0x4F so that the next pointer falls on 0x50.
  UINT8 Reserved1[6];
  UINT8* LegacyIrqTable;
  UINT64 LegacyIrqTableLength;
  UINT8* IoApicTable;
  UINT64 IoApicTableLength;
};
// These checks tie the record to the view through which others read it; moving a field on one side
// alone stops the build.
static_assert(offsetof(InterruptRouting::Record, PciRoutingTable) ==
              offsetof(INTERRUPT_ROUTING_DATA_VIEW, PciRoutingTable));
static_assert(offsetof(InterruptRouting::Record, PciRoutingTableLength) ==
              offsetof(INTERRUPT_ROUTING_DATA_VIEW, PciRoutingTableLength));
static_assert(offsetof(InterruptRouting::Record, IoApicTable) == offsetof(INTERRUPT_ROUTING_DATA_VIEW, IoApicTable));
static_assert(offsetof(InterruptRouting::Record, IoApicTableLength) ==
              offsetof(INTERRUPT_ROUTING_DATA_VIEW, IoApicTableLength));
static_assert(sizeof(InterruptRouting::Record) == sizeof(INTERRUPT_ROUTING_DATA_VIEW));

namespace {
// Stored low byte first, so the first byte in memory is 0x49, the letter I.
constexpr uint64_t kSignature = 0x4554554F52515249ull;  // "IRQROUTE"
constexpr uint32_t kFchIoApicBase = 0xFEC00000;
constexpr uint32_t kApuIoApicBase = 0xFEC20000;
// The IDs the tables carry before the southbridge driver sets the real one.
constexpr uint8_t kFchIoApicGuessedId = 2;
constexpr uint8_t kApuIoApicId = 5;
}  // namespace

std::vector<uint8_t> InterruptRouting::IoApicEntry(uint32_t base, uint8_t id, uint16_t firstInterrupt) {
  std::vector<uint8_t> entry(kIoApicEntrySize, 0);
  std::memcpy(entry.data() + kIoApicEntryBase, &base, sizeof base);
  entry[kIoApicEntryId] = id;
  // The interrupt number sits at the odd offset 5, hence the byte copy; 24 is stored as 0x18,
  // 0x00.
  std::memcpy(entry.data() + 5, &firstInterrupt, sizeof firstInterrupt);
  return entry;
}

// Byte 0, the bus, keeps the 0 it was filled with, so these entries describe devices on bus 0.
std::vector<uint8_t> InterruptRouting::PciRoutingEntry(uint8_t device, const uint8_t (&pinApicIds)[4]) {
  std::vector<uint8_t> entry(kPciRoutingEntrySize, 0);
  entry[1] = device;
  entry[2] = 0xFF;  // every function
  for (unsigned pin = 0; pin < 4; ++pin) {
    entry[kPciRoutingPinApicId[pin]] = pinApicIds[pin];
    // Spreads the pins over inputs 16 to 23, rotated by device number. Device 0x14 is 20, and 20 %
    // 8 is 4, so its four pins get 20, 21, 22 and 23; device 0x12 gets 18 to 21.
    entry[kPciRoutingPinApicId[pin] + 1] = uint8_t(16 + (device + pin) % 8);
  }
  return entry;
}

// Entries stand back to back with no header or terminator, so a reader needs the published length
// to find the end. The second one starts at interrupt 24.
std::vector<uint8_t> InterruptRouting::DefaultIoApicTable() {
  std::vector<uint8_t> table = IoApicEntry(kFchIoApicBase, kFchIoApicGuessedId, 0);
  const std::vector<uint8_t> apu = IoApicEntry(kApuIoApicBase, kApuIoApicId, 24);
  table.insert(table.end(), apu.begin(), apu.end());
  return table;
}

std::vector<uint8_t> InterruptRouting::DefaultPciRoutingTable() {
  std::vector<uint8_t> table;
  auto add = [&](uint8_t device, const uint8_t(&ids)[4]) {
    const std::vector<uint8_t> entry = PciRoutingEntry(device, ids);
    table.insert(table.end(), entry.begin(), entry.end());
  };
  constexpr uint8_t fch = kFchIoApicGuessedId;
  add(0x02, {kApuIoApicId, kApuIoApicId, kApuIoApicId, kApuIoApicId});  // graphics bridge
  add(0x11, {fch, fch, fch, fch});                                      // SATA
  add(0x12, {fch, fch, fch, fch});                                      // USB
  // One entry can mix both IDs: the third pin goes to the APU's I/O APIC, so an ID has to be
  // checked pin by pin.
  add(0x14, {fch, fch, kApuIoApicId, fch});                             // SMBus, audio, LPC
  return table;
}

InterruptRouting::InterruptRouting() : record_(std::make_unique<Record>()) {
  NameGuid(kInterruptRoutingDataProtocolGuid, "InterruptRoutingDataProtocol");
  NameGuid(kIsaIrqMaskVariableGuid, "IsaIrqMaskGuid");
  // Gives Install something to publish even if nobody calls Describe.
  Describe(DefaultIoApicTable(), DefaultPciRoutingTable());
}

// Defined here because the unique_ptr needs the complete Record to destroy it.
InterruptRouting::~InterruptRouting() = default;

void InterruptRouting::Describe(std::vector<uint8_t> ioApicTable, std::vector<uint8_t> pciRoutingTable,
                                std::optional<uint64_t> ioApicLength, std::optional<uint16_t> pciRoutingLength) {
  // Only the description changes; tables already published stay as they are until the next
  // Install. Leaving out a length also drops one given earlier.
  describedIoApic_ = std::move(ioApicTable);
  describedPci_ = std::move(pciRoutingTable);
  ioApicLength_ = ioApicLength;
  pciLength_ = pciRoutingLength;
}

void InterruptRouting::Install(DxeCore& core) {
  ioApic_ = describedIoApic_;
  pci_ = describedPci_;
  // Published lengths never reach past the tables' memory.
  if (ioApicLength_ && *ioApicLength_ > ioApic_.size()) ioApic_.resize(*ioApicLength_, 0);
  // A longer length pads the table with zeros: 55 published for a 44-byte table adds 11 bytes. A
  // shorter length leaves the table whole and only publishes less of it.
  if (pciLength_ && *pciLength_ > pci_.size()) pci_.resize(*pciLength_, 0);
  *record_ = Record{};
  record_->Signature = kSignature;
  record_->Revision = 1;
  // Taken after the resizing above, which may move the memory. From here on the vectors must not
  // be resized while the record is in use.
  record_->PciRoutingTable = pci_.empty() ? nullptr : pci_.data();
  record_->PciRoutingTableLength = pciLength_.value_or(uint16_t(pci_.size()));
  record_->IoApicTable = ioApic_.empty() ? nullptr : ioApic_.data();
  record_->IoApicTableLength = ioApicLength_.value_or(ioApic_.size());
  EFI_HANDLE handle = nullptr;
  // The record is rewritten in place on each boot, so its address is the same every time and must
  // outlive the handle's use.
  core.Handles().Install(&handle, kInterruptRoutingDataProtocolGuid, record_.get());
}

}  // namespace sim
