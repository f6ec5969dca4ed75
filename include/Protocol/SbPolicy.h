// Southbridge policy protocol: the board's chipset choices in one record, read at fixed offsets, with hooks.
// Producer: SbPolicyDxe; consumers: the chipset initialisation code (simulator: tests' ChipsetInit) and SbPlatformDxe.
#pragma once

#include <DriverSupportLib/Uefi.h>

// FDBF9134-F2DD-49E1-BFC4-F57888F5B091
constexpr EFI_GUID SB_POLICY_PROTOCOL_GUID = {
    0xFDBF9134, 0xF2DD, 0x49E1, {0xBF, 0xC4, 0xF5, 0x78, 0x88, 0xF5, 0xB0, 0x91}};

// The chipset initialisation code's configuration block, as the record carries
// its image: a field at block offset N sits at record offset N + 69. Options are
// named after their Setup bytes; the three block fields without a Setup source,
// whose meaning this system does not know, are named Unknown*. Everything not named is 0 in the record.
struct __attribute__((packed)) SB_POLICY_CONFIG_BLOCK {
  UINT8 Reserved000[33];
  UINT8 SbOpt209;
  UINT32 SbOpt221;
  UINT8 Reserved038[1];
  UINT8 SbOpt220;
  // Address of the register table copy.
  UINT64 RegisterTable;
  UINT8 Reserved048[1];
  UINT8 SbOpt219;
  UINT8 Reserved050[4];
  UINT8 SbOpt143;
  UINT8 Reserved055[3];
  UINT8 SbOpt144;
  UINT8 Reserved059[1];
  UINT8 SbOpt142;
  UINT8 Reserved061[6];
  UINT8 SbOpt137;
  UINT8 Reserved068[4];
  UINT8 SbOpt138;
  UINT8 Reserved073[4];
  UINT8 SbOpt139;
  UINT8 Reserved078[4];
  UINT8 SbOpt140;
  UINT8 Reserved083[4];
  UINT32 SbOpt114;
  UINT8 SbOpt113;
  UINT8 Reserved092[3];
  UINT8 SbOpt117;
  UINT8 Reserved096[2];
  UINT8 SbOpt115;
  UINT8 SbOpt116;
  UINT8 SbOpt120;
  UINT8 SbOpt122;
  UINT8 Reserved102[5];
  UINT8 SbOpt121;
  UINT8 SbOpt223;
  UINT8 Reserved109[7];
  UINT8 SbEnableArray[10];
  UINT8 Reserved126[16];
  UINT8 SbOpt212;
  // Block offset 143; its meaning belongs to the chipset code. Written only by the
  // fill hook: 0xFF820010 below southbridge revision 0x15, 0xFF830000 from it.
  UINT32 UnknownRevisionWord;
  UINT8 Reserved147[40];
  UINT8 Dev14ChannelSwap;
  UINT8 SbOpt175;
  // 0xFF when SbOpt073 is 0.
  UINT8 SbOpt079;
  UINT8 SbOpt176;
  UINT32 SataMode;
  UINT8 SbOpt078;
  UINT8 Reserved196[5];
  // Three groups of choices held packed and unpacked side by side.
  UINT8 SbFlags148;
  UINT8 SbFlags148Bits[8];
  UINT8 SbFlags156;
  UINT8 SbFlags156Bits[8];
  UINT16 SbPairs164;
  UINT8 SbPairs164Fields[8];
  // 0 when SbOpt076 is 1.
  UINT8 SbOpt177;
  UINT8 SbOpt178;
  UINT8 SbOpt179;
  UINT8 SbOpt180;
  UINT8 Reserved233[1];
  UINT8 SbOpt181;
  UINT8 SbOpt182;
  UINT8 SbOpt183;
  UINT8 SbOpt184;
  UINT8 Reserved238[1];
  UINT8 SbOpt174;
  UINT8 Reserved240[1];
  UINT8 SbOpt185;
  UINT8 SbOpt186;
  UINT8 SbOpt187;
  UINT8 SbOpt188;
  UINT8 SbOpt189;
  UINT8 SbOpt190;
  UINT8 SbOpt172;
  UINT8 Reserved248[24];
  // The same value as SbOpt079.
  UINT8 SbOpt079Copy;
  UINT8 Reserved273[5];
  UINT32 SbOpt129;
  UINT8 SbOpt216;
  UINT8 Reserved283[4];
  UINT8 SbOpt130;
  UINT8 SbOpt131;
  UINT8 Reserved289[1];
  UINT8 SbOpt136;
  UINT8 Reserved291[1];
  UINT8 SbOpt132;
  UINT8 SbOpt133;
  UINT8 SbOpt134;
  UINT8 SbOpt135;
  // Address of the codec table copy.
  UINT64 CodecTable;
  // Block offset 304; its meaning belongs to the chipset code. Always 0.
  UINT64 UnknownClearedQword;
  UINT8 SbOpt217;
  UINT8 Reserved313[8];
  UINT8 SbOpt200;
  UINT8 SbOpt201;
  UINT8 Reserved323[1];
  UINT8 SbOpt199;
  UINT8 Reserved325[1];
  UINT8 SbOpt202;
  UINT8 Reserved327[28];
  UINT8 SbOpt218;
  UINT8 Reserved356[4];
  // Bits 0-4 only.
  UINT8 SbFlags203;
  UINT16 SbOpt213;
  UINT8 Reserved363[17];
  UINT32 SbOpt124;
  UINT8 SbOpt126;
  UINT8 SbOpt127;
  UINT8 Reserved386[4];
  UINT32 SbOpt125;
  UINT8 Reserved394[255];
  UINT32 Io550Reserve;
  UINT8 Reserved653[1];
  UINT8 HpetEnable;
  UINT8 Reserved655[5];
  UINT8 SbOpt191;
  UINT8 SbOpt192;
  UINT8 SbOpt193;
  UINT8 SbOpt194;
  UINT8 SbOpt195;
  UINT8 SbOpt196;
  UINT8 SbOpt197;
  UINT8 Reserved667[178];
  // Kept in the record; the fill hook does not hand it on.
  UINT8 SbOpt211;
  UINT8 Reserved846[16];
  // Block offset 862; its meaning belongs to the chipset code. Set to 1 by the
  // fill hook when Setup was read.
  UINT8 UnknownSetupReadFlag;
  UINT8 Reserved863[10];
};
static_assert(sizeof(SB_POLICY_CONFIG_BLOCK) == 873);

