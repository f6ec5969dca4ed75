/*
 * Plays the bus driver of one PCI disk controller. Start opens the controller's PCI I/O, gives
 * each attached drive a handle with a device path, identifies it, offers block I/O on it and calls
 * the drive security hook if one is published. Connect later tries block I/O again for drives that
 * were locked, and Stop has the hook removed. Block I/O transfers and the IDENTIFY commands go
 * through Run, which passes them to the drive model and keeps a trace. Drives are known by their
 * index in drives_, and Start sizes the per-drive lists, so Attach belongs before it.
 */
#include "DiskBus.h"

#include <Protocol/DevicePath.h>

#include <cstring>

#include "board/Board.h"
#include "core/DxeCore.h"
#include "core/Guid.h"
#include "core/StatusText.h"

namespace sim {

namespace {

constexpr uint8_t kIdentifyDevice = 0xEC;
constexpr uint8_t kReadSectorsExt = 0x24;
constexpr uint8_t kWriteSectorsExt = 0x34;
// The limit of the 16-bit sector count in the 48-bit commands, where a count of 0 stands for
// 65536.
constexpr uint32_t kMaxSectorsPerCommand = 65536;

// Security and configuration commands go to the boot log; IDENTIFY and sector transfers would drown them.
const char* LoggedName(uint8_t command) {
  // A null result means the command is left out of the boot log; Run still adds it to the trace.
  switch (command) {
    case 0xF1: return "SECURITY SET PASSWORD";
    case 0xF2: return "SECURITY UNLOCK";
    case 0xF3: return "SECURITY ERASE PREPARE";
    case 0xF4: return "SECURITY ERASE UNIT";
    case 0xF5: return "SECURITY FREEZE LOCK";
    case 0xF6: return "SECURITY DISABLE PASSWORD";
    case 0xB1: return "DEVICE CONFIGURATION";
  }
  return nullptr;
}

// These four send a data block with a control word and a password. ERASE PREPARE and FREEZE LOCK
// transfer no data, so they are not among them.
bool IsSecurityBlockCommand(uint8_t command) {
  return command == 0xF1 || command == 0xF2 || command == 0xF4 || command == 0xF6;
}

// Marks the handle a bus driver stand-in opens its controller as (a real bus driver's binding handle).
constexpr EFI_GUID kDiskBusDriverGuid = {0x3C1D0B52, 0x7E2A, 0x4F61, {0x9A, 0x14, 0x5B, 0xD2, 0x60, 0x8E, 0x31, 0xC7}};

}  // namespace

// The protocol record must stay the first member, because Of casts its pointer back to the slot.
// The protocol also points at the media record in here, so a slot must keep its address; blockIo_
// therefore holds pointers to slots.
struct DiskBus::BlockIoSlot {
  EFI_BLOCK_IO_PROTOCOL protocol;
  EFI_BLOCK_IO_MEDIA media;
  DiskBus* bus;
  size_t index;

  static BlockIoSlot& Of(EFI_BLOCK_IO_PROTOCOL* self) { return *reinterpret_cast<BlockIoSlot*>(self); }

