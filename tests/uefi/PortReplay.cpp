// PortReplay: a UEFI shell application that replays a script of port and
// memory-mapped accesses to the legacy chips (the 8259 pair, the 8254, the
// clock and CMOS, PCI configuration, the I/O APIC, the HPET) and prints every
// read, so that a test can compare the chips with the simulated board's models
// (tests/hwdiff/). The script format is in tests/hwdiff/ReplayScript.h.
//
//   FS0:\> PortReplay.efi pit.replay
//   port-replay: script pit.replay: 41 accesses, 17 reads
//   port-replay: 7 in8 0x42 -> 0x34
//   ...
//   port-replay: restored pit.replay: 8254
//
// The firmware keeps running on these chips, so the replay runs with the
// processor's interrupts off, and before it returns the application puts back
// what the script changed: the 8259 pair's masks and edge/level bits, the 8254
// counters' modes and port 0x61, the I/O APIC's ID and redirection entries,
// the HPET's configuration, counter and timers, the CMOS bytes and the time of
// day (through the runtime services), and 0xCF8. What cannot be read back is
// guarded instead: the 8259 pair and the 8254 are replayed only while the
// firmware masks every 8259 line (its vector bases cannot be read), and counter
// 0 only while the I/O APIC masks the timer's pins as well; a restored counter
// starts again from its largest count, as at power-on.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/Format.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/Uefi.h>
#include <Protocol/LoadedImage.h>

#include "../hwdiff/ReplayScript.h"
#include "ShellConsole.h"
#include "ShellFile.h"

const CHAR16 kSayPrefix[] = u"port-replay: ";

