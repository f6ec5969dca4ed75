// Event groups the DXE core signals. Producer: the DXE core and the boot manager (simulator: Events, Board); consumers:
// drivers that watch ready-to-boot (DriverSupportLib's WatchReadyToBoot), events of the two special types.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B
constexpr EFI_GUID EFI_EVENT_GROUP_READY_TO_BOOT = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
// 27ABF055-B1B8-4C26-8048-748F37BAA2DF: what EVT_SIGNAL_EXIT_BOOT_SERVICES joins.
constexpr EFI_GUID EFI_EVENT_GROUP_EXIT_BOOT_SERVICES = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
// 8BE0E274-3970-4B44-80C5-1AB9502F3BFC: signalled once, at the first ExitBootServices call, before the
// exit-boot-services group and while every boot service still works.
constexpr EFI_GUID EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES = {
    0x8BE0E274, 0x3970, 0x4B44, {0x80, 0xC5, 0x1A, 0xB9, 0x50, 0x2F, 0x3B, 0xFC}};
// 13FA7698-C831-49C7-87EA-8F43FCC25196: what EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE joins.
constexpr EFI_GUID EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
