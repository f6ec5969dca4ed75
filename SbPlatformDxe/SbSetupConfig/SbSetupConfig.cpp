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

// Returns no status: when the read fails the caller still gets a complete record, made of
// defaults.
void ReadSbSetupConfig(EFI_RUNTIME_SERVICES* runtimeServices, SbSetupConfig* config) {
  // Zeroed first: a Setup shorter than the record leaves nothing undefined behind
  // its end, and fields without a default read as 0.
  UINT8 setup[kSetupSize];
  FillBytes(setup, sizeof setup, 0);
  // On input the buffer's capacity. A Setup larger than kSetupSize fails the read and leads to the
  // defaults, while a shorter one counts as read and its missing tail is mapped as zeros.
  UINTN size = sizeof setup;
  const EFI_STATUS status =
      runtimeServices->GetVariable(kSetupVariableName, &kSetupVariableGuid, nullptr, &size, setup);

  // Must come before the defaults, which it would erase, and before the hooks, whose bit packing
  // keeps the bits it does not set.
  FillBytes(config, sizeof *config, 0);
  WriteDefaults(config);

  // Any read error, a missing variable included, becomes a null image, which hooks must accept.
  const UINT8* image = EFI_ERROR(status) ? nullptr : setup;
  for (const SbSetupConfigHook* hook = SbSetupConfigHooks; *hook != nullptr; ++hook) {
    (*hook)(config, image);
  }
}

