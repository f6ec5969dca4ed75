// The Setup record: every byte this system reads or writes, by name. The record
// is packed and little-endian; wider fields may start at any offset, so they are
// reached through the accessors below, never through a cast.
#pragma once

#include <DriverSupportLib/DriverEntry.h>

// A Setup field wider than one byte.
template <typename T>
struct SetupWideField {
  // Byte offset from the start of the record. The width comes from T, and because this is a type
  // of its own, a plain one-byte offset passed to the accessors does not compile.
  UINTN offset;
};

namespace SetupField {

// One-byte fields: the value is the decimal byte offset, for setup[SetupField::X].
constexpr UINTN TcgOpt030 = 30;
constexpr UINTN TcgOpt031 = 31;
constexpr UINTN TcgOpt032 = 32;
constexpr UINTN TcgOpt033 = 33;
constexpr UINTN TcgOpt034 = 34;
constexpr UINTN TpmDecodeEnable = 35;
constexpr UINTN TcgOpt036 = 36;
constexpr UINTN TcgOpt037 = 37;
constexpr UINTN TcgOpt038 = 38;
constexpr UINTN TcgOpt039 = 39;
constexpr UINTN TpmDisallowed = 40;
constexpr UINTN TcgOpt041 = 41;
constexpr UINTN SbOpt073 = 73;
constexpr UINTN SataMode = 74;
constexpr UINTN SataBlobSelect = 75;
constexpr UINTN SbOpt076 = 76;
constexpr UINTN SbOpt077 = 77;
// The port switches of Usb1, Usb2 and Usb3 run without a gap from 89 to 102, but Usb3 has four
// ports where the first two have five. Usb4 starts at 108, so its offsets cannot be computed by
// continuing the run.
constexpr UINTN Usb1Port0Enable = 89;
constexpr UINTN Usb1Port1Enable = 90;
constexpr UINTN Usb1Port2Enable = 91;
constexpr UINTN Usb1Port3Enable = 92;
constexpr UINTN Usb1Port4Enable = 93;
constexpr UINTN Usb2Port0Enable = 94;
constexpr UINTN Usb2Port1Enable = 95;
constexpr UINTN Usb2Port2Enable = 96;
constexpr UINTN Usb2Port3Enable = 97;
constexpr UINTN Usb2Port4Enable = 98;
constexpr UINTN Usb3Port0Enable = 99;
constexpr UINTN Usb3Port1Enable = 100;
constexpr UINTN Usb3Port2Enable = 101;
constexpr UINTN Usb3Port3Enable = 102;
constexpr UINTN Usb4Port0Enable = 108;
constexpr UINTN Usb4Port1Enable = 109;
constexpr UINTN Io550Reserve = 123;
constexpr UINTN Dev14ChannelSwap = 173;
constexpr UINTN HpetEnable = 210;
constexpr UINTN SbOpt292 = 292;
constexpr UINTN HwmGuardEnable = 413;
constexpr UINTN HwmGuardTimeout = 415;
constexpr UINTN HwmGuardLevel = 416;
constexpr UINTN CaseOpenReport = 421;
constexpr UINTN CaseOpenClear = 422;
constexpr UINTN TuneOpt438 = 438;
constexpr UINTN TuneOpt442 = 442;
constexpr UINTN TuneOpt443 = 443;
constexpr UINTN TuneOpt460 = 460;
constexpr UINTN TuneLevel = 461;
constexpr UINTN TuneOpt470 = 470;
constexpr UINTN SbOpt480 = 480;

// Arrays of one-byte fields: the first byte's offset.
constexpr UINTN PstateFid = 462;  // byte i: P-state i
// Starts right after the four PstateFid bytes, 462 to 465, and covers 466 to 469. An index of 4
// would read PstateVid's first byte through PstateFid, or TuneOpt470 through PstateVid.
constexpr UINTN PstateVid = 466;
// The length of both arrays. They lie back to back, so it cannot grow without overlapping the next
// field.
constexpr UINTN kPstateCount = 4;

// Wider fields.
constexpr SetupWideField<UINT16> TuneMemClock{343};
// This field and the next three are adjacent: 446 to 447, 448 to 451, 452 to 453 and 454 to 457. A
// wrong width in one of them would overwrite the start of its neighbour.
constexpr SetupWideField<UINT16> TuneCpuClock{446};
constexpr SetupWideField<UINT32> TuneCpuVoltage{448};
constexpr SetupWideField<UINT16> TuneNbClock{452};
// Offset 454 is not a multiple of 4, so a 32-bit pointer to this field would be misaligned.
constexpr SetupWideField<UINT32> TuneNbVoltage{454};
constexpr SetupWideField<UINT16> TuneRefClock{474};
// Takes bytes 213 and 214, which is why the one-byte options below go from 212 to 215.
constexpr SetupWideField<UINT16> SbOpt213{213};

// Options passed through to chipset code outside this system, by offset.
constexpr UINTN SbOpt078 = 78;
constexpr UINTN SbOpt079 = 79;
constexpr UINTN SbOpt113 = 113;
constexpr UINTN SbOpt114 = 114;
constexpr UINTN SbOpt115 = 115;
constexpr UINTN SbOpt116 = 116;
constexpr UINTN SbOpt117 = 117;
constexpr UINTN SbOpt119 = 119;
constexpr UINTN SbOpt120 = 120;
constexpr UINTN SbOpt121 = 121;
constexpr UINTN SbOpt122 = 122;
constexpr UINTN SbOpt124 = 124;
constexpr UINTN SbOpt125 = 125;
constexpr UINTN SbOpt126 = 126;
constexpr UINTN SbOpt127 = 127;
constexpr UINTN SbOpt129 = 129;
constexpr UINTN SbOpt130 = 130;
constexpr UINTN SbOpt131 = 131;
constexpr UINTN SbOpt132 = 132;
constexpr UINTN SbOpt133 = 133;
constexpr UINTN SbOpt134 = 134;
constexpr UINTN SbOpt135 = 135;
constexpr UINTN SbOpt136 = 136;
constexpr UINTN SbOpt137 = 137;
constexpr UINTN SbOpt138 = 138;
constexpr UINTN SbOpt139 = 139;
constexpr UINTN SbOpt140 = 140;
constexpr UINTN SbOpt142 = 142;
constexpr UINTN SbOpt143 = 143;
constexpr UINTN SbOpt144 = 144;
constexpr UINTN SbOpt148 = 148;
constexpr UINTN SbOpt149 = 149;
constexpr UINTN SbOpt150 = 150;
constexpr UINTN SbOpt151 = 151;
constexpr UINTN SbOpt152 = 152;
constexpr UINTN SbOpt153 = 153;
constexpr UINTN SbOpt154 = 154;
constexpr UINTN SbOpt155 = 155;
constexpr UINTN SbOpt156 = 156;
constexpr UINTN SbOpt157 = 157;
constexpr UINTN SbOpt158 = 158;
constexpr UINTN SbOpt159 = 159;
constexpr UINTN SbOpt160 = 160;
constexpr UINTN SbOpt161 = 161;
constexpr UINTN SbOpt162 = 162;
constexpr UINTN SbOpt163 = 163;
constexpr UINTN SbOpt164 = 164;
constexpr UINTN SbOpt165 = 165;
constexpr UINTN SbOpt166 = 166;
constexpr UINTN SbOpt167 = 167;
constexpr UINTN SbOpt168 = 168;
constexpr UINTN SbOpt169 = 169;
constexpr UINTN SbOpt170 = 170;
constexpr UINTN SbOpt171 = 171;
constexpr UINTN SbOpt172 = 172;
// Byte 173 is left out of this run because it is named above as Dev14ChannelSwap, as are 123 and
// 210 under their own names.
constexpr UINTN SbOpt174 = 174;
constexpr UINTN SbOpt175 = 175;
constexpr UINTN SbOpt176 = 176;
constexpr UINTN SbOpt177 = 177;
constexpr UINTN SbOpt178 = 178;
constexpr UINTN SbOpt179 = 179;
constexpr UINTN SbOpt180 = 180;
constexpr UINTN SbOpt181 = 181;
constexpr UINTN SbOpt182 = 182;
constexpr UINTN SbOpt183 = 183;
constexpr UINTN SbOpt184 = 184;
constexpr UINTN SbOpt185 = 185;
constexpr UINTN SbOpt186 = 186;
constexpr UINTN SbOpt187 = 187;
constexpr UINTN SbOpt188 = 188;
constexpr UINTN SbOpt189 = 189;
constexpr UINTN SbOpt190 = 190;
constexpr UINTN SbOpt191 = 191;
constexpr UINTN SbOpt192 = 192;
constexpr UINTN SbOpt193 = 193;
constexpr UINTN SbOpt194 = 194;
constexpr UINTN SbOpt195 = 195;
constexpr UINTN SbOpt196 = 196;
constexpr UINTN SbOpt197 = 197;
constexpr UINTN SbOpt199 = 199;
constexpr UINTN SbOpt200 = 200;
constexpr UINTN SbOpt201 = 201;
constexpr UINTN SbOpt202 = 202;
constexpr UINTN SbOpt203 = 203;
constexpr UINTN SbOpt204 = 204;
constexpr UINTN SbOpt205 = 205;
constexpr UINTN SbOpt206 = 206;
constexpr UINTN SbOpt207 = 207;
constexpr UINTN SbOpt209 = 209;
constexpr UINTN SbOpt211 = 211;
constexpr UINTN SbOpt212 = 212;
constexpr UINTN SbOpt215 = 215;
constexpr UINTN SbOpt216 = 216;
constexpr UINTN SbOpt217 = 217;
constexpr UINTN SbOpt218 = 218;
constexpr UINTN SbOpt219 = 219;
constexpr UINTN SbOpt220 = 220;
constexpr UINTN SbOpt221 = 221;
constexpr UINTN SbOpt223 = 223;

}  // namespace SetupField

