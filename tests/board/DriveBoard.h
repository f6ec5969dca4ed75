// A simulated board in the middle of a boot with DrivePasswordDxe started and the disk controllers connected, and
// what the drive password tests look at: each drive's DRIVE_SECURITY_PROTOCOL (called as the password prompt calls
// it), the stored password variables, the shared SMM record (read at its offsets), the SMIs on the SMI command port
// and the ATA commands the bus drivers passed on.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "core/Guid.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace drivetest {

using Password = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

// The identifier word the operations take: which password (user or master), an enhanced erase, and the master
// password capability Maximum when a master password is set.
constexpr UINT16 kUser = 0x0000;
constexpr UINT16 kMaster = 0x0001;
constexpr UINT16 kEnhanced = 0x0002;
constexpr UINT16 kMaximum = 0x0100;

// "text" as the operations take a password: 32 bytes, NUL-padded.
inline Password Pw(const std::string& text) {
  Password p{};
  std::memcpy(p.data(), text.data(), std::min(text.size(), p.size()));
  return p;
}

inline sim::BoardProfile Profile(const std::vector<std::string>& values) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  for (const std::string& kv : values) {
    std::string error;
    const size_t eq = kv.find('=');
    EXPECT_TRUE(profile.Set(kv.substr(0, eq), kv.substr(eq + 1), &error)) << kv << ": " << error;
  }
  return profile;
}

template <typename T>
T ReadAt(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
  return value;
}

// Whether the drive gives out its first sector to READ SECTORS EXT, as any code with the controller could send it.
inline bool Reads(sim::AtaDrive& drive) {
  sim::AtaCommand read;
  read.command = 0x24;
  read.sectorCount = 1;
  Bytes data(512);
  return drive.DataIn(read, data.data(), data.size());
}

class DriveBoard : public boardtest::BoardHarness {
 public:
  explicit DriveBoard(const std::vector<std::string>& profile = {}) : BoardHarness(Profile(profile)) { Start(); }
  ~DriveBoard() {
    if (inBoot_) board.EndBoot();
  }

  // A boot up to the point where the password prompt would run: the driver started, the controllers connected.
  void Start() {
    board.BeginBoot();
    inBoot_ = true;
    image = board.RunImage("DrivePasswordDxe");
    board.ConnectDisks();
    Mark();
  }
  // The rest of this boot (ready-to-boot) and the next one up to the prompt.
  void Reboot() {
    ReadyToBoot();
    board.EndBoot();
    Start();
  }
  void ReadyToBoot() { board.SignalReadyToBoot(); }
  // Suspend to S3 and resume: the boot ends (ready-to-boot first), the board replays its boot script.
  void SuspendAndResume() {
    ReadyToBoot();
    board.EndBoot();
    inBoot_ = false;
    Mark();
    board.S3Resume();
  }

  sim::DiskBus& Bus(const std::string& drive, size_t* index) {
    sim::DiskBus* bus = board.Disks().BusOf(drive, index);
    EXPECT_NE(bus, nullptr) << drive;
    return *bus;
  }
  sim::AtaDrive& Drive(const std::string& drive) { return *board.Disks().Drive(drive); }
  void* Record(const std::string& drive) {
    size_t i = 0;
    return Bus(drive, &i).DeviceRecord(i);
  }
  EFI_HANDLE Handle(const std::string& drive) {
    size_t i = 0;
    return Bus(drive, &i).DriveHandle(i);
  }
  bool HasBlockIo(const std::string& drive) {
    return board.Core().Handles().Find(Handle(drive), facts::kBlockIoGuid) != nullptr;
  }
  // The interface the driver installed on the drive's handle, or null.
  DRIVE_SECURITY_PROTOCOL* Security(const std::string& drive) {
    const sim::ProtocolEntry* entry = board.Core().Handles().Find(Handle(drive), facts::kDriveSecurityGuid);
    return entry == nullptr ? nullptr : static_cast<DRIVE_SECURITY_PROTOCOL*>(entry->interface);
  }