  // The non-null buffer picks the direction: in for a read, out for a write. A size of 0 passes
  // the checks if the other arguments are valid, and succeeds without a command.
  static EFI_STATUS Transfer(EFI_BLOCK_IO_PROTOCOL* self, UINT32 mediaId, EFI_LBA lba, UINTN size, uint8_t* in,
                             const uint8_t* out) {
    if (self == nullptr || (in == nullptr && out == nullptr)) return EFI_INVALID_PARAMETER;
    BlockIoSlot& slot = Of(self);
    if (mediaId != slot.media.MediaId) return EFI_MEDIA_CHANGED;
    if (size % AtaDrive::kSectorSize != 0) return EFI_BAD_BUFFER_SIZE;
    const uint64_t sectors = size / AtaDrive::kSectorSize;
    // The first test keeps the subtraction from wrapping. With LastBlock 99 and lba 98, 2 sectors
    // fit and 3 are refused.
    if (lba > slot.media.LastBlock || sectors > slot.media.LastBlock + 1 - lba) return EFI_INVALID_PARAMETER;
    for (uint64_t done = 0; done < sectors;) {
      const uint64_t count = std::min<uint64_t>(sectors - done, kMaxSectorsPerCommand);
      const uint64_t at = lba + done;
      AtaCommand c;
      c.command = in != nullptr ? kReadSectorsExt : kWriteSectorsExt;
      // Count and address are split into bytes, the upper ones going to the Exp registers. LBA
      // 0x12345678 gives low 0x78, mid 0x56, high 0x34 and lowExp 0x12. A full count of 65536
      // leaves both count bytes 0, which is how the command expresses it.
      c.sectorCount = uint8_t(count);
      c.sectorCountExp = uint8_t(count >> 8);
      c.lbaLow = uint8_t(at);
      c.lbaMid = uint8_t(at >> 8);
      c.lbaHigh = uint8_t(at >> 16);
      c.lbaLowExp = uint8_t(at >> 24);
      c.lbaMidExp = uint8_t(at >> 32);
      c.lbaHighExp = uint8_t(at >> 40);
      c.device = 0x40;  // LBA
      const size_t offset = done * AtaDrive::kSectorSize;
      const size_t bytes = count * AtaDrive::kSectorSize;
      const EFI_STATUS status = slot.bus->Run(slot.index, c, in != nullptr ? in + offset : nullptr,
                                              out != nullptr ? out + offset : nullptr, bytes);
      // Commands that completed before the failure stay done, so a failed call may have moved part
      // of the data.
      if (EFI_ERROR(status)) return status;
      done += count;
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL* self, UINT32 mediaId, EFI_LBA lba, UINTN size, void* buffer) {
    return Transfer(self, mediaId, lba, size, static_cast<uint8_t*>(buffer), nullptr);
  }
  static EFI_STATUS EFIAPI Write(EFI_BLOCK_IO_PROTOCOL* self, UINT32 mediaId, EFI_LBA lba, UINTN size,
                                 const void* buffer) {
    return Transfer(self, mediaId, lba, size, nullptr, static_cast<const uint8_t*>(buffer));
  }
  // Run finishes each transfer before it returns, so neither Reset nor Flush finds anything
  // waiting here.
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL*) { return EFI_SUCCESS; }
};

DiskBus::DiskBus(std::string name, PciLocation location) : name_(std::move(name)), location_(location) {}

DiskBus::~DiskBus() = default;

void DiskBus::Attach(Attachment attachment) { drives_.push_back(std::move(attachment)); }

EFI_HANDLE DiskBus::DriveHandle(size_t index) const {
  return index < driveHandles_.size() ? driveHandles_[index] : nullptr;
}

// EFI_NOT_STARTED covers an unknown index, a drive before Start and a boot in which no hook was
// published.
EFI_STATUS DiskBus::HookStatus(size_t index) const {
  return index < hookStatus_.size() ? hookStatus_[index] : EFI_NOT_STARTED;
}

bool DiskBus::HasBlockIo(size_t index) const { return index < blockIo_.size() && blockIo_[index] != nullptr; }

EFI_BLOCK_IO_PROTOCOL* DiskBus::BlockIo(size_t index) {
  return HasBlockIo(index) ? &blockIo_[index]->protocol : nullptr;
}

// The index must be valid, as it is not checked here. Outside IDE mode a multiplier port of 0 is
// left out of the text.
std::string DiskBus::Describe(size_t index) const {
  const Attachment& a = drives_[index];
  char where[48];
  if (BusMode() == DRIVE_BUS_MODE_IDE) {
    std::snprintf(where, sizeof where, " (channel %u, device %u)", a.channelOrPort, a.deviceOrMultiplierPort);
  } else {
    if (a.deviceOrMultiplierPort == 0) {
      std::snprintf(where, sizeof where, " (port %u)", a.channelOrPort);
    } else {
      std::snprintf(where, sizeof where, " (port %u, multiplier port %u)", a.channelOrPort, a.deviceOrMultiplierPort);
    }
  }
  return a.name + where;
}

std::vector<uint8_t> DiskBus::PathBelowController(const void* driveNode, size_t driveNodeSize) const {
  // The length field is two bytes, low byte first, so the 4-byte end node carries {4, 0}.
  const EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof end, 0}};
  std::vector<uint8_t> path(controllerPath_);
  const auto* node = static_cast<const uint8_t*>(driveNode);
  path.insert(path.end(), node, node + driveNodeSize);
  const auto* endBytes = reinterpret_cast<const uint8_t*>(&end);
  path.insert(path.end(), endBytes, endBytes + sizeof end);
  return path;
}

