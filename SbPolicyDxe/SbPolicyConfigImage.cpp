// The configuration image: which fields of the consumer's block come from Setup,
// and how the packed choices are also laid out one per byte.
#include <DriverSupportLib/HwAccess.h>

#include "SbPolicyDxe.h"

namespace {

template <UINTN ConfigWidth, UINTN BlockWidth>
constexpr UINT8 SameWidth() {
  static_assert(ConfigWidth == BlockWidth, "a field changes width between the two records");
  return UINT8(ConfigWidth);
}

template <UINTN ConfigOffset>
constexpr UINT8 ConfigOffsetByte() {
  static_assert(ConfigOffset <= 0xFF, "a configuration offset does not fit in a byte");
  return UINT8(ConfigOffset);
}

// Four bytes a field: the configuration record is under 256 bytes, the block is not.
struct MappedField {
  UINT16 blockOffset;
  UINT8 configOffset;
  UINT8 width;
};

// A configuration field copied unchanged to the block field of the same name.
#define SB_MAPPED(field)                                                                                 \
  MappedField {                                                                                          \
    UINT16(offsetof(SB_POLICY_CONFIG_BLOCK, field)), ConfigOffsetByte<offsetof(SbSetupConfig, field)>(), \
        SameWidth<sizeof(SbSetupConfig::field), sizeof(SB_POLICY_CONFIG_BLOCK::field)>()                 \
  }

// Walked twice: FillConfigImage uses both offsets of a row, CopySetupFieldsToBlock only the block
// offset, so a new row takes effect in both. A configuration field without a row reaches the image
// only if FillConfigImage assigns it by name, as it does SbOpt211.
constexpr MappedField kMappedFields[] = {
    SB_MAPPED(SbOpt209),      SB_MAPPED(SbOpt221),   SB_MAPPED(SbOpt220),         SB_MAPPED(SbOpt219),
    SB_MAPPED(SbOpt143),      SB_MAPPED(SbOpt144),   SB_MAPPED(SbOpt142),         SB_MAPPED(SbOpt137),
    SB_MAPPED(SbOpt138),      SB_MAPPED(SbOpt139),   SB_MAPPED(SbOpt140),         SB_MAPPED(SbOpt114),
    SB_MAPPED(SbOpt113),      SB_MAPPED(SbOpt117),   SB_MAPPED(SbOpt115),         SB_MAPPED(SbOpt116),
    SB_MAPPED(SbOpt120),      SB_MAPPED(SbOpt122),   SB_MAPPED(SbOpt121),         SB_MAPPED(SbOpt223),
    SB_MAPPED(SbEnableArray), SB_MAPPED(SbOpt212),   SB_MAPPED(Dev14ChannelSwap), SB_MAPPED(SbOpt175),
    SB_MAPPED(SbOpt079),      SB_MAPPED(SbOpt176),   SB_MAPPED(SataMode),         SB_MAPPED(SbOpt078),
    SB_MAPPED(SbFlags148),    SB_MAPPED(SbFlags156), SB_MAPPED(SbPairs164),       SB_MAPPED(SbOpt177),
    SB_MAPPED(SbOpt178),      SB_MAPPED(SbOpt179),   SB_MAPPED(SbOpt180),         SB_MAPPED(SbOpt181),
    SB_MAPPED(SbOpt182),      SB_MAPPED(SbOpt183),   SB_MAPPED(SbOpt184),         SB_MAPPED(SbOpt174),
    SB_MAPPED(SbOpt185),      SB_MAPPED(SbOpt186),   SB_MAPPED(SbOpt187),         SB_MAPPED(SbOpt188),
    SB_MAPPED(SbOpt189),      SB_MAPPED(SbOpt190),   SB_MAPPED(SbOpt172),         SB_MAPPED(SbOpt129),
    SB_MAPPED(SbOpt216),      SB_MAPPED(SbOpt130),   SB_MAPPED(SbOpt131),         SB_MAPPED(SbOpt136),
    SB_MAPPED(SbOpt132),      SB_MAPPED(SbOpt133),   SB_MAPPED(SbOpt134),         SB_MAPPED(SbOpt135),
    SB_MAPPED(SbOpt217),      SB_MAPPED(SbOpt200),   SB_MAPPED(SbOpt201),         SB_MAPPED(SbOpt199),
    SB_MAPPED(SbOpt202),      SB_MAPPED(SbOpt218),   SB_MAPPED(SbFlags203),       SB_MAPPED(SbOpt213),
    SB_MAPPED(SbOpt124),      SB_MAPPED(SbOpt126),   SB_MAPPED(SbOpt127),         SB_MAPPED(SbOpt125),
    SB_MAPPED(Io550Reserve),  SB_MAPPED(HpetEnable), SB_MAPPED(SbOpt191),         SB_MAPPED(SbOpt192),
    SB_MAPPED(SbOpt193),      SB_MAPPED(SbOpt194),   SB_MAPPED(SbOpt195),         SB_MAPPED(SbOpt196),
    SB_MAPPED(SbOpt197),
};

#undef SB_MAPPED

// Block fields that the image derives from the mapped ones.
struct DerivedField {
  UINT16 blockOffset;
  UINT16 width;
};

#define SB_DERIVED(field) \
  DerivedField { UINT16(offsetof(SB_POLICY_CONFIG_BLOCK, field)), UINT16(sizeof(SB_POLICY_CONFIG_BLOCK::field)) }

// Used only on the way to the consumer's block. A new derived field needs its computation in
// FillConfigImage and a row here, or the block never receives it.
constexpr DerivedField kDerivedFields[] = {
    SB_DERIVED(SbOpt079Copy),
    SB_DERIVED(SbFlags148Bits),
    SB_DERIVED(SbFlags156Bits),
    SB_DERIVED(SbPairs164Fields),
};

#undef SB_DERIVED

constexpr UINT8 kSbFlags203Mask = 0x1F;  // five choices; the high bits stay 0

// Splits a packed value into one byte per choice, lowest bits first: 0xE4 at 2 bits each gives 0,
// 1, 2, 3. Both bitsEach and the largest shift must stay below 32, the width of the operands.
void Unpack(UINT8* bytes, UINTN count, UINT32 packed, UINTN bitsEach) {
  const UINT32 mask = (1u << bitsEach) - 1;
  for (UINTN i = 0; i < count; ++i) {
    bytes[i] = UINT8((packed >> (i * bitsEach)) & mask);
  }
}

// A field of at most a few bytes, copied a byte at a time: all this driver
// copies, so CopyBytes' wide paths stay out of its image. The records are apart
// (or the same one, which copies each byte onto itself).
void CopyField(UINT8* to, const UINT8* from, UINTN width) {
  for (UINTN i = 0; i < width; ++i) to[i] = from[i];
}

}  // namespace