// Needs a record that is already initialised and an image of the full kSetupSize, because the
// bytes are indexed without a length check.
void MapSetupToSbConfig(SbSetupConfig* config, const UINT8* setup) {
  if (setup == nullptr) {
    return;
  }
  namespace F = SetupField;
  config->SetupDefaultsInUse = 0;

  // Has an effect in PciArrivalWork only when SataMode is 1: zero picks the default blob file, any
  // other value the selected one.
  config->SataBlobSelect = setup[F::SataBlobSelect];
  config->Usb1Port0Enable = setup[F::Usb1Port0Enable];
  config->Usb1Port1Enable = setup[F::Usb1Port1Enable];
  config->Usb1Port2Enable = setup[F::Usb1Port2Enable];
  config->Usb1Port3Enable = setup[F::Usb1Port3Enable];
  config->Usb1Port4Enable = setup[F::Usb1Port4Enable];
  config->Usb2Port0Enable = setup[F::Usb2Port0Enable];
  config->Usb2Port1Enable = setup[F::Usb2Port1Enable];
  config->Usb2Port2Enable = setup[F::Usb2Port2Enable];
  config->Usb2Port3Enable = setup[F::Usb2Port3Enable];
  config->Usb2Port4Enable = setup[F::Usb2Port4Enable];
  config->Usb3Port0Enable = setup[F::Usb3Port0Enable];
  config->Usb3Port1Enable = setup[F::Usb3Port1Enable];
  config->Usb3Port2Enable = setup[F::Usb3Port2Enable];
  config->Usb3Port3Enable = setup[F::Usb3Port3Enable];
  config->Usb4Port0Enable = setup[F::Usb4Port0Enable];
  config->Usb4Port1Enable = setup[F::Usb4Port1Enable];
  config->TpmDecodeEnable = setup[F::TpmDecodeEnable];

  config->SbOpt209 = setup[F::SbOpt209];
  config->SbOpt221 = setup[F::SbOpt221];
  config->SbOpt220 = setup[F::SbOpt220];
  config->SbOpt219 = setup[F::SbOpt219];
  config->SbOpt143 = setup[F::SbOpt143];
  config->SbOpt144 = setup[F::SbOpt144];
  config->SbOpt142 = setup[F::SbOpt142];
  config->SbOpt137 = setup[F::SbOpt137];
  config->SbOpt138 = setup[F::SbOpt138];
  config->SbOpt139 = setup[F::SbOpt139];
  config->SbOpt140 = setup[F::SbOpt140];
  config->SbOpt114 = setup[F::SbOpt114];
  config->SbOpt113 = setup[F::SbOpt113];
  config->SbOpt117 = setup[F::SbOpt117];
  config->SbOpt115 = setup[F::SbOpt115];
  config->SbOpt116 = setup[F::SbOpt116];
  config->SbOpt120 = setup[F::SbOpt120];
  config->SbOpt122 = setup[F::SbOpt122];
  config->SbOpt121 = setup[F::SbOpt121];
  config->SbOpt223 = setup[F::SbOpt223];
  config->SbOpt119 = setup[F::SbOpt119];
  config->SbOpt212 = setup[F::SbOpt212];
  config->Dev14ChannelSwap = setup[F::Dev14ChannelSwap];
  config->SbOpt175 = setup[F::SbOpt175];
  // SbOpt073 is not stored itself but gates this field: at 0 the result is 0xFF whatever SbOpt079
  // says, otherwise an SbOpt079 of 3 stays 3.
  config->SbOpt079 = setup[F::SbOpt073] == 0 ? 0xFF : setup[F::SbOpt079];
  config->SbOpt176 = setup[F::SbOpt176];
  // At 1, PciArrivalWork loads the SATA blob and stops the boot if that fails.
  config->SataMode = setup[F::SataMode];
  config->SbOpt078 = setup[F::SbOpt078];
  // Only an SbOpt076 of exactly 1 forces 0; with 0 or 2 the SbOpt177 byte passes through.
  config->SbOpt177 = setup[F::SbOpt076] == 1 ? 0 : setup[F::SbOpt177];
  config->SbOpt178 = setup[F::SbOpt178];
  config->SbOpt179 = setup[F::SbOpt179];
  config->SbOpt180 = setup[F::SbOpt180];
  config->SbOpt181 = setup[F::SbOpt181];
  config->SbOpt182 = setup[F::SbOpt182];
  config->SbOpt183 = setup[F::SbOpt183];
  config->SbOpt184 = setup[F::SbOpt184];
  config->SbOpt174 = setup[F::SbOpt174];
  config->SbOpt185 = setup[F::SbOpt185];
  config->SbOpt186 = setup[F::SbOpt186];
  config->SbOpt187 = setup[F::SbOpt187];
  config->SbOpt188 = setup[F::SbOpt188];
  config->SbOpt189 = setup[F::SbOpt189];
  config->SbOpt190 = setup[F::SbOpt190];
  config->SbOpt172 = setup[F::SbOpt172];
  config->SbOpt129 = setup[F::SbOpt129];
  config->SbOpt216 = setup[F::SbOpt216];
  config->SbOpt130 = setup[F::SbOpt130];
  config->SbOpt131 = setup[F::SbOpt131];
  config->SbOpt136 = setup[F::SbOpt136];
  config->SbOpt132 = setup[F::SbOpt132];
  config->SbOpt133 = setup[F::SbOpt133];
  config->SbOpt134 = setup[F::SbOpt134];
  config->SbOpt135 = setup[F::SbOpt135];
  config->SbOpt217 = setup[F::SbOpt217];
  config->SbOpt200 = setup[F::SbOpt200];
  config->SbOpt201 = setup[F::SbOpt201];
  config->SbOpt199 = setup[F::SbOpt199];
  config->SbOpt202 = setup[F::SbOpt202];
  config->SbOpt218 = setup[F::SbOpt218];
  config->SbOpt213 = SetupRead(setup, F::SbOpt213);
  config->SbOpt124 = setup[F::SbOpt124];
  config->SbOpt126 = setup[F::SbOpt126];
  config->SbOpt127 = setup[F::SbOpt127];
  config->SbOpt125 = setup[F::SbOpt125];
  config->Io550Reserve = setup[F::Io550Reserve];
  config->HpetEnable = setup[F::HpetEnable];
  config->SbOpt191 = setup[F::SbOpt191];
  config->SbOpt192 = setup[F::SbOpt192];
  config->SbOpt193 = setup[F::SbOpt193];
  config->SbOpt194 = setup[F::SbOpt194];
  config->SbOpt195 = setup[F::SbOpt195];
  config->SbOpt196 = setup[F::SbOpt196];
  config->SbOpt197 = setup[F::SbOpt197];
  config->SbOpt211 = setup[F::SbOpt211];

  // Elements 7 and 8 have no Setup byte and keep their defaults.
  for (UINTN i = 0; i < kEnableArrayFromSetup; ++i) config->SbEnableArray[i] = setup[F::SbOpt480];
  config->SbEnableArray[kEnableArrayFromSbOpt215] = setup[F::SbOpt215];

  // Only the low bit (or two) of each option counts; the rest of every packed
  // field is kept as it was.
  config->SbFlags148 = PackBit0(config->SbFlags148, setup, F::SbOpt148, 8);
  config->SbFlags156 = PackBit0(config->SbFlags156, setup, F::SbOpt156, 8);
  // Five options only: bits 5-7 keep what the record held, which is 0 after the zero fill in
  // ReadSbSetupConfig.
  config->SbFlags203 = PackBit0(config->SbFlags203, setup, F::SbOpt203, 5);
  UINT16 pairs = config->SbPairs164;
  for (UINTN i = 0; i < 8; ++i) {
    // Option i lands in bits 2i and 2i+1, cut to two bits so that a larger byte cannot spill into
    // its neighbour: 5 is stored as 1. The bytes 1, 2, 0, 3 followed by four zeros give 0x01 +
    // 0x08 + 0xC0 = 0x00C9. Eight pairs fill all 16 bits, so no earlier bit survives.
    pairs = UINT16((pairs & ~(3u << (2 * i))) | ((setup[F::SbOpt164 + i] & 3u) << (2 * i)));
  }
  config->SbPairs164 = pairs;
}
