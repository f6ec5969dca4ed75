// The GCD memory and I/O space maps behind the DXE services table of a simulated
// boot, driven through the table a driver finds in the configuration table.
#include <DriverSupportLib/DxeServicesTable.h>
#include <gtest/gtest.h>

#include <string>

#include "board/Board.h"

namespace {

// Calls the memory and I/O space services through the function pointers of the DXE services table
// and reads the effect back as descriptors or as a whole map. The fixture starts a boot and finds
// the table, and the tests then add, claim, free and remove ranges in it. The calls of a test
// build on one another, so their order matters: a range must be added before it can be claimed,
// and freed by its owner before it can be removed. Refused calls are followed by a look at the
// range to show that it was left as it was.
constexpr UINT64 kCapabilities = EFI_MEMORY_RUNTIME | EFI_MEMORY_WP | EFI_MEMORY_WB | EFI_MEMORY_WT | EFI_MEMORY_UC;

// GoogleTest constructs a new fixture for each test, so every test has its own board and nothing
// added in one is seen in another.
class Gcd : public ::testing::Test {
 protected:
  // The boot has to begin before the lookup, because the table is found through the system table
  // of the core that is running.
  Gcd() {
    board.BeginBoot();
    dxe = static_cast<DXE_SERVICES*>(FindConfigurationTable(board.Core().SystemTable(), &DXE_SERVICES_TABLE_GUID));
  }

  // Returns the descriptor of the range that contains the address, which need not be the range's
  // base. The descriptor is zeroed first, so a failed lookup is recorded as a test failure without
  // handing back indeterminate fields.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Memory(EFI_PHYSICAL_ADDRESS address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    EXPECT_EQ(dxe->GetMemorySpaceDescriptor(address, &d), EFI_SUCCESS);
    return d;
  }
  EFI_GCD_IO_SPACE_DESCRIPTOR Io(EFI_PHYSICAL_ADDRESS address) {
    EFI_GCD_IO_SPACE_DESCRIPTOR d{};
    EXPECT_EQ(dxe->GetIoSpaceDescriptor(address, &d), EFI_SUCCESS);
    return d;
  }

  sim::Board board;
  DXE_SERVICES* dxe = nullptr;
  int image = 0, device = 0;  // their addresses serve as owner handles
};