void FillConfigImage(SB_POLICY_CONFIG_BLOCK* image, const SbSetupConfig* config) {
  auto* to = reinterpret_cast<UINT8*>(image);
  const auto* from = reinterpret_cast<const UINT8*>(config);
  for (const MappedField& field : kMappedFields) {
    CopyField(to + field.blockOffset, from + field.configOffset, field.width);
  }
  image->SbFlags203 = UINT8(image->SbFlags203 & kSbFlags203Mask);
  image->SbOpt079Copy = image->SbOpt079;
  Unpack(image->SbFlags148Bits, sizeof image->SbFlags148Bits, image->SbFlags148, 1);
  Unpack(image->SbFlags156Bits, sizeof image->SbFlags156Bits, image->SbFlags156, 1);
  Unpack(image->SbPairs164Fields, sizeof image->SbPairs164Fields, image->SbPairs164, 2);
  image->SbOpt211 = config->SbOpt211;
  image->UnknownClearedQword = 0;
}

void CopySetupFieldsToBlock(SB_POLICY_CONFIG_BLOCK* block, const SB_POLICY_CONFIG_BLOCK* image) {
  auto* to = reinterpret_cast<UINT8*>(block);
  const auto* from = reinterpret_cast<const UINT8*>(image);
  for (const MappedField& field : kMappedFields) {
    CopyField(to + field.blockOffset, from + field.blockOffset, field.width);
  }
  for (const DerivedField& field : kDerivedFields) {
    CopyField(to + field.blockOffset, from + field.blockOffset, field.width);
  }
}
