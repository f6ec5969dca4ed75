// The southbridge configuration record: the board's southbridge choices from
// Setup, in the form the two southbridge drivers use them. Each driver builds its
// own instance with ReadSbSetupConfig; the record is never handed to another
// module, but both drivers must read it the same way, so its layout is pinned.
#pragma once

#include <DriverSupportLib/DriverEntry.h>

// Fields are unsigned; a UINT32 field holds a one-byte Setup option zero-extended.
// Runs of options are spelled out one by one, under the names of their Setup bytes.
struct __attribute__((packed)) SbSetupConfig {
  UINT8 SataBlobSelect;
  UINT8 Usb1Port0Enable;
  UINT8 Usb1Port1Enable;
  UINT8 Usb1Port2Enable;
  UINT8 Usb1Port3Enable;
  UINT8 Usb1Port4Enable;
  UINT8 Usb2Port0Enable;
  UINT8 Usb2Port1Enable;
  UINT8 Usb2Port2Enable;
  UINT8 Usb2Port3Enable;
  UINT8 Usb2Port4Enable;
  UINT8 Usb3Port0Enable;
  UINT8 Usb3Port1Enable;
  UINT8 Usb3Port2Enable;
  UINT8 Usb3Port3Enable;
  UINT8 Usb4Port0Enable;
  UINT8 Usb4Port1Enable;
  UINT8 TpmDecodeEnable;
  // 1: Setup could not be read and only the defaults are here.
  UINT8 SetupDefaultsInUse;
  UINT8 SbOpt209;
  UINT32 SbOpt221;
  UINT8 SbOpt220;
  UINT8 SbOpt219;
  UINT8 SbOpt143;
  UINT8 SbOpt144;
  UINT8 SbOpt142;
  UINT8 SbOpt137;
  UINT8 SbOpt138;
  UINT8 SbOpt139;
  UINT8 SbOpt140;
  UINT32 SbOpt114;
  UINT8 SbOpt113;
  UINT8 SbOpt117;
  UINT8 SbOpt115;
  UINT8 SbOpt116;
  UINT8 SbOpt120;
  UINT8 SbOpt122;
  UINT8 SbOpt121;
  UINT8 SbOpt223;
  UINT8 SbOpt119;
  // Elements 0-6: SbOpt480 each; 7 and 8: always 0; 9: SbOpt215.
  UINT8 SbEnableArray[10];
  UINT8 SbOpt212;
  UINT8 Dev14ChannelSwap;
  UINT8 SbOpt175;
  UINT8 SbOpt079;  // 0xFF when SbOpt073 is 0
  UINT8 SbOpt176;
  UINT32 SataMode;
  UINT8 SbOpt078;
  UINT8 SbFlags148;   // bit i: bit 0 of SbOpt148 + i
  UINT8 SbFlags156;   // bit i: bit 0 of SbOpt156 + i
  UINT16 SbPairs164;  // bits 2i+1..2i: bits 1..0 of SbOpt164 + i
  UINT8 SbOpt177;     // 0 when SbOpt076 is exactly 1
  UINT8 SbOpt178;
  UINT8 SbOpt179;
  UINT8 SbOpt180;
  UINT8 SbOpt181;
  UINT8 SbOpt182;
  UINT8 SbOpt183;
  UINT8 SbOpt184;
  UINT8 SbOpt174;
  UINT8 SbOpt185;
  UINT8 SbOpt186;
  UINT8 SbOpt187;
  UINT8 SbOpt188;
  UINT8 SbOpt189;
  UINT8 SbOpt190;
  UINT8 SbOpt172;
  UINT32 SbOpt129;
  UINT8 SbOpt216;
  UINT8 SbOpt130;
  UINT8 SbOpt131;
  UINT8 SbOpt136;
  UINT8 SbOpt132;
  UINT8 SbOpt133;
  UINT8 SbOpt134;
  UINT8 SbOpt135;
  UINT8 SbOpt217;
  UINT8 SbOpt200;
  UINT8 SbOpt201;
  UINT8 SbOpt199;
  UINT8 SbOpt202;
  UINT8 SbOpt218;
  UINT8 SbFlags203;  // bits 0-4: bit 0 of SbOpt203 + i; bits 5-7 not mapped
  UINT16 SbOpt213;
  UINT32 SbOpt124;
  UINT8 SbOpt126;
  UINT8 SbOpt127;
  UINT32 SbOpt125;
  UINT32 Io550Reserve;
  UINT8 HpetEnable;
  UINT8 SbOpt191;
  UINT8 SbOpt192;
  UINT8 SbOpt193;
  UINT8 SbOpt194;
  UINT8 SbOpt195;
  UINT8 SbOpt196;
  UINT8 SbOpt197;
  UINT8 SbOpt211;
};