namespace {

// Longer scripts are not what this is for.
constexpr UINT64 kLargestScript = 1 << 20;

// The whole file, in pool, NUL-terminated.
EFI_STATUS ReadScript(EFI_LOADED_IMAGE_PROTOCOL* self, const CHAR16* name, CHAR8** text, UINTN* size) {
  EFI_BOOT_SERVICES* bs = LibBootServices;
  FILE_PROTOCOL* root = nullptr;
  FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = OpenBesideImage(self, name, &root, &file);
  if (EFI_ERROR(status)) return status;
  UINT64 end = 0;
  status = FileSize(file, &end);
  if (!EFI_ERROR(status) && end > kLargestScript) status = EFI_BAD_BUFFER_SIZE;
  if (!EFI_ERROR(status)) status = file->SetPosition(file, 0);
  if (!EFI_ERROR(status))
    status = bs->AllocatePool(EfiBootServicesData, UINTN(end) + 1, reinterpret_cast<void**>(text));
  if (!EFI_ERROR(status)) {
    UINTN got = UINTN(end);
    status = file->Read(file, &got, *text);
    if (!EFI_ERROR(status) && got != end) status = EFI_DEVICE_ERROR;
    if (EFI_ERROR(status)) {
      bs->FreePool(*text);
    } else {
      (*text)[end] = 0;
      *size = UINTN(end);
    }
  }
  file->Close(file);
  root->Close(root);
  return status;
}

// --- What the replay changes, read before and written back after ------------------

struct Saved {
  // 8259 pair
  UINT8 masks[2];
  UINT8 edgeLevel[2];
  // 8254: each counter's status byte (output, null count, access, mode, BCD) and port 0x61
  UINT8 counterStatus[3];
  UINT8 port61;
  // clock and CMOS
  UINT8 cmos[256];
  EFI_TIME time;
  bool timeValid;
  // I/O APIC
  UINT32 ioApicSelect;
  UINT32 ioApicId;
  UINT32 redirection[48];
  // HPET
  UINT64 hpetConfig;
  UINT64 hpetCounter;
  UINT64 hpetTimer[replay::kHpetTimers][2];  // configuration, comparator
  // PCI configuration address
  UINT32 cf8;
};

UINT8 CmosRead(UINT8 address) {
  if (address < 0x80) {
    PortOut8(0x70, address);
    return PortIn8(0x71);
  }
  PortOut8(0x72, address);
  return PortIn8(0x73);
}

void CmosWrite(UINT8 address, UINT8 value) {
  if (address < 0x80) {
    PortOut8(0x70, address);
    PortOut8(0x71, value);
  } else {
    PortOut8(0x72, address);
    PortOut8(0x73, value);
  }
}

UINT32 IoApicRead(UINT8 index) {
  MmioWrite32(UINTN(replay::kIoApicBase), index);
  return MmioRead32(UINTN(replay::kIoApicData));
}

void IoApicWrite(UINT8 index, UINT32 value) {
  MmioWrite32(UINTN(replay::kIoApicBase), index);
  MmioWrite32(UINTN(replay::kIoApicData), value);
}

UINT64 HpetRead(UINTN offset) {
  const UINTN at = UINTN(replay::kHpetBase) + offset;
  return UINT64(MmioRead32(at)) | UINT64(MmioRead32(at + 4)) << 32;
}

void HpetWrite(UINTN offset, UINT64 value) {
  const UINTN at = UINTN(replay::kHpetBase) + offset;
  MmioWrite32(at, UINT32(value));
  MmioWrite32(at + 4, UINT32(value >> 32));
}

bool IsTimeRegister(unsigned address) { return address <= 0x09 || address == 0x32; }

// Refuses, with a reason, a replay the restore could not undo. Runs with the
// interrupts still on: only reads.
const CHAR16* Unsafe(const replay::Checker& checker) {
  const unsigned touched = checker.Touched();
  if (touched & (replay::kPic | replay::kPit)) {
    if (PortIn8(0x21) != 0xFF || PortIn8(0xA1) != 0xFF) {
      return u"the firmware takes interrupts through the 8259 pair, whose vector bases cannot be restored";
    }
  }
  if (checker.WritesCounter0()) {
    // The 8254's counter 0 reaches the I/O APIC on pins 0 and 2. The select
    // register is put back: these reads are not the script's.
    const UINT32 select = MmioRead32(UINTN(replay::kIoApicBase));
    const bool masked = (IoApicRead(0x10) & 0x10000) != 0 && (IoApicRead(0x14) & 0x10000) != 0;
    MmioWrite32(UINTN(replay::kIoApicBase), select);
    if (!masked) return u"the firmware takes the 8254's counter 0 through the I/O APIC";
  }
  return nullptr;
}

void Save(const replay::Checker& checker, Saved* s) {
  const unsigned touched = checker.Touched();
  if (touched & replay::kPic) {
    s->masks[0] = PortIn8(0x21);
    s->masks[1] = PortIn8(0xA1);
    s->edgeLevel[0] = PortIn8(0x4D0);
    s->edgeLevel[1] = PortIn8(0x4D1);
  }
  if (touched & replay::kPit) {
    s->port61 = PortIn8(0x61);
    // Read-back: the status of all three counters, not their counts.
    PortOut8(0x43, 0xEE);
    for (UINT16 i = 0; i < 3; ++i) s->counterStatus[i] = PortIn8(UINT16(0x40 + i));
  }
  if (touched & replay::kRtc) {
    for (unsigned address = 0; address < 256; ++address) {
      if (checker.WritesCmos(address) && !IsTimeRegister(address)) s->cmos[address] = CmosRead(UINT8(address));
    }
    s->cmos[0x0A] = CmosRead(0x0A);
    s->cmos[0x0B] = CmosRead(0x0B);
  }
  if (touched & replay::kIoApic) {
    s->ioApicSelect = MmioRead32(UINTN(replay::kIoApicBase));
    s->ioApicId = IoApicRead(0);
    for (UINT8 i = 0; i < 48; ++i) s->redirection[i] = IoApicRead(UINT8(0x10 + i));
  }
  if (touched & replay::kHpet) {
    s->hpetConfig = HpetRead(0x010);
    s->hpetCounter = HpetRead(0x0F0);
    for (UINTN t = 0; t < replay::kHpetTimers; ++t) {
      s->hpetTimer[t][0] = HpetRead(0x100 + 0x20 * t);
      s->hpetTimer[t][1] = HpetRead(0x108 + 0x20 * t);
    }
  }
  if (touched & replay::kPciConfig) s->cf8 = PortIn32(0xCF8);
}

void Restore(const replay::Checker& checker, const Saved& s) {
  const unsigned touched = checker.Touched();
  if (touched & replay::kPit) {
    for (UINT8 i = 0; i < 3; ++i) {
      const UINT8 status = s.counterStatus[i];
      UINT8 access = (status >> 4) & 3;
      // A counter never programmed reads access 0, which a control word
      // cannot set: low then high, as the firmware would program it.
      if (access == 0) access = 3;
      PortOut8(0x43, UINT8(i << 6 | access << 4 | (status & 0x0F)));
      // The largest count, as at power-on: the count it had cannot be read.
      PortOut8(UINT16(0x40 + i), 0);
      if (access == 3) PortOut8(UINT16(0x40 + i), 0);
    }
    PortOut8(0x61, UINT8((PortIn8(0x61) & 0xF0) | (s.port61 & 0x0F)));
  }
  if (touched & replay::kPic) {
    // A fresh initialisation: cascade on IRQ 2, 8086 mode, normal end of
    // interrupt. Every line is masked (checked before the replay), so no vector
    // is ever taken from these bases.
    const UINT8 icw[2][4] = {{0x11, 0x20, 0x04, 0x01}, {0x11, 0x28, 0x02, 0x01}};
    for (UINTN c = 0; c < 2; ++c) {
      const UINT16 command = c == 0 ? 0x20 : 0xA0;
      PortOut8(command, icw[c][0]);
      for (UINTN i = 1; i < 4; ++i) PortOut8(UINT16(command + 1), icw[c][i]);
      PortOut8(UINT16(command + 1), s.masks[c]);
    }
    PortOut8(0x4D0, s.edgeLevel[0]);
    PortOut8(0x4D1, s.edgeLevel[1]);
  }
  if (touched & replay::kIoApic) {
    IoApicWrite(0, s.ioApicId);
    for (UINT8 i = 0; i < 48; ++i) IoApicWrite(UINT8(0x10 + i), s.redirection[i]);
    MmioWrite32(UINTN(replay::kIoApicBase), s.ioApicSelect);
  }
  if (touched & replay::kHpet) {
    // Halted while the counter and the timers are put back.
    HpetWrite(0x010, s.hpetConfig & ~UINT64(1));
    if ((s.hpetConfig & 1) == 0) HpetWrite(0x0F0, s.hpetCounter);
    for (UINTN t = 0; t < replay::kHpetTimers; ++t) {
      HpetWrite(0x100 + 0x20 * t, s.hpetTimer[t][0]);
      HpetWrite(0x108 + 0x20 * t, s.hpetTimer[t][1]);
    }
    HpetWrite(0x010, s.hpetConfig);
  }
  if (touched & replay::kRtc) {
    // The mode first: the other bytes and the time are written in it.
    CmosWrite(0x0A, s.cmos[0x0A]);
    CmosWrite(0x0B, s.cmos[0x0B]);
    for (unsigned address = 0; address < 256; ++address) {
      if (checker.WritesCmos(address) && !IsTimeRegister(address) && address != 0x0A && address != 0x0B &&
          address != 0x0C && address != 0x0D) {
        CmosWrite(UINT8(address), s.cmos[address]);
      }
    }
    PortOut8(0x70, 0x0D);
  }
  if (touched & replay::kPciConfig) PortOut32(0xCF8, s.cf8);
}

UINT64 Replay(const replay::Access& a) {
  const auto at = UINTN(a.address);
  const auto port = UINT16(a.address);
  switch (a.op) {
    case replay::Op::In: return a.width == 1 ? PortIn8(port) : a.width == 2 ? PortIn16(port) : PortIn32(port);
    case replay::Op::Out:
      if (a.width == 1) PortOut8(port, UINT8(a.value));
      if (a.width == 2) PortOut16(port, UINT16(a.value));
      if (a.width == 4) PortOut32(port, UINT32(a.value));
      return 0;
    case replay::Op::Read:
      if (a.width == 1) return MmioRead8(at);
      if (a.width == 2) return MmioRead16(at);
      if (a.width == 4) return MmioRead32(at);
      return *reinterpret_cast<volatile UINT64*>(at);
    case replay::Op::Write:
      if (a.width == 1) MmioWrite8(at, UINT8(a.value));
      if (a.width == 2) MmioWrite16(at, UINT16(a.value));
      if (a.width == 4) MmioWrite32(at, UINT32(a.value));
      if (a.width == 8) *reinterpret_cast<volatile UINT64*>(at) = a.value;
      return 0;
    case replay::Op::Stall: LibBootServices->Stall(UINTN(a.value)); return 0;
    case replay::Op::None: break;
  }
  return 0;
}

void SayChips(const CHAR16* name, unsigned touched) {
  static const struct {
    unsigned chip;
    const CHAR16* name;
  } kChips[] = {{replay::kPic, u" 8259"},        {replay::kPit, u" 8254"},        {replay::kRtc, u" RTC"},
                {replay::kPciConfig, u" 0xCF8"}, {replay::kIoApic, u" I/O-APIC"}, {replay::kHpet, u" HPET"}};
  CHAR16 list[64];
  UINTN n = 0;
  for (const auto& chip : kChips) {
    if ((touched & chip.chip) == 0) continue;
    for (const CHAR16* c = chip.name; *c != 0 && n + 1 < sizeof list / sizeof list[0]; ++c) list[n++] = *c;
  }
  list[n] = 0;
  Say(u"restored %s:%s", name, list);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PortReplayEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  EFI_BOOT_SERVICES* bs = LibBootServices;

  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  EFI_STATUS status = ThisImage(imageHandle, &self);
  if (EFI_ERROR(status)) return status;
  CHAR16 name[128];
  if (FirstArgument(self, name, sizeof name / sizeof name[0]) == nullptr) {
    Say(u"usage: PortReplay.efi SCRIPT");
    return EFI_INVALID_PARAMETER;
  }
  CHAR8* text = nullptr;
  UINTN size = 0;
  status = ReadScript(self, name, &text, &size);
  if (EFI_ERROR(status)) {
    Say(u"cannot read %s: %r", name, status);
    return status;
  }

  // Every line parsed and checked before any access is made.
  UINTN lines = 1;
  for (UINTN i = 0; i < size; ++i) lines += text[i] == '\n';
  replay::Access* accesses = nullptr;
  UINT64* reads = nullptr;
  status = bs->AllocatePool(EfiBootServicesData, lines * sizeof(replay::Access), reinterpret_cast<void**>(&accesses));
  if (!EFI_ERROR(status)) {
    status = bs->AllocatePool(EfiBootServicesData, lines * sizeof(UINT64), reinterpret_cast<void**>(&reads));
  }
  if (EFI_ERROR(status)) {
    bs->FreePool(text);
    if (accesses != nullptr) bs->FreePool(accesses);
    return status;
  }
  replay::Checker checker;
  UINTN count = 0;
  UINTN readCount = 0;
  UINTN lineNumber = 0;
  for (UINTN start = 0; start <= size && !EFI_ERROR(status);) {
    UINTN end = start;
    while (end < size && text[end] != '\n') ++end;
    ++lineNumber;
    replay::Access access;
    const char* error = nullptr;
    if (!replay::ParseLine(text + start, text + end, &access, &error)) {
      Say(u"%s:%d: %a", name, lineNumber, error);
      status = EFI_INVALID_PARAMETER;
    } else if (access.op != replay::Op::None) {
      access.line = unsigned(lineNumber);
      if (const char* refused = checker.Check(access)) {
        Say(u"%s:%d: refused: %a", name, lineNumber, refused);
        status = EFI_INVALID_PARAMETER;
      }
      accesses[count++] = access;
      readCount += replay::IsRead(access);
    }
    start = end + 1;
  }
  bs->FreePool(text);
  const CHAR16* unsafe = EFI_ERROR(status) ? nullptr : Unsafe(checker);
  if (unsafe != nullptr) {
    Say(u"%s: not replayed: %s", name, unsafe);
    status = EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(status)) {
    bs->FreePool(accesses);
    bs->FreePool(reads);
    return status;
  }
  Say(u"script %s: %d accesses, %d reads", name, count, readCount);

  static Saved saved;
  EFI_TIME_CAPABILITIES capabilities;
  saved.timeValid = checker.WritesClock() && !EFI_ERROR(LibRuntimeServices->GetTime(&saved.time, &capabilities));
  if (checker.WritesClock() && !saved.timeValid) Say(u"%s: the time of day cannot be read: it is not restored", name);

  // Nothing the firmware runs may see the chips between the first access and
  // the restore: its timer handler and everything else wait.
  const EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  InterruptsOff();
  Save(checker, &saved);
  UINTN r = 0;
  for (UINTN i = 0; i < count; ++i) {
    const UINT64 value = Replay(accesses[i]);
    if (replay::IsRead(accesses[i])) reads[r++] = value;
  }
  Restore(checker, saved);
  bs->RestoreTPL(old);
  if (saved.timeValid) {
    const EFI_STATUS set = LibRuntimeServices->SetTime(&saved.time);
    if (EFI_ERROR(set)) Say(u"%s: the time of day cannot be restored: %r", name, set);
  }

  r = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (!replay::IsRead(accesses[i])) continue;
    Say(u"%d %a 0x%lX -> 0x%lX", UINTN(accesses[i].line), replay::OpName(accesses[i]), accesses[i].address, reads[r++]);
  }
  SayChips(name, checker.Touched());
  bs->FreePool(accesses);
  bs->FreePool(reads);
  return EFI_SUCCESS;
}
