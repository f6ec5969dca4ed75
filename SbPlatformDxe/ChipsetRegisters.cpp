// The chipset registers the driver programs itself: USB port disables and TPM
// decode at start-up; once PCI devices exist, the XHCI subsystem IDs and the
// northbridge's MMIO routing around the southbridge's fixed window. Every write
// is recorded in the S3 boot script as it is made.
#include <DriverSupportLib/BootScript.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>
#include <Guid/XhciSubsystemIdHob.h>

#include "SbPlatformDxe.h"

#ifndef SB_SUBSYSTEM_VENDOR_ID
#error "SB_SUBSYSTEM_VENDOR_ID, the board's PCI subsystem vendor ID, is a build setting"
#endif

namespace {

constexpr UINT32 kSaved8 = EfiPciWidthUint8 | PCI_WIDTH_SAVE;
constexpr UINT32 kSaved32 = EfiPciWidthUint32 | PCI_WIDTH_SAVE;

// --- USB port disables and TPM decode ----------------------------------------------

// A set bit disables the port of that number. The enables are consecutive bytes of
// the configuration record, port 0 first. Brace-initialised, so a value that
// does not fit its field does not compile.
struct __attribute__((packed)) UsbPortDisable {
  UINT32 Register;    // packed PCI address, bus 0
  UINT8 FirstEnable;  // offset in SbSetupConfig
  UINT8 Ports;
};
constexpr UsbPortDisable kUsbPortDisables[] = {
    {PciAddress(0, 0x12, 0, 0x42), offsetof(SbSetupConfig, Usb1Port0Enable), 5},
    {PciAddress(0, 0x13, 0, 0x42), offsetof(SbSetupConfig, Usb2Port0Enable), 5},
    {PciAddress(0, 0x16, 0, 0x42), offsetof(SbSetupConfig, Usb3Port0Enable), 4},
    {PciAddress(0, 0x14, 5, 0x42), offsetof(SbSetupConfig, Usb4Port0Enable), 2},
};

constexpr UINT64 kTpmDecodeRegister = PciAddress(0, 0x14, 3, 0x7C);
constexpr UINT8 kTpmDecodeBits = 0x05;

// --- XHCI subsystem IDs ----------------------------------------------------------------

constexpr UINT32 kXhciFunctions[] = {PciAddress(0, 0x10, 0, 0), PciAddress(0, 0x10, 1, 0)};
constexpr UINT8 kXhciIdRegister = 0x00;
constexpr UINT8 kXhciSubsystemRegister = 0x2C;
constexpr UINT8 kXhciIndex = 0x48;
constexpr UINT8 kXhciData = 0x4C;
// Indirect register 4, bit 8: cleared around the subsystem ID write.
constexpr UINT32 kXhciSubsystemIndirect = 4;
constexpr UINT32 kXhciSubsystemWriteBit = 0x100;
constexpr UINT32 kNoSubsystemValue = 0xFFFFFFFF;
constexpr UINT16 kSubsystemVendorId = SB_SUBSYSTEM_VENDOR_ID;
static_assert(SB_SUBSYSTEM_VENDOR_ID >= 0 && SB_SUBSYSTEM_VENDOR_ID <= 0xFFFF, "a 16-bit PCI vendor ID");

// --- MMIO routing ------------------------------------------------------------------------

// Inputs of the southbridge window: each an address's bits 31-16.
constexpr UINT64 kLpcWindowRegister = PciAddress(0, 0x14, 3, 0xA2);
constexpr UINT32 kSbWindowWords[] = {0xFED80352, 0xFED80322, 0xFED80336, 0xFED80326};

// Northbridge address map: base/limit register pairs, address bits 39-16 in bits
// 31-8; read and write enables in the base, the non-posted flag in the limit.
constexpr UINT64 kPairBase[] = {PciAddress(0, 0x18, 1, 0x80), PciAddress(0, 0x18, 1, 0x88),
                                PciAddress(0, 0x18, 1, 0x90)};
constexpr UINT64 kPairLimit[] = {PciAddress(0, 0x18, 1, 0x84), PciAddress(0, 0x18, 1, 0x8C),
                                 PciAddress(0, 0x18, 1, 0x94)};
constexpr UINT32 kReadWriteEnable = 0x3;
constexpr UINT32 kNonPosted = 0x80;

// Where pair 0 lies against the window [lo, hi], all in 64 KB units.
enum class Placement { Below, RunsInto, Spans, StartsInside, Inside, Above };

Placement Place(UINT16 b0, UINT16 l0, UINT16 lo, UINT16 hi) {
  if (b0 < lo) {
    if (l0 < lo) return Placement::Below;
    return l0 <= hi ? Placement::RunsInto : Placement::Spans;
  }
  if (b0 <= hi) {
    return l0 > hi ? Placement::StartsInside : Placement::Inside;
  }
  return Placement::Above;
}

bool ReadXhciSubsystemHob(UINT32* value) {
  void* hob = FindConfigurationTable(LibSystemTable, &HOB_LIST_GUID);
  if (hob == nullptr || EFI_ERROR(SeekHobByGuid(&XHCI_SUBSYSTEM_ID_HOB_GUID, &hob))) {
    return false;
  }
  auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  // A HOB too short for its value carries none.
  if (guidHob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT32)) {
    return false;
  }
  CopyBytes(value, HobData(guidHob), sizeof *value);
  return *value != kNoSubsystemValue;
}