bool DiskBus::BindController(DxeCore& core, PciConfigSpace& space, const PciBus* pciBus) {
  const PciDevice* function = pciBus != nullptr ? pciBus->Find(location_) : nullptr;
  if (function != nullptr) {
    controllerHandle_ = function->handle;
  } else {
    // No bus driver made a handle for the controller: it is published here, once, as the bus driver would have.
    ownFunction_ = PciBus::Make(space, location_);
    PciBus::Publish(core, *ownFunction_);
    controllerHandle_ = ownFunction_->handle;
  }
  void* interface = nullptr;
  // The driver's handle is the agent and the controller its own controller handle, which is how a
  // bus driver claims the device it manages. Start adds a child open for each drive.
  const EFI_STATUS status = core.Handles().Open(controllerHandle_, EFI_PCI_IO_PROTOCOL_GUID, driverHandle_,
                                                controllerHandle_, EFI_OPEN_PROTOCOL_BY_DRIVER, &interface);
  core.Record().Logf(
      "  %s: PCI I/O of %02X:%02X.%X on %s handle #%llu opened by driver: %s", name_.c_str(), location_.bus,
      location_.device, location_.function, function != nullptr ? "the PCI bus's" : "its own",
      static_cast<unsigned long long>(core.Handles().IdOf(controllerHandle_)), StatusText(status).c_str());
  // Checked after the log line, so that a refused open shows in the boot log too.
  if (EFI_ERROR(status)) return false;
  pciIo_ = static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
  // The children's paths continue the controller's, up to its end node.
  controllerPath_.clear();
  // Without a device path on the controller the prefix stays empty, and PathBelowController starts
  // with the drive's own node.
  if (const ProtocolEntry* path = core.Handles().Find(controllerHandle_, EFI_DEVICE_PATH_PROTOCOL_GUID)) {
    for (auto* node = static_cast<const uint8_t*>(path->interface); node[0] != END_DEVICE_PATH_TYPE;) {
      // Bytes 2 and 3 hold the node's length, low byte first: 0x0C, 0x00 is 12 bytes.
      const size_t length = size_t(node[2] | node[3] << 8);
      // A length shorter than the node header cannot be right, and a length of 0 would keep the
      // walk on the same node forever.
      if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
      controllerPath_.insert(controllerPath_.end(), node, node + length);
      node += length;
    }
  }
  return true;
}

void DiskBus::Start(DxeCore& core, PciConfigSpace& space, const PciBus* pciBus) {
  // What a bus driver finds set up when it starts: a fresh boot of the board.
  blockIo_.clear();
  // The clear before this matters: resize alone would keep the last boot's slots, and HasBlockIo
  // would then stop InstallBlockIo from making new ones.
  blockIo_.resize(drives_.size());
  hookStatus_.assign(drives_.size(), EFI_NOT_STARTED);
  driveHandles_.assign(drives_.size(), nullptr);
  devicePaths_.assign(drives_.size(), {});
  ownFunction_.reset();
  pciIo_ = nullptr;
  controllerHandle_ = nullptr;

  // The bus driver's own handle, as whose agent it opens the controller.
  NameGuid(kDiskBusDriverGuid, "DiskBusDriver");
  driverHandle_ = nullptr;
  core.Handles().Install(&driverHandle_, kDiskBusDriverGuid, this);
  if (!BindController(core, space, pciBus)) return;
  for (size_t i = 0; i < drives_.size(); ++i) {
    devicePaths_[i] = DevicePathOf(i);
    // The handle database is given a pointer into devicePaths_[i], so these bytes must not be
    // moved or resized while the boot uses them.
    core.Handles().Install(&driveHandles_[i], EFI_DEVICE_PATH_PROTOCOL_GUID, devicePaths_[i].data());
    // Records the drive's handle as a child of the controller. Only the relation is wanted, so no
    // interface pointer is asked for.
    core.Handles().Open(controllerHandle_, EFI_PCI_IO_PROTOCOL_GUID, driverHandle_, driveHandles_[i],
                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, nullptr);
  }
  BuildRecords(core);

  const ProtocolEntry* hookEntry = core.Handles().FindFirst(DRIVE_SECURITY_HOOK_PROTOCOL_GUID);
  for (size_t i = 0; i < drives_.size(); ++i) {
    AtaCommand identify;
    identify.command = kIdentifyDevice;
    Run(i, identify, IdentifyCopy(i), nullptr, AtaDrive::kSectorSize);
    // Does nothing for a locked drive, which gets its block I/O from Connect once it is unlocked.
    InstallBlockIo(core, i);
    // Goes on to the next drive instead of leaving the loop: without a hook the others still need
    // IDENTIFY and block I/O.
    if (hookEntry == nullptr) continue;
    auto* hook = static_cast<DRIVE_SECURITY_HOOK_PROTOCOL*>(hookEntry->interface);
    hookStatus_[i] = hook->InstallDriveSecurity(DeviceRecord(i), BusMode());
    core.Record().Logf("  %s: drive security hook: %s", Describe(i).c_str(), StatusText(hookStatus_[i]).c_str());
  }
}

