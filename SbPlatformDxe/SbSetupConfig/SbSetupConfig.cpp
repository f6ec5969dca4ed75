// Setup to southbridge configuration: one routine shared by SbPlatformDxe and
// SbPolicyDxe, so that both drivers see the same choices.
#include "SbSetupConfig.h"

#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/SetupMap.h>

namespace {

// Used as a count: it bounds the loops that fill elements 0 to 6 here and in MapSetupToSbConfig.
constexpr UINTN kEnableArrayFromSetup = 7;  // elements 0-6 follow SbOpt480
// An index, unlike the count above. WriteDefaults gives element 9 no value, so without a Setup it
// reads 0 from the zero fill.
constexpr UINTN kEnableArrayFromSbOpt215 = 9;

// Bit 0 of count consecutive Setup bytes, as bits 0..count-1 of the result;
// the other bits of value are kept.
UINT8 PackBit0(UINT8 value, const UINT8* setup, UINTN first, UINTN count) {
  // count may be at most 8, since a higher bit would be cut off by the UINT8 cast, and setup must
  // hold first + count bytes.
  for (UINTN i = 0; i < count; ++i) {
    // Clears bit i before setting it, so an option of 0 also turns off a bit that was on. With
    // value 0xF0, count 5 and the bytes 1, 0, 3, 2, 1, the low bits become 10101 and bits 5-7
    // stay, giving 0xF5.
    value = UINT8((value & ~(1u << i)) | ((setup[first + i] & 1u) << i));
  }
  return value;
}

// One Setup byte and the record field it goes to, each offset held in a byte.
struct OptionCopy {
  UINT8 configOffset;
  UINT8 setupOffset;
};

template <UINTN ConfigOffset, UINTN SetupOffset, UINTN FieldWidth, UINTN TableWidth>
constexpr OptionCopy Option() {
  static_assert(FieldWidth == TableWidth, "the field is listed with the fields of another width");
  static_assert(ConfigOffset <= 0xFF && SetupOffset <= 0xFF, "an offset does not fit in a byte");
  return {UINT8(ConfigOffset), UINT8(SetupOffset)};
}

// The record field and the Setup byte share the name.
#define SB_OPTION(width, field) \
  Option<offsetof(SbSetupConfig, field), SetupField::field, sizeof(SbSetupConfig::field), width>()

// Copied as they are: a table of offsets is a fraction of the code that one
// assignment per field takes.
constexpr OptionCopy kByteOptions[] = {
    SB_OPTION(1, SataBlobSelect),  SB_OPTION(1, Usb1Port0Enable), SB_OPTION(1, Usb1Port1Enable),
    SB_OPTION(1, Usb1Port2Enable), SB_OPTION(1, Usb1Port3Enable), SB_OPTION(1, Usb1Port4Enable),
    SB_OPTION(1, Usb2Port0Enable), SB_OPTION(1, Usb2Port1Enable), SB_OPTION(1, Usb2Port2Enable),
    SB_OPTION(1, Usb2Port3Enable), SB_OPTION(1, Usb2Port4Enable), SB_OPTION(1, Usb3Port0Enable),
    SB_OPTION(1, Usb3Port1Enable), SB_OPTION(1, Usb3Port2Enable), SB_OPTION(1, Usb3Port3Enable),
    SB_OPTION(1, Usb4Port0Enable), SB_OPTION(1, Usb4Port1Enable), SB_OPTION(1, TpmDecodeEnable),
    SB_OPTION(1, SbOpt209),        SB_OPTION(1, SbOpt220),        SB_OPTION(1, SbOpt219),
    SB_OPTION(1, SbOpt143),        SB_OPTION(1, SbOpt144),        SB_OPTION(1, SbOpt142),
    SB_OPTION(1, SbOpt137),        SB_OPTION(1, SbOpt138),        SB_OPTION(1, SbOpt139),
    SB_OPTION(1, SbOpt140),        SB_OPTION(1, SbOpt113),        SB_OPTION(1, SbOpt117),
    SB_OPTION(1, SbOpt115),        SB_OPTION(1, SbOpt116),        SB_OPTION(1, SbOpt120),
    SB_OPTION(1, SbOpt122),        SB_OPTION(1, SbOpt121),        SB_OPTION(1, SbOpt223),
    SB_OPTION(1, SbOpt119),        SB_OPTION(1, SbOpt212),        SB_OPTION(1, Dev14ChannelSwap),
    SB_OPTION(1, SbOpt175),        SB_OPTION(1, SbOpt176),        SB_OPTION(1, SbOpt078),
    SB_OPTION(1, SbOpt178),        SB_OPTION(1, SbOpt179),        SB_OPTION(1, SbOpt180),
    SB_OPTION(1, SbOpt181),        SB_OPTION(1, SbOpt182),        SB_OPTION(1, SbOpt183),
    SB_OPTION(1, SbOpt184),        SB_OPTION(1, SbOpt174),        SB_OPTION(1, SbOpt185),
    SB_OPTION(1, SbOpt186),        SB_OPTION(1, SbOpt187),        SB_OPTION(1, SbOpt188),
    SB_OPTION(1, SbOpt189),        SB_OPTION(1, SbOpt190),        SB_OPTION(1, SbOpt172),
    SB_OPTION(1, SbOpt216),        SB_OPTION(1, SbOpt130),        SB_OPTION(1, SbOpt131),
    SB_OPTION(1, SbOpt136),        SB_OPTION(1, SbOpt132),        SB_OPTION(1, SbOpt133),
    SB_OPTION(1, SbOpt134),        SB_OPTION(1, SbOpt135),        SB_OPTION(1, SbOpt217),
    SB_OPTION(1, SbOpt200),        SB_OPTION(1, SbOpt201),        SB_OPTION(1, SbOpt199),
    SB_OPTION(1, SbOpt202),        SB_OPTION(1, SbOpt218),        SB_OPTION(1, SbOpt126),
    SB_OPTION(1, SbOpt127),        SB_OPTION(1, HpetEnable),      SB_OPTION(1, SbOpt191),
    SB_OPTION(1, SbOpt192),        SB_OPTION(1, SbOpt193),        SB_OPTION(1, SbOpt194),
    SB_OPTION(1, SbOpt195),        SB_OPTION(1, SbOpt196),        SB_OPTION(1, SbOpt197),
    SB_OPTION(1, SbOpt211),
};

// Zero-extended into 32-bit fields.
constexpr OptionCopy kWideOptions[] = {
    SB_OPTION(4, SbOpt221), SB_OPTION(4, SbOpt114), SB_OPTION(4, SataMode),     SB_OPTION(4, SbOpt129),
    SB_OPTION(4, SbOpt124), SB_OPTION(4, SbOpt125), SB_OPTION(4, Io550Reserve),
};

#undef SB_OPTION

// A 32-bit store anywhere in the packed record.
typedef UINT32 Unaligned32 __attribute__((may_alias, aligned(1)));

// Relies on the caller having zeroed the record: fields not named here are not touched.
void WriteDefaults(SbSetupConfig* config) {
  // Stays 1 unless MapSetupToSbConfig gets a Setup image, which tells a reader of the record where
  // its values came from.
  config->SetupDefaultsInUse = 1;
  config->SataBlobSelect = 0;
  config->SbEnableArray[7] = 0;
  config->SbEnableArray[8] = 0;
  for (UINTN i = 0; i < kEnableArrayFromSetup; ++i) config->SbEnableArray[i] = 1;
  // Ports of groups 1 to 3 start enabled. The two Usb4 ports are not listed, so they stay 0 when
  // there is no Setup.
  config->Usb1Port0Enable = 1;
  config->Usb1Port1Enable = 1;
  config->Usb1Port2Enable = 1;
  config->Usb1Port3Enable = 1;
  config->Usb1Port4Enable = 1;
  config->Usb2Port0Enable = 1;
  config->Usb2Port1Enable = 1;
  config->Usb2Port2Enable = 1;
  config->Usb2Port3Enable = 1;
  config->Usb2Port4Enable = 1;
  config->Usb3Port0Enable = 1;
  config->Usb3Port1Enable = 1;
  config->Usb3Port2Enable = 1;
  config->Usb3Port3Enable = 1;
  config->TpmDecodeEnable = 0;
}

}  // namespace