void SetXhciSubsystemWrite(UINT64 function, bool allowed) {
  PciRbWrite(kSaved32, function + kXhciIndex, kXhciSubsystemIndirect);
  const UINT32 data = UINT32(PciRbRead(EfiPciWidthUint32, function + kXhciData));
  PciRbWrite(kSaved32, function + kXhciData,
             allowed ? (data & ~kXhciSubsystemWriteBit) : (data | kXhciSubsystemWriteBit));
}

}  // namespace

void ProgramSbRegisters(const SbSetupConfig* config) {
  if (config->HpetEnable != 0) {
    ArmHpetPublication();
  }

  // Disable bits are only ever set here: a controller with every port enabled is
  // not touched.
  const auto* record = reinterpret_cast<const UINT8*>(config);
  for (const UsbPortDisable& usb : kUsbPortDisables) {
    UINT8 disabled = 0;
    for (UINT8 port = 0; port < usb.Ports; ++port) {
      if (record[usb.FirstEnable + port] == 0) {
        disabled |= UINT8(1u << port);
      }
    }
    if (disabled != 0) {
      PciRbModify(kSaved8, usb.Register, disabled, 0);
    }
  }

  if (config->TpmDecodeEnable != 0) {
    PciRbModify(kSaved8, kTpmDecodeRegister, kTpmDecodeBits, 0);
  } else {
    PciRbModify(kSaved8, kTpmDecodeRegister, 0, kTpmDecodeBits);
  }
}

void ProgramXhciSubsystemIds() {
  // Only the first controller may have its value from the pre-memory phase.
  UINT32 hobValue = 0;
  const bool fromHob = ReadXhciSubsystemHob(&hobValue);
  for (UINTN i = 0; i < sizeof kXhciFunctions / sizeof kXhciFunctions[0]; ++i) {
    const UINT64 function = kXhciFunctions[i];
    SetXhciSubsystemWrite(function, true);
    const UINT32 source =
        i == 0 && fromHob ? hobValue : UINT32(PciRbRead(EfiPciWidthUint32, function + kXhciIdRegister));
    PciRbWrite(kSaved32, function + kXhciSubsystemRegister, (source & 0xFFFF0000u) | kSubsystemVendorId);
    SetXhciSubsystemWrite(function, false);
  }
}

void SplitMmioAroundSbWindow() {
  UINT16 lo = UINT16(PciRbRead(EfiPciWidthUint16, kLpcWindowRegister));
  UINT16 hi = lo;
  for (UINTN word : kSbWindowWords) {
    const UINT16 value = MmioRead16(word);
    if (value < lo) lo = value;
    if (value > hi) hi = value;
  }

  const UINT16 b0 = UINT16(PciRbRead(EfiPciWidthUint32, kPairBase[0]) >> 8);
  const UINT16 l0 = UINT16(PciRbRead(EfiPciWidthUint32, kPairLimit[0]) >> 8);
  const UINT16 below = UINT16(lo - 1);
  const UINT16 above = UINT16(hi + 1);

  // Pair 0 keeps what lies outside the window; pair 1 routes the window itself,
  // non-posted; pair 2 takes what a spanning pair 0 had above it. A pair 0 wholly
  // inside the window is switched off (its range kept, its enables cleared), one
  // wholly above it stays as it is.
  const Placement placement = Place(b0, l0, lo, hi);
  UINT16 base0 = b0;
  UINT16 limit0 = l0;
  UINT32 enables0 = kReadWriteEnable;
  switch (placement) {
    case Placement::Below:
    case Placement::Above: break;
    case Placement::RunsInto:
    case Placement::Spans: limit0 = below; break;
    case Placement::StartsInside: base0 = above; break;
    case Placement::Inside: enables0 = 0; break;
  }

  PciRbWrite(kSaved32, kPairBase[0], (UINT32(base0) << 8) + enables0);
  PciRbWrite(kSaved32, kPairLimit[0], UINT32(limit0) << 8);
  if (hi != 0) {
    PciRbWrite(kSaved32, kPairBase[1], (UINT32(lo) << 8) + kReadWriteEnable);
    PciRbWrite(kSaved32, kPairLimit[1], (UINT32(hi) << 8) + kNonPosted);
  }
  if (placement == Placement::Spans && l0 != 0) {
    PciRbWrite(kSaved32, kPairBase[2], (UINT32(above) << 8) + kReadWriteEnable);
    PciRbWrite(kSaved32, kPairLimit[2], UINT32(l0) << 8);
  }
}