TEST_F(Gcd, TheTableIsInstalledAndTheMapsStartEmpty) {
  ASSERT_NE(dxe, nullptr);
  EXPECT_EQ(dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(dxe->Hdr.HeaderSize, sizeof(DXE_SERVICES));

  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
  ASSERT_EQ(dxe->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  // An empty map is still one descriptor: a single non-existent range that spans the whole space.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(map[0].BaseAddress, 0u);
  EXPECT_EQ(map[0].Length, sim::DxeServices::kMemorySpaceSize);
  EXPECT_EQ(map[0].GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(board.Core().BootServices()->FreePool(map), EFI_SUCCESS) << "the map is the caller's pool";
}

TEST_F(Gcd, AMemoryRangeIsAddedClaimedGivenAttributesAndFreed) {
  ASSERT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x1000, kCapabilities), EFI_SUCCESS);
  // An address inside the range, 0x10 past its base, must find the same descriptor as the base
  // does.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = Memory(0xFEC00010);
  EXPECT_EQ(d.BaseAddress, 0xFEC00000u);
  EXPECT_EQ(d.Length, 0x1000u);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(d.Capabilities, kCapabilities);
  EXPECT_EQ(d.Attributes, 0u);
  EXPECT_EQ(d.ImageHandle, nullptr);
  // Base plus length is the first address outside: 0xFEC00000 + 0x1000 = 0xFEC01000.
  EXPECT_EQ(Memory(0xFEC01000).GcdMemoryType, EfiGcdMemoryTypeNonExistent);

  // With EfiGcdAllocateAddress the base is an input that names the exact address wanted, so it is
  // set before the claim.
  EFI_PHYSICAL_ADDRESS base = 0xFEC00000;
  ASSERT_EQ(dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &base, &image,
                                     &device),
            EFI_SUCCESS);
  d = Memory(0xFEC00000);
  EXPECT_EQ(d.ImageHandle, &image);
  EXPECT_EQ(d.DeviceHandle, &device);
  EXPECT_EQ(dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &base, &device,
                                     nullptr),
            EFI_NOT_FOUND)
      << "already owned";

  EXPECT_EQ(dxe->SetMemorySpaceAttributes(0xFEC00000, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  EXPECT_EQ(Memory(0xFEC00000).Attributes, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  // EFI_MEMORY_WC is deliberately absent from kCapabilities. Adding it there would make this call
  // acceptable and the check meaningless.
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(0xFEC00000, 0x1000, EFI_MEMORY_WC), EFI_UNSUPPORTED) << "not a capability";
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(0xFEC00010, 0x1000, EFI_MEMORY_UC), EFI_INVALID_PARAMETER)
      << "attributes are set on whole pages";
  // Neither of the two refused calls above may have altered the attributes set before them.
  EXPECT_EQ(Memory(0xFEC00000).Attributes, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);

  // Removal is tried at three stages: while owned it is denied, once freed it succeeds, and when
  // the range is already gone it finds nothing.
  EXPECT_EQ(dxe->RemoveMemorySpace(0xFEC00000, 0x1000), EFI_ACCESS_DENIED) << "still owned";
  EXPECT_EQ(dxe->FreeMemorySpace(0xFEC00000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(Memory(0xFEC00000).ImageHandle, nullptr);
  EXPECT_EQ(dxe->FreeMemorySpace(0xFEC00000, 0x1000), EFI_NOT_FOUND);
  EXPECT_EQ(dxe->RemoveMemorySpace(0xFEC00000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(Memory(0xFEC00000).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(dxe->RemoveMemorySpace(0xFEC00000, 0x1000), EFI_NOT_FOUND);
}

TEST_F(Gcd, AddAndClaimRefuseWhatTheMapCannotGive) {
  // The range runs from 0xFED00000 to 0xFED03FFF. The overlapping add below starts at 0xFED03000
  // and so shares just its last page, and the claim of 0x5000 bytes runs one page past its end.
  ASSERT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeReserved, 0xFED00000, 0x4000, kCapabilities), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS base = 0xFED00000;
  // The calls run in row order while the array is being initialised, so all of them have been made
  // before the loop compares a single status. The I/O row asks for ports 0xFFFF and 0x10000, of
  // which the second lies one past the port space.
  struct Case {
    const char* what;
    EFI_STATUS status;
    EFI_STATUS expected;
  } cases[] = {
      {"overlapping add", dxe->AddMemorySpace(EfiGcdMemoryTypeReserved, 0xFED03000, 0x2000, 0), EFI_ACCESS_DENIED},
      {"empty add", dxe->AddMemorySpace(EfiGcdMemoryTypeReserved, 0xFEE00000, 0, 0), EFI_INVALID_PARAMETER},
      {"non-existent add", dxe->AddMemorySpace(EfiGcdMemoryTypeNonExistent, 0xFEE00000, 0x1000, 0),
       EFI_INVALID_PARAMETER},
      {"add beyond the space",
       dxe->AddMemorySpace(EfiGcdMemoryTypeReserved, sim::DxeServices::kMemorySpaceSize - 0x1000, 0x2000, 0),
       EFI_UNSUPPORTED},
      {"claim of another type",
       dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &base, &image,
                                nullptr),
       EFI_NOT_FOUND},
      {"claim running off the range",
       dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, 0x5000, &base, &image, nullptr),
       EFI_NOT_FOUND},
      {"claim without an owner",
       dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, 0x1000, &base, nullptr, nullptr),
       EFI_INVALID_PARAMETER},
      {"I/O add beyond 64 KiB", dxe->AddIoSpace(EfiGcdIoTypeIo, 0xFFFF, 2), EFI_UNSUPPORTED},
      {"I/O add of an unknown type", dxe->AddIoSpace(EFI_GCD_IO_TYPE(EfiGcdIoTypeMaximum), 0x500, 2),
       EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // A claim that had taken effect in part would have split the range and shortened this
  // descriptor.
  EXPECT_EQ(Memory(0xFED00000).Length, 0x4000u) << "failed calls leave the range whole";
  EXPECT_EQ(Memory(0xFED00000).ImageHandle, nullptr);
}

TEST_F(Gcd, ClaimsSplitARangeAndFreesMergeItBack) {
  ASSERT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0x100000, 0x100000, EFI_MEMORY_WB), EFI_SUCCESS);

  // Each row claims one page of 0x1000 bytes and leaves it claimed, so the expected addresses
  // depend on the row order. The last row finds 0x100000 taken by the first and gets the next free
  // page, 0x101000.
  struct Case {
    EFI_GCD_ALLOCATE_TYPE how;
    // The alignment is an exponent of two: 12 asks for a multiple of 0x1000, 16 for a multiple of
    // 0x10000, and 0 allows any address.
    UINTN alignment;
    // For the two max-address searches this is the highest byte the claim may cover. A limit of
    // 0x180FFF therefore admits the page at 0x180000, which ends exactly there.
    EFI_PHYSICAL_ADDRESS in;
    EFI_PHYSICAL_ADDRESS expected;
  } cases[] = {
      {EfiGcdAllocateAnySearchBottomUp, 0, 0, 0x100000},
      {EfiGcdAllocateAnySearchBottomUp, 16, 0, 0x110000},  // the first 64 KiB boundary after the claim above
      {EfiGcdAllocateAnySearchTopDown, 12, 0, 0x1FF000},
      {EfiGcdAllocateMaxAddressSearchTopDown, 12, 0x180FFF, 0x180000},
      {EfiGcdAllocateMaxAddressSearchBottomUp, 0, 0x180FFF, 0x101000},
  };
  for (const Case& c : cases) {
    // The service writes the address it chose over its input, so the row's value is copied to a
    // variable first.
    EFI_PHYSICAL_ADDRESS base = c.in;
    EXPECT_EQ(
        dxe->AllocateMemorySpace(c.how, EfiGcdMemoryTypeSystemMemory, c.alignment, 0x1000, &base, &image, nullptr),
        EFI_SUCCESS)
        << c.how;
    EXPECT_EQ(base, c.expected) << c.how;
    EXPECT_EQ(Memory(base).ImageHandle, &image);
  }
  // The limit is one byte below the start of the range, so no page can fit under it.
  EFI_PHYSICAL_ADDRESS below = 0xFFFFF;
  EXPECT_EQ(dxe->AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchBottomUp, EfiGcdMemoryTypeSystemMemory, 0, 0x1000,
                                     &below, &image, nullptr),
            EFI_NOT_FOUND);

  // Two neighbouring claims read back as one owned range; freed, the whole range
  // is one descriptor again.
  EXPECT_EQ(Memory(0x100000).Length, 0x2000u);
  for (EFI_PHYSICAL_ADDRESS claimed : {0x100000, 0x110000, 0x1FF000, 0x180000}) {
    // The pages at 0x100000 and 0x101000 came from separate claims but are freed in one call of
    // 0x2000 bytes, which covers both.
    EXPECT_EQ(dxe->FreeMemorySpace(claimed, claimed == 0x100000 ? 0x2000 : 0x1000), EFI_SUCCESS) << claimed;
  }
  // The lookup uses an address in the middle, so a split left behind on either side would show as
  // a wrong base or length.
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR whole = Memory(0x180000);
  EXPECT_EQ(whole.BaseAddress, 0x100000u);
  EXPECT_EQ(whole.Length, 0x100000u);
  EXPECT_EQ(whole.ImageHandle, nullptr);
}