// Undoes only the hook, with the same record and bus mode that Start passed. Handles, device paths
// and block I/O stay in place.
void DiskBus::Stop(DxeCore& core) {
  const ProtocolEntry* hookEntry = core.Handles().FindFirst(DRIVE_SECURITY_HOOK_PROTOCOL_GUID);
  if (hookEntry == nullptr) return;
  auto* hook = static_cast<DRIVE_SECURITY_HOOK_PROTOCOL*>(hookEntry->interface);
  for (size_t i = 0; i < drives_.size(); ++i) {
    const EFI_STATUS status = hook->UninstallDriveSecurity(DeviceRecord(i), BusMode());
    core.Record().Logf("  %s: drive security hook removed: %s", Describe(i).c_str(), StatusText(status).c_str());
  }
}

bool DiskBus::Connect(DxeCore& core, EFI_HANDLE controller) {
  // controllerHandle_ is null until Start has bound the controller, so without the first test a
  // null argument would match it.
  if (controller == nullptr || controller != controllerHandle_) return false;
  for (size_t i = 0; i < drives_.size(); ++i) InstallBlockIo(core, i);
  return true;
}

void DiskBus::InstallBlockIo(DxeCore& core, size_t index) {
  AtaDrive& drive = *drives_[index].drive;
  // Bit 2 of the ATA security status word, set while the drive is locked.
  constexpr uint16_t kLocked = 0x0004;
  if (HasBlockIo(index) || (drive.SecurityStatus() & kLocked) != 0) return;
  auto slot = std::make_unique<BlockIoSlot>();
  slot->media = EFI_BLOCK_IO_MEDIA{};
  slot->media.MediaId = 1;
  slot->media.MediaPresent = 1;
  slot->media.BlockSize = AtaDrive::kSectorSize;
  // The address of the last sector, not the number of sectors: 1000 sectors give 999.
  slot->media.LastBlock = drive.Medium().Sectors() - 1;
  slot->protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  slot->protocol.Media = &slot->media;
  slot->protocol.Reset = BlockIoSlot::Reset;
  slot->protocol.ReadBlocks = BlockIoSlot::Read;
  slot->protocol.WriteBlocks = BlockIoSlot::Write;
  slot->protocol.FlushBlocks = BlockIoSlot::Flush;
  slot->bus = this;
  slot->index = index;
  // The drive's handle already exists, so block I/O joins the device path on it. A copy is passed
  // because Install takes a pointer to the handle.
  EFI_HANDLE handle = driveHandles_[index];
  core.Handles().Install(&handle, EFI_BLOCK_IO_PROTOCOL_GUID, &slot->protocol);
  core.Record().Logf("  %s: block I/O installed", Describe(index).c_str());
  blockIo_[index] = std::move(slot);
}

// The buffers choose the transfer: in for data from the drive, out for data to it, neither for a
// command without data. Except for an unknown index, each call is traced, completed or not.
EFI_STATUS DiskBus::Run(size_t index, const AtaCommand& command, uint8_t* in, const uint8_t* out, size_t bytes) {
  if (index >= drives_.size()) return EFI_DEVICE_ERROR;
  AtaDrive& drive = *drives_[index].drive;
  bool completed;
  // A command code in refused_ fails without reaching the drive; 0 refuses none. With refuseOnce_
  // set, the next such command gets through again.
  if (refused_ != 0 && command.command == refused_) {
    completed = false;
    if (refuseOnce_) refused_ = 0;
  } else if (in != nullptr) {
    completed = drive.DataIn(command, in, bytes);
  } else if (out != nullptr) {
    completed = drive.DataOut(command, out, bytes);
  } else {
    completed = drive.NonData(command);
  }
  DiskCommand trace;
  trace.drive = drives_[index].name;
  trace.command = command.command;
  trace.features = command.features;
  trace.deviceByte = command.device;
  trace.bytes = bytes;
  trace.completed = completed;
  // Control is word 0 of the block and the identifier word 17, at bytes 34 and 35, hence the
  // minimum of 36. Bytes 0xFE, 0xFF there read as 0xFFFE. The password between them is not copied
  // to the trace.
  if (out != nullptr && bytes >= 36 && IsSecurityBlockCommand(command.command)) {
    trace.control = uint16_t(out[0] | out[1] << 8);
    trace.identifier = uint16_t(out[34] | out[35] << 8);
  }
  commands_.push_back(trace);
  if (const char* name = LoggedName(command.command)) {
    char detail[64] = "";
    if (IsSecurityBlockCommand(command.command)) {
      // Bit 0 of the control word tells which password the command uses: 1 for master, 0 for user.
      std::snprintf(detail, sizeof detail, " (%s password)", (trace.control & 1) != 0 ? "master" : "user");
    } else if (command.command == 0xB1) {
      std::snprintf(detail, sizeof detail, " feature 0x%02X", command.features);
    }
    Board::Active().Record().Logf("  %s: %s%s: %s", Describe(index).c_str(), name, detail,
                                  completed ? "completed" : "aborted");
  }
  return completed ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace sim