  // The boot hands over; the operating system runs.
  void HandOver() {
    ReadyToBoot();
    board.EndBoot();
    inBoot_ = false;
    Mark();
  }
  // The boot hands over without a ready-to-boot signal, as a shell or any application that starts the operating
  // system's loader itself does; the operating system runs.
  void HandOverWithoutReadyToBoot() {
    board.EndBoot();
    inBoot_ = false;
    Mark();
  }
  // The rest of this boot, then the operating system resets the board (warm, cold or power off) and the next boot
  // runs up to the prompt.
  void RebootBy(EFI_RESET_TYPE type) {
    HandOver();
    board.ResetByOperatingSystem(type);
    Start();
  }
  // Firmware resets the board through the reset register before the boot reaches ready-to-boot (0x06: a hard reset,
  // warm; 0x0E: a full reset, cold), and the next boot runs up to the prompt.
  void ResetRegisterReboot(uint8_t value) {
    Call([&] {
      board.Ports().Out(0xCF9, 1, value);
      return EFI_SUCCESS;
    });
    board.EndBoot();
    Start();
  }
  // Code in the operating system sends SECURITY SET PASSWORD to the drive through its controller, as the firmware's
  // bus driver would: true when the drive took it.
  bool OsSetsPassword(const std::string& drive, bool master, const std::string& password) {
    std::vector<uint8_t> block(512, 0);
    block[0] = master ? 1 : 0;
    std::memcpy(block.data() + 2, password.data(), std::min<size_t>(password.size(), 32));
    sim::AtaCommand set;
    set.command = facts::kAtaSetPassword;
    return Drive(drive).DataOut(set, block.data(), block.size());
  }
  // Code in the operating system fills the shared SMM record, which lies in memory it owns after the boot, and raises
  // the SMI through the SMI command port.
  void OsHandsOver(uint8_t smi, const std::string& drive, const std::string& password) {
    auto* smm = const_cast<uint8_t*>(smmRecordSeen_);
    size_t i = 0;
    sim::DiskBus& bus = Bus(drive, &i);
    smm[facts::kSmmBusMode] = bus.BusMode();
    smm[facts::kSmmAhciPort] = bus.Drives()[i].channelOrPort;
    smm[facts::kSmmAhciMultiplierPort] = bus.Drives()[i].deviceOrMultiplierPort;
    smm[facts::kSmmPciBus] = bus.Location().bus;
    smm[facts::kSmmPciDevice] = bus.Location().device;
    smm[facts::kSmmPciFunction] = bus.Location().function;
    std::memset(smm + facts::kSmmControl, 0, 2);
    std::memset(smm + facts::kSmmUser, 0, 32);
    std::memcpy(smm + facts::kSmmUser, password.data(), std::min<size_t>(password.size(), 32));
    board.Ports().Out(facts::kSmiDataPort, 1, 1);
    board.Ports().Out(facts::kSmiCommandPort, 1, smi);
  }
  // Where the shared SMM record is, learnt while the boot runs.
  void NoteSmmRecord() { smmRecordSeen_ = SmmRecord(); }

  // One call into the driver, as a firmware module makes it.
  EFI_STATUS Call(const std::function<EFI_STATUS()>& body) {
    EFI_STATUS status = EFI_NOT_STARTED;
    board.RunInBoot([&] { status = body(); });
    return status;
  }
  EFI_STATUS Set(const std::string& drive, UINT16 control, const Password& password, UINT16 identifier = 0) {
    DRIVE_SECURITY_PROTOCOL* s = Security(drive);
    return Call([&] { return s->SetPassword(s, control, password.data(), identifier); });
  }
  EFI_STATUS Unlock(const std::string& drive, UINT16 control, const Password& password) {
    DRIVE_SECURITY_PROTOCOL* s = Security(drive);
    return Call([&] { return s->UnlockPassword(s, control, password.data()); });
  }
  EFI_STATUS Disable(const std::string& drive, UINT16 control, const Password& password) {
    DRIVE_SECURITY_PROTOCOL* s = Security(drive);
    return Call([&] { return s->DisablePassword(s, control, password.data()); });
  }
  EFI_STATUS Erase(const std::string& drive, UINT16 control, const Password& password) {
    DRIVE_SECURITY_PROTOCOL* s = Security(drive);
    return Call([&] { return s->EraseUnit(s, control, password.data()); });
  }
  EFI_STATUS Freeze(const std::string& drive) {
    DRIVE_SECURITY_PROTOCOL* s = Security(drive);
    return Call([&] { return s->FreezeLock(s); });
  }
  EFI_STATUS Status(const std::string& drive, UINT16* status) {
    DRIVE_SECURITY_PROTOCOL* s = Security(drive);
    return Call([&] { return s->GetSecurityStatus(s, status); });
  }
  EFI_STATUS Flags(const std::string& drive, UINT32* flags) {
    DRIVE_SECURITY_PROTOCOL* s = Security(drive);
    return Call([&] { return s->GetPasswordFlags(s, flags); });
  }

