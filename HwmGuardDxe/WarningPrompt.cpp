// The warning prompt: takes over bank 2 of the hardware monitor, then polls the
// keyboard, the real-time clock and a timer until the user presses O (the boot
// goes on) or P, or the time limit in Setup runs out (the board powers off).
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/SetupMap.h>

#include "HwmGuard.h"

namespace {

// Hardware monitor: bank select register 0x4E, bank in bits 0-3 (as the chassis
// intrusion driver selects it); bits 4-7 are kept.
constexpr UINT16 kHwmIndexPort = 0x295;
constexpr UINT16 kHwmDataPort = 0x296;
constexpr UINT8 kHwmBankSelect = 0x4E;
constexpr UINT8 kHwmBankKeepMask = 0xF0;
constexpr UINT8 kPromptBank = 2;
// What the prompt writes, in order; the level comes from Setup.
constexpr UINT8 kHwmRegister01 = 0x01;
constexpr UINT8 kHwmRegister02 = 0x02;
constexpr UINT8 kHwmRegister05 = 0x05;
constexpr UINT8 kHwmRegister06 = 0x06;
constexpr UINT8 kHwmRegister07 = 0x07;
constexpr UINT8 kHwmRegister09 = 0x09;

// Real-time clock; index bit 7 keeps NMIs masked. Status B says how the time
// bytes are stored: BCD or binary, 24- or 12-hour with PM in bit 7 of the hours.
constexpr UINT16 kRtcIndexPort = 0x70;
constexpr UINT16 kRtcDataPort = 0x71;
constexpr UINT8 kRtcSeconds = 0x00;
constexpr UINT8 kRtcMinutes = 0x02;
constexpr UINT8 kRtcHours = 0x04;
constexpr UINT8 kRtcStatusA = 0x0A;
constexpr UINT8 kRtcStatusB = 0x0B;
constexpr UINT8 kRtcNmiMask = 0x80;
constexpr UINT8 kRtcUpdateInProgress = 0x80;  // status A
constexpr UINT8 kRtcBinary = 0x04;            // status B
constexpr UINT8 kRtc24Hour = 0x02;            // status B
constexpr UINT8 kRtcPm = 0x80;                // hours, 12-hour clock

constexpr UINT32 kSecondsPerDay = 86400;
constexpr UINT64 kTimerUnitsPerSecond = 10'000'000;  // 100 ns

// ACPI PM1 control: sleep type 5 (soft off) with SLP_EN.
constexpr UINT16 kPm1ControlPort = 0x804;
constexpr UINT16 kPm1SleepBitsMask = 0xC3FF;
constexpr UINT16 kPm1SoftOffAndSleepEnable = 0x3400;

void SelectBank(UINT8 bank) {
  PortOut8(kHwmIndexPort, kHwmBankSelect);
  const UINT8 select = PortIn8(kHwmDataPort);
  PortOut8(kHwmDataPort, UINT8((select & kHwmBankKeepMask) | bank));
}

UINT8 BankRead(UINT8 bank, UINT8 reg) {
  SelectBank(bank);
  PortOut8(kHwmIndexPort, reg);
  return PortIn8(kHwmDataPort);
}

void BankWrite(UINT8 bank, UINT8 reg, UINT8 value) {
  SelectBank(bank);
  PortOut8(kHwmIndexPort, reg);
  PortOut8(kHwmDataPort, value);
}

UINT8 ClockRegister(UINT8 reg) {
  PortOut8(kRtcIndexPort, UINT8(reg | kRtcNmiMask));
  return PortIn8(kRtcDataPort);
}

UINT32 ClockNumber(UINT8 value, UINT8 statusB) {
  if ((statusB & kRtcBinary) != 0) return value;
  return UINT32(value >> 4) * 10 + (value & 0x0F);
}

// 0-23 from the hours byte; on a 12-hour clock 12 AM is 0 and 12 PM is 12.
UINT32 ClockHours(UINT8 value, UINT8 statusB) {
  if ((statusB & kRtc24Hour) != 0) return ClockNumber(value, statusB);
  return ClockNumber(UINT8(value & ~kRtcPm), statusB) % 12 + ((value & kRtcPm) != 0 ? 12 : 0);
}

struct TimeOfDay {
  UINT32 hours;
  UINT32 seconds;  // since midnight
};

// One reading of the clock: the update in progress is waited out once (the time
// bytes are not valid until the update ends), then status B and the three time
// registers are read back to back. Once the flag reads clear the clock holds
// still for at least 244 us, far longer than the reads take, so the time never
// mixes registers from both sides of an update (a minute or an hour off, or a
// day off at midnight) as separate waits per register could.
TimeOfDay ReadTimeOfDay() {
  UINT8 status;
  do {
    status = ClockRegister(kRtcStatusA);
  } while ((status & kRtcUpdateInProgress) != 0);
  const UINT8 statusB = ClockRegister(kRtcStatusB);
  const UINT32 hours = ClockHours(ClockRegister(kRtcHours), statusB);
  const UINT32 minutes = ClockNumber(ClockRegister(kRtcMinutes), statusB);
  const UINT32 seconds = ClockNumber(ClockRegister(kRtcSeconds), statusB);
  return {hours, (hours * 60 + minutes) * 60 + seconds};
}

// The board goes off some time after the write; until then the caller loops on.
void PowerOff() {
  const UINT16 control = PortIn16(kPm1ControlPort);
  PortOut16(kPm1ControlPort, UINT16((control & kPm1SleepBitsMask) | kPm1SoftOffAndSleepEnable));
}

// A key, if one is waiting. Before the consoles are connected the system table
// has no ConIn: no key then.
bool ReadKey(EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conIn = LibSystemTable->ConIn;
  if (conIn == nullptr) return false;
  return !EFI_ERROR(conIn->ReadKeyStroke(conIn, key));
}

// O: the boot goes on. P: off. Anything else, or no key: wait on. The key is
// read before the clock, so an answer typed in time wins over the limit.
void WaitForAnswer(UINT32 deadline, EFI_EVENT timer) {
  bool pastMidnight = false;
  for (;;) {
    EFI_INPUT_KEY key = {0, 0};
    if (ReadKey(&key)) {
      if (key.UnicodeChar == u'O' || key.UnicodeChar == u'o') return;
      if (key.UnicodeChar == u'P' || key.UnicodeChar == u'p') PowerOff();
    }

    const TimeOfDay now = ReadTimeOfDay();
    // A deadline beyond midnight is due in the next day once the clock has
    // wrapped; it moves back by a day only once. The wrap is judged on the same
    // reading as the time compared below, so the two always belong to one day.
    if (!pastMidnight && deadline >= kSecondsPerDay && now.hours == 0) {
      deadline -= kSecondsPerDay;
      pastMidnight = true;
    }
    // The timer's limit holds whatever the clock does: from then on every pass
    // is past the deadline.
    if (LibBootServices->CheckEvent(timer) == EFI_SUCCESS) deadline = 0;
    if (now.seconds >= deadline) PowerOff();
  }
}

}  // namespace