// The null entry ends the loop in ReadSbSetupConfig, so a further hook belongs before it. Hooks
// run in table order on the same record, and a later one can override an earlier one.
const SbSetupConfigHook SbSetupConfigHooks[] = {MapSetupToSbConfig, nullptr};

void ReadSbSetupConfig(EFI_RUNTIME_SERVICES* runtimeServices, SbSetupConfig* config) {
  // Zeroed first: a Setup shorter than the record leaves nothing undefined behind
  // its end, and fields without a default read as 0.
  UINT8 setup[kSetupSize];
  ZeroBytes(setup, sizeof setup);
  UINTN size = sizeof setup;
  const EFI_STATUS status =
      runtimeServices->GetVariable(kSetupVariableName, &kSetupVariableGuid, nullptr, &size, setup);

  ZeroBytes(config, sizeof *config);
  WriteDefaults(config);

  const UINT8* image = EFI_ERROR(status) ? nullptr : setup;
  for (const SbSetupConfigHook* hook = SbSetupConfigHooks; *hook != nullptr; ++hook) {
    (*hook)(config, image);
  }
}

void MapSetupToSbConfig(SbSetupConfig* config, const UINT8* setup) {
  if (setup == nullptr) {
    return;
  }
  namespace F = SetupField;
  config->SetupDefaultsInUse = 0;

  auto* record = reinterpret_cast<UINT8*>(config);
  for (const OptionCopy& option : kByteOptions) record[option.configOffset] = setup[option.setupOffset];
  for (const OptionCopy& option : kWideOptions) {
    *reinterpret_cast<Unaligned32*>(record + option.configOffset) = setup[option.setupOffset];
  }
  config->SbOpt079 = setup[F::SbOpt073] == 0 ? 0xFF : setup[F::SbOpt079];
  config->SbOpt177 = setup[F::SbOpt076] == 1 ? 0 : setup[F::SbOpt177];
  config->SbOpt213 = SetupRead(setup, F::SbOpt213);

  // Elements 7 and 8 have no Setup byte and keep their defaults.
  for (UINTN i = 0; i < kEnableArrayFromSetup; ++i) config->SbEnableArray[i] = setup[F::SbOpt480];
  config->SbEnableArray[kEnableArrayFromSbOpt215] = setup[F::SbOpt215];

  // Only the low bit (or two) of each option counts; the rest of every packed
  // field is kept as it was.
  config->SbFlags148 = PackBit0(config->SbFlags148, setup, F::SbOpt148, 8);
  config->SbFlags156 = PackBit0(config->SbFlags156, setup, F::SbOpt156, 8);
  config->SbFlags203 = PackBit0(config->SbFlags203, setup, F::SbOpt203, 5);
  UINT16 pairs = config->SbPairs164;
  for (UINTN i = 0; i < 8; ++i) {
    pairs = UINT16((pairs & ~(3u << (2 * i))) | ((setup[F::SbOpt164 + i] & 3u) << (2 * i)));
  }
  config->SbPairs164 = pairs;
}