// Builds the value byte by byte, lowest offset first as the least significant, so alignment does
// not matter. With 0x20 at 343 and 0x03 at 344, TuneMemClock reads as 0x0320, or 800. Nothing
// checks the length: setup must reach at least offset + sizeof(T) bytes.
template <typename T>
constexpr T SetupRead(const UINT8* setup, SetupWideField<T> field) {
  T value = 0;
  for (UINTN i = 0; i < sizeof(T); ++i) {
    // The byte is widened to T before the shift, so the top byte of a 32-bit field is not shifted
    // into the sign bit of an int. The outer cast narrows the promoted result back to T.
    value = T(value | T(T(setup[field.offset + i]) << (8 * i)));
  }
  return value;
}

// The inverse of SetupRead. It stores exactly sizeof(T) bytes and leaves the neighbouring fields
// alone. T is deduced from both the field and the value, so the types must match: a plain 800 for
// a UINT16 field does not compile, UINT16(800) does.
template <typename T>
constexpr void SetupWrite(UINT8* setup, SetupWideField<T> field, T value) {
  for (UINTN i = 0; i < sizeof(T); ++i) {
    // Keeps the low 8 bits of the shifted value. Writing 0x12345678 to TuneCpuVoltage stores 0x78,
    // 0x56, 0x34 and 0x12 at 448 to 451.
    setup[field.offset + i] = UINT8(value >> (8 * i));
  }
}

// A wide field must fit with its last byte, so the width is added: 474 + 2 needs a record of at
// least 476 bytes.
static_assert(SetupField::TuneRefClock.offset + sizeof(UINT16) <= kSetupSize);
// 480 is the highest offset named here, so this check covers the other fields as well. A field
// added beyond it needs a check of its own.
static_assert(SetupField::SbOpt480 < kSetupSize);
