// The warning prompt: takes over bank 2 of the hardware monitor, then polls the
// keyboard and the real-time clock until the user presses O (the boot goes on)
// or P, or the time limit in Setup runs out (the board powers off).
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/SetupMap.h>

#include "HwmGuard.h"

namespace {

// Hardware monitor: bank select register 0x4E, bank in its low three bits.
constexpr UINT16 kHwmIndexPort = 0x295;
constexpr UINT16 kHwmDataPort = 0x296;
constexpr UINT8 kHwmBankSelect = 0x4E;
constexpr UINT8 kHwmBankKeepMask = 0xF8;
constexpr UINT8 kPromptBank = 2;
// What the prompt writes, in order; the level comes from Setup.
constexpr UINT8 kHwmRegister01 = 0x01;
constexpr UINT8 kHwmRegister02 = 0x02;
constexpr UINT8 kHwmRegister05 = 0x05;
constexpr UINT8 kHwmRegister06 = 0x06;
constexpr UINT8 kHwmRegister07 = 0x07;
constexpr UINT8 kHwmRegister09 = 0x09;

// Real-time clock: BCD, 24-hour; index bit 7 keeps NMIs masked.
constexpr UINT16 kRtcIndexPort = 0x70;
constexpr UINT16 kRtcDataPort = 0x71;
constexpr UINT8 kRtcSeconds = 0x00;
constexpr UINT8 kRtcMinutes = 0x02;
constexpr UINT8 kRtcHours = 0x04;
constexpr UINT8 kRtcStatusA = 0x0A;
constexpr UINT8 kRtcNmiMask = 0x80;
constexpr UINT8 kRtcUpdateInProgress = 0x80;

constexpr UINT32 kSecondsPerDay = 86400;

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

// A time register, converted from BCD.
UINT32 ClockRegister(UINT8 reg) {
  PortOut8(kRtcIndexPort, UINT8(reg | kRtcNmiMask));
  const UINT8 value = PortIn8(kRtcDataPort);
  return UINT32(value >> 4) * 10 + (value & 0x0F);
}

struct TimeOfDay {
  UINT32 hours;
  UINT32 seconds;  // since midnight
};

// One reading of the clock: the update in progress is waited out once, then the
// three registers are read back to back. Once the flag reads clear the clock
// holds still for at least 244 us, far longer than the reads take, so the time
// never mixes registers from both sides of an update (a minute or an hour off,
// or a day off at midnight) as separate waits per register could.
TimeOfDay ReadTimeOfDay() {
  UINT8 status;
  do {
    PortOut8(kRtcIndexPort, kRtcStatusA | kRtcNmiMask);
    status = PortIn8(kRtcDataPort);
  } while ((status & kRtcUpdateInProgress) != 0);
  const UINT32 hours = ClockRegister(kRtcHours);
  const UINT32 minutes = ClockRegister(kRtcMinutes);
  const UINT32 seconds = ClockRegister(kRtcSeconds);
  return {hours, (hours * 60 + minutes) * 60 + seconds};
}

// The board goes off some time after the write; until then the caller loops on.
void PowerOff() {
  const UINT16 control = PortIn16(kPm1ControlPort);
  PortOut16(kPm1ControlPort, UINT16((control & kPm1SleepBitsMask) | kPm1SoftOffAndSleepEnable));
}

// O: the boot goes on. P: off. Anything else, or no key: wait on.
void WaitForAnswer(UINT32 deadline) {
  bool pastMidnight = false;
  for (;;) {
    const TimeOfDay now = ReadTimeOfDay();
    // A deadline beyond midnight is due in the next day once the clock has
    // wrapped; it moves back by a day only once. The wrap is judged on the same
    // reading as the time compared below, so the two always belong to one day.
    if (!pastMidnight && deadline >= kSecondsPerDay && now.hours == 0) {
      deadline -= kSecondsPerDay;
      pastMidnight = true;
    }
    if (now.seconds >= deadline) PowerOff();

    EFI_INPUT_KEY key = {0, 0};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conIn = LibSystemTable->ConIn;
    if (EFI_ERROR(conIn->ReadKeyStroke(conIn, &key))) continue;
    if (key.UnicodeChar == u'O' || key.UnicodeChar == u'o') return;
    if (key.UnicodeChar == u'P' || key.UnicodeChar == u'p') PowerOff();
  }
}

}  // namespace

void EFIAPI RunWarningPrompt(EFI_EVENT event, void* /*context*/) {
  // Once only: a later installation of the trigger finds no event.
  LibBootServices->CloseEvent(event);

  UINT8 setup[kSetupSize];
  FillBytes(setup, sizeof setup, 0);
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

  const UINT32 deadline = ReadTimeOfDay().seconds + UINT32(setup[SetupField::HwmGuardTimeout]) * 60;
  WaitForAnswer(deadline);

  BankWrite(kPromptBank, kHwmRegister09, saved09);
  BankWrite(kPromptBank, kHwmRegister02, saved02);
}