void EFIAPI RunWarningPrompt(EFI_EVENT event, void* /*context*/) {
  // Once only: a later installation of the trigger finds no event.
  LibBootServices->CloseEvent(event);

  UINT8 setup[kSetupSize];
  ZeroBytes(setup, sizeof setup);
  UINTN setupSize = sizeof setup;
  if (EFI_ERROR(LibRuntimeServices->GetVariable(kSetupVariableName, &kSetupVariableGuid, nullptr, &setupSize, setup))) {
    return;
  }
  if (setup[SetupField::HwmGuardEnable] != 1) return;
  const UINT8 level = setup[SetupField::HwmGuardLevel];

  const UINT8 saved02 = BankRead(kPromptBank, kHwmRegister02);
  const UINT8 saved09 = BankRead(kPromptBank, kHwmRegister09);
  BankWrite(kPromptBank, kHwmRegister09, level);
  BankWrite(kPromptBank, kHwmRegister01, 0x32);
  BankWrite(kPromptBank, kHwmRegister06, 0xFF);
  BankWrite(kPromptBank, kHwmRegister05, level);
  BankWrite(kPromptBank, kHwmRegister07, 0x60);
  BankWrite(kPromptBank, kHwmRegister02, 0x00);

  const UINT32 limit = UINT32(setup[SetupField::HwmGuardTimeout]) * 60;
  const UINT32 deadline = ReadTimeOfDay().seconds + limit;
  // The limit again on the boot services' timer, for a clock that never gets
  // there: stopped (SET left set, its divider held in reset after a lost
  // battery) or reading garbage. Set once the clock's deadline is taken, it ends
  // no earlier than a running clock does, so that one ends the prompt as ever.
  EFI_EVENT timer = nullptr;
  if (EFI_ERROR(LibBootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer))) {
    timer = nullptr;
  } else {
    LibBootServices->SetTimer(timer, TimerRelative, UINT64(limit) * kTimerUnitsPerSecond);
  }
  WaitForAnswer(deadline, timer);
  LibBootServices->CloseEvent(timer);

  BankWrite(kPromptBank, kHwmRegister09, saved09);
  BankWrite(kPromptBank, kHwmRegister02, saved02);
}