TEST_F(Gcd, IoPortsAreAddedAndClaimedAndTheChangeIsLogged) {
  // A handle of the handle database, as a driver's image handle is.
  EFI_HANDLE owner = nullptr;
  // Installing an interface on a null handle creates a new handle. The GUID and interface serve
  // only that purpose here; the log check below needs an owner whose number can be looked up.
  board.Core().BootServices()->InstallProtocolInterface(&owner, &DXE_SERVICES_TABLE_GUID, EFI_NATIVE_INTERFACE, &image);
  ASSERT_EQ(dxe->AddIoSpace(EfiGcdIoTypeIo, 0x550, 2), EFI_SUCCESS);
  // Port 0x551 is the second of the two ports just added, so even a one-port add overlaps. The
  // refusal is looked for in the log further down.
  EXPECT_EQ(dxe->AddIoSpace(EfiGcdIoTypeIo, 0x551, 1), EFI_ACCESS_DENIED);
  EFI_PHYSICAL_ADDRESS base = 0x550;
  ASSERT_EQ(dxe->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 2, &base, owner, nullptr), EFI_SUCCESS);
  const EFI_GCD_IO_SPACE_DESCRIPTOR d = Io(0x551);
  EXPECT_EQ(d.BaseAddress, 0x550u);
  EXPECT_EQ(d.Length, 2u);
  EXPECT_EQ(d.GcdIoType, EfiGcdIoTypeIo);
  EXPECT_EQ(d.ImageHandle, owner);
  EFI_GCD_IO_SPACE_DESCRIPTOR beyond;
  EXPECT_EQ(dxe->GetIoSpaceDescriptor(0x10000, &beyond), EFI_NOT_FOUND);
  EXPECT_TRUE(board.Log().Contains("GCD AddIoSpace Io 0x551+0x1: EFI_ACCESS_DENIED"));
  EXPECT_TRUE(board.Log().Contains("GCD AllocateIoSpace Io 0x550+0x2 for handle #" +
                                   std::to_string(board.Core().Handles().IdOf(owner)) + ": EFI_SUCCESS"));

  // The map covers the whole port space, range after range.
  UINTN count = 0;
  EFI_GCD_IO_SPACE_DESCRIPTOR* map = nullptr;
  ASSERT_EQ(dxe->GetIoSpaceMap(&count, &map), EFI_SUCCESS);
  // Three ranges: the ports below 0x550, the two claimed ports, and the rest from 0x552 up.
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(map[0].GcdIoType, EfiGcdIoTypeNonExistent);
  EXPECT_EQ(map[1].BaseAddress, 0x550u);
  EXPECT_EQ(map[2].BaseAddress + map[2].Length, sim::DxeServices::kIoSpaceSize);
  board.Core().BootServices()->FreePool(map);

  board.InjectedFaults().FailAlways("AllocateIoSpace", EFI_OUT_OF_RESOURCES);
  // The ports are still owned from the claim above, yet the injected status is what comes back,
  // not one derived from the map.
  EXPECT_EQ(dxe->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 2, &base, &image, nullptr),
            EFI_OUT_OF_RESOURCES);
}

TEST_F(Gcd, EachBootHasItsOwnMaps) {
  ASSERT_EQ(dxe->AddIoSpace(EfiGcdIoTypeIo, 0x550, 2), EFI_SUCCESS);
  board.BeginBoot();
  // The new boot has a system table and services table of its own, so the pointer taken by the
  // fixture's constructor must be replaced.
  dxe = static_cast<DXE_SERVICES*>(FindConfigurationTable(board.Core().SystemTable(), &DXE_SERVICES_TABLE_GUID));
  EXPECT_EQ(Io(0x550).GcdIoType, EfiGcdIoTypeNonExistent);
}

}  // namespace