  // The stored record of a drive's password variable, or nothing. It is never visible to the operating system.
  std::optional<std::vector<uint8_t>> Variable(const char16_t* name) {
    const sim::Variable* v = board.Variables().Find(name, facts::kDrivePasswordVariableGuid);
    if (v == nullptr) return std::nullopt;
    EXPECT_EQ(v->attributes, facts::kBootServiceNonVolatile);
    return v->data;
  }
  // A record planted as another build (or the operating system) could have left it.
  void PlantVariable(const char16_t* name, std::vector<uint8_t> record, uint32_t attributes = facts::kPersistent) {
    board.Variables().Put(name, facts::kDrivePasswordVariableGuid, attributes, std::move(record));
  }
  void DeleteVariable(const char16_t* name) {
    board.Variables().Set(reinterpret_cast<const CHAR16*>(name), &facts::kDrivePasswordVariableGuid, 0, 0, nullptr);
  }
  size_t PasswordVariables() {
    size_t n = 0;
    for (const auto& [key, v] : board.Variables().All())
      n += sim::SameGuid(key.second, facts::kDrivePasswordVariableGuid);
    return n;
  }
  // The shared SMM record the interfaces point to.
  const uint8_t* SmmRecord(const std::string& drive = "ahci0") {
    return ReadAt<const uint8_t*>(Security(drive), facts::kSecuritySmmRecord);
  }
  // The shared record as SMM found it at the last password SMI (0xD0 or 0xD2): what was handed over. The driver
  // empties the password slots again as soon as the SMI returns.
  const uint8_t* HandedOver() {
    const std::vector<uint8_t>& seen = board.Disks().SmmHandler().LastRecordSeen();
    EXPECT_EQ(seen.size(), facts::kSmmRecordSize) << "a password SMI came";
    return seen.size() == facts::kSmmRecordSize ? seen.data() : SmmRecord();
  }

  // Commands written to the SMI command port since Mark. Where the data port was written just before (an SMI raised
  // through the SMM control protocol, not by the boot script), it was with data value 1.
  std::vector<uint8_t> Smis() {
    std::vector<uint8_t> smis;
    const auto& trace = board.Ports().Trace();
    for (size_t i = mark_; i < trace.size(); ++i) {
      const sim::PortAccess& a = trace[i];
      if (a.kind != sim::PortAccess::Kind::Out || a.port != facts::kSmiCommandPort) continue;
      if (i > 0 && trace[i - 1].port == facts::kSmiDataPort) {
        EXPECT_EQ(trace[i - 1], sim::Out8(facts::kSmiDataPort, 1)) << "data value 1 with SMI " << a.value;
      }
      smis.push_back(uint8_t(a.value));
    }
    return smis;
  }
  // The ATA commands the drive got since Mark, IDENTIFY left out.
  std::vector<sim::DiskCommand> Commands(const std::string& drive, bool withIdentify = false) {
    size_t i = 0;
    std::vector<sim::DiskCommand> out;
    for (const sim::DiskCommand& c : Bus(drive, &i).Commands()) {
      if (c.drive == drive && (withIdentify || c.command != facts::kAtaIdentify)) out.push_back(c);
    }
    return out;
  }
  std::vector<uint8_t> CommandCodes(const std::string& drive) {
    std::vector<uint8_t> codes;
    for (const sim::DiskCommand& c : Commands(drive)) codes.push_back(c.command);
    return codes;
  }
  void Mark() {
    mark_ = board.Ports().Trace().size();
    board.Disks().Ahci().ClearCommands();
    board.Disks().Ide().ClearCommands();
  }

  sim::ImageResult image;

 private:
  bool inBoot_ = false;
  size_t mark_ = 0;
  const uint8_t* smmRecordSeen_ = nullptr;
};

// What the build's key turns each byte of a 32-byte password into (XOR), learnt from a record the driver stored: the
// tests never need the key itself.
inline Password KeyStream() {
  static const Password stream = [] {
    DriveBoard t({"drives=ahci0"});
    const Password known = Pw("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_EQ(t.Set("ahci0", 0, known), EFI_SUCCESS);
    const auto record = t.Variable(facts::kAhci0Variable);
    Password k{};
    if (!record || record->size() != facts::kPasswordRecordSize) {
      ADD_FAILURE() << "no password record to learn from";
      return k;
    }
    for (size_t j = 0; j < k.size(); ++j) k[j] = uint8_t((*record)[facts::kRecordUser + j] ^ known[j]);
    return k;
  }();
  return stream;
}

// The slot at offset in the record, unscrambled for length bytes (the rest as stored).
inline Password Unscrambled(const std::vector<uint8_t>& record, size_t offset, size_t length) {
  const Password k = KeyStream();
  Password p{};
  for (size_t j = 0; j < p.size(); ++j) p[j] = uint8_t(record[offset + j] ^ (j < length ? k[j] : 0));
  return p;
}

}  // namespace drivetest