static_assert(offsetof(SbSetupConfig, SataBlobSelect) == 0);
static_assert(offsetof(SbSetupConfig, Usb1Port0Enable) == 1);
static_assert(offsetof(SbSetupConfig, Usb1Port4Enable) == 5);
static_assert(offsetof(SbSetupConfig, Usb2Port0Enable) == 6);
static_assert(offsetof(SbSetupConfig, Usb2Port4Enable) == 10);
static_assert(offsetof(SbSetupConfig, Usb3Port0Enable) == 11);
static_assert(offsetof(SbSetupConfig, Usb3Port3Enable) == 14);
static_assert(offsetof(SbSetupConfig, Usb4Port0Enable) == 15);
static_assert(offsetof(SbSetupConfig, Usb4Port1Enable) == 16);
static_assert(offsetof(SbSetupConfig, TpmDecodeEnable) == 17);
static_assert(offsetof(SbSetupConfig, SetupDefaultsInUse) == 18);
static_assert(offsetof(SbSetupConfig, SbOpt209) == 19);
static_assert(offsetof(SbSetupConfig, SbOpt221) == 20);
static_assert(offsetof(SbSetupConfig, SbOpt220) == 24);
static_assert(offsetof(SbSetupConfig, SbOpt219) == 25);
static_assert(offsetof(SbSetupConfig, SbOpt143) == 26);
static_assert(offsetof(SbSetupConfig, SbOpt144) == 27);
static_assert(offsetof(SbSetupConfig, SbOpt142) == 28);
static_assert(offsetof(SbSetupConfig, SbOpt137) == 29);
static_assert(offsetof(SbSetupConfig, SbOpt140) == 32);
static_assert(offsetof(SbSetupConfig, SbOpt114) == 33);
static_assert(offsetof(SbSetupConfig, SbOpt113) == 37);
static_assert(offsetof(SbSetupConfig, SbOpt117) == 38);
static_assert(offsetof(SbSetupConfig, SbOpt115) == 39);
static_assert(offsetof(SbSetupConfig, SbOpt116) == 40);
static_assert(offsetof(SbSetupConfig, SbOpt120) == 41);
static_assert(offsetof(SbSetupConfig, SbOpt122) == 42);
static_assert(offsetof(SbSetupConfig, SbOpt121) == 43);
static_assert(offsetof(SbSetupConfig, SbOpt223) == 44);
static_assert(offsetof(SbSetupConfig, SbOpt119) == 45);
static_assert(offsetof(SbSetupConfig, SbEnableArray) == 46);
static_assert(offsetof(SbSetupConfig, SbOpt212) == 56);
static_assert(offsetof(SbSetupConfig, Dev14ChannelSwap) == 57);
static_assert(offsetof(SbSetupConfig, SbOpt175) == 58);
static_assert(offsetof(SbSetupConfig, SbOpt079) == 59);
static_assert(offsetof(SbSetupConfig, SbOpt176) == 60);
static_assert(offsetof(SbSetupConfig, SataMode) == 61);
static_assert(offsetof(SbSetupConfig, SbOpt078) == 65);
static_assert(offsetof(SbSetupConfig, SbFlags148) == 66);
static_assert(offsetof(SbSetupConfig, SbFlags156) == 67);
static_assert(offsetof(SbSetupConfig, SbPairs164) == 68);
static_assert(offsetof(SbSetupConfig, SbOpt177) == 70);
static_assert(offsetof(SbSetupConfig, SbOpt178) == 71);
static_assert(offsetof(SbSetupConfig, SbOpt184) == 77);
static_assert(offsetof(SbSetupConfig, SbOpt174) == 78);
static_assert(offsetof(SbSetupConfig, SbOpt185) == 79);
static_assert(offsetof(SbSetupConfig, SbOpt190) == 84);
static_assert(offsetof(SbSetupConfig, SbOpt172) == 85);
static_assert(offsetof(SbSetupConfig, SbOpt129) == 86);
static_assert(offsetof(SbSetupConfig, SbOpt216) == 90);
static_assert(offsetof(SbSetupConfig, SbOpt130) == 91);
static_assert(offsetof(SbSetupConfig, SbOpt131) == 92);
static_assert(offsetof(SbSetupConfig, SbOpt136) == 93);
static_assert(offsetof(SbSetupConfig, SbOpt132) == 94);
static_assert(offsetof(SbSetupConfig, SbOpt135) == 97);
static_assert(offsetof(SbSetupConfig, SbOpt217) == 98);
static_assert(offsetof(SbSetupConfig, SbOpt200) == 99);
static_assert(offsetof(SbSetupConfig, SbOpt201) == 100);
static_assert(offsetof(SbSetupConfig, SbOpt199) == 101);
static_assert(offsetof(SbSetupConfig, SbOpt202) == 102);
static_assert(offsetof(SbSetupConfig, SbOpt218) == 103);
static_assert(offsetof(SbSetupConfig, SbFlags203) == 104);
static_assert(offsetof(SbSetupConfig, SbOpt213) == 105);
static_assert(offsetof(SbSetupConfig, SbOpt124) == 107);
static_assert(offsetof(SbSetupConfig, SbOpt126) == 111);
static_assert(offsetof(SbSetupConfig, SbOpt127) == 112);
static_assert(offsetof(SbSetupConfig, SbOpt125) == 113);
static_assert(offsetof(SbSetupConfig, Io550Reserve) == 117);
static_assert(offsetof(SbSetupConfig, HpetEnable) == 121);
static_assert(offsetof(SbSetupConfig, SbOpt191) == 122);
static_assert(offsetof(SbSetupConfig, SbOpt197) == 128);
static_assert(offsetof(SbSetupConfig, SbOpt211) == 129);
static_assert(sizeof(SbSetupConfig) == 130);

// A member of the build-time hook list: (record, Setup image or null when Setup
// could not be read). The image is 482 bytes and read-only to the hooks.
using SbSetupConfigHook = void (*)(SbSetupConfig* config, const UINT8* setup);

// Run in order after the defaults are written; ended by a null entry.
extern const SbSetupConfigHook SbSetupConfigHooks[];

// Reads Setup through the given runtime services and fills the whole record: the
// defaults first, then every hook of SbSetupConfigHooks. Never fails: without
// Setup the record keeps its defaults and SetupDefaultsInUse stays 1.
void ReadSbSetupConfig(EFI_RUNTIME_SERVICES* runtimeServices, SbSetupConfig* config);

// Moves the Setup options into the record; with a null image it leaves the
// defaults alone.
void MapSetupToSbConfig(SbSetupConfig* config, const UINT8* setup);