// A hook slot: called by the chipset initialisation code with the x64 UEFI
// convention. Only the fill hook uses its arguments (record, configuration block).
using SB_POLICY_HOOK = void(EFIAPI*)(void* first, void* second);

constexpr UINTN kSbPolicyHookCount = 8;
constexpr UINTN kSbPolicySaveResumeScriptSlot = 3;
constexpr UINTN kSbPolicyFillConfigBlockSlot = 7;

struct __attribute__((packed)) SB_POLICY_PROTOCOL {
  UINT8 Reserved;
  UINT32 PolicyFlags;
  SB_POLICY_HOOK Hook[kSbPolicyHookCount];
  SB_POLICY_CONFIG_BLOCK ConfigImage;
  // 1 when Setup could not be read while the record was built.
  UINT8 SetupUnavailable;
};

// PolicyFlags: the controller mode and the two chipset choices that SbPlatformDxe
// reads through the protocol.
constexpr UINT32 kSbPolicySataModeMask = 0x7;        // low bits of SataMode
constexpr UINT32 kSbPolicySbOpt079Bit = 1u << 3;     // bit 0 of SbOpt079
constexpr UINT32 kSbPolicyChannelSwapBit = 1u << 4;  // bit 0 of Dev14ChannelSwap

static_assert(sizeof(SB_POLICY_PROTOCOL) == 943);
static_assert(offsetof(SB_POLICY_PROTOCOL, Reserved) == 0);
static_assert(offsetof(SB_POLICY_PROTOCOL, PolicyFlags) == 1);
static_assert(offsetof(SB_POLICY_PROTOCOL, Hook) == 5);
static_assert(sizeof(SB_POLICY_HOOK) == 8);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage) == 69);
static_assert(offsetof(SB_POLICY_PROTOCOL, SetupUnavailable) == 942);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt209) == 102);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt221) == 103);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt220) == 108);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.RegisterTable) == 109);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt219) == 118);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt143) == 123);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt144) == 127);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt142) == 129);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt137) == 136);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt138) == 141);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt139) == 146);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt140) == 151);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt114) == 156);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt113) == 160);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt117) == 164);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt115) == 167);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt116) == 168);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt120) == 169);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt122) == 170);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt121) == 176);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt223) == 177);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbEnableArray) == 185);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt212) == 211);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.UnknownRevisionWord) == 212);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.Dev14ChannelSwap) == 256);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt175) == 257);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt079) == 258);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt176) == 259);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SataMode) == 260);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt078) == 264);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbFlags148) == 270);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbFlags148Bits) == 271);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbFlags156) == 279);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbFlags156Bits) == 280);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbPairs164) == 288);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbPairs164Fields) == 290);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt177) == 298);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt178) == 299);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt179) == 300);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt180) == 301);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt181) == 303);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt182) == 304);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt183) == 305);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt184) == 306);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt174) == 308);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt185) == 310);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt186) == 311);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt187) == 312);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt188) == 313);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt189) == 314);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt190) == 315);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt172) == 316);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt079Copy) == 341);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt129) == 347);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt216) == 351);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt130) == 356);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt131) == 357);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt136) == 359);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt132) == 361);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt133) == 362);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt134) == 363);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt135) == 364);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.CodecTable) == 365);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.UnknownClearedQword) == 373);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt217) == 381);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt200) == 390);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt201) == 391);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt199) == 393);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt202) == 395);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt218) == 424);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbFlags203) == 429);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt213) == 430);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt124) == 449);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt126) == 453);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt127) == 454);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt125) == 459);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.Io550Reserve) == 718);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.HpetEnable) == 723);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt191) == 729);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt192) == 730);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt193) == 731);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt194) == 732);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt195) == 733);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt196) == 734);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt197) == 735);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.SbOpt211) == 914);
static_assert(offsetof(SB_POLICY_PROTOCOL, ConfigImage.UnknownSetupReadFlag) == 931);

// The HD Audio codec table that the record's CodecTable points to: entries of a
// codec's vendor/device identifier and the address of its pin list, ended by an
// entry whose identifier is 0xFFFFFFFF and whose address is all ones.
struct __attribute__((packed)) SB_POLICY_CODEC_ENTRY {
  UINT32 CodecId;
  UINT64 PinList;
};
static_assert(sizeof(SB_POLICY_CODEC_ENTRY) == 12);
static_assert(offsetof(SB_POLICY_CODEC_ENTRY, PinList) == 4);

// A pin list entry: a codec node and its pin configuration default; the list ends
// with node 0xFF and value 0xFFFFFFFF.
struct __attribute__((packed)) SB_POLICY_PIN_CONFIG {
  UINT8 Node;
  UINT32 ConfigDefault;
};
static_assert(sizeof(SB_POLICY_PIN_CONFIG) == 5);
static_assert(offsetof(SB_POLICY_PIN_CONFIG, ConfigDefault) == 1);

constexpr UINT32 kSbPolicyCodecListEnd = 0xFFFFFFFF;
constexpr UINT64 kSbPolicyCodecAddressEnd = 0xFFFFFFFFFFFFFFFFull;
constexpr UINT8 kSbPolicyPinNodeEnd = 0xFF;
constexpr UINT32 kSbPolicyPinListEnd = 0xFFFFFFFF;
