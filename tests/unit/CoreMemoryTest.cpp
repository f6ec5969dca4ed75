// Pool and pages of the simulated DXE core, asked for through the boot services
// table as a driver asks: which memory types it hands out and which it refuses.
#include <gtest/gtest.h>

#include "board/Board.h"

namespace {

struct TypeCase {
  UINT32 type;
  EFI_STATUS status;
  const char* name;
};

// Literal type numbers, as the current standard numbers them.
constexpr TypeCase kTypes[] = {
    {0, EFI_SUCCESS, "reserved"},
    {4, EFI_SUCCESS, "boot services data"},
    {6, EFI_SUCCESS, "runtime services data"},
    {10, EFI_SUCCESS, "ACPI NVS"},
    {14, EFI_INVALID_PARAMETER, "persistent"},
    {15, EFI_INVALID_PARAMETER, "unaccepted"},
    {16, EFI_INVALID_PARAMETER, "first past the standard types"},
    {0x6FFFFFFF, EFI_INVALID_PARAMETER, "last reserved"},
    {0x70000000, EFI_SUCCESS, "first OEM"},
    {0x80000000, EFI_SUCCESS, "first OS loader"},
    {0xFFFFFFFF, EFI_SUCCESS, "last OS loader"},
};

TEST(CoreMemory, MaximumTypeCountsTheUnacceptedType) { EXPECT_EQ(UINT32(EfiMaxMemoryType), 16u); }

TEST(CoreMemory, PoolAndPagesAreGivenForEveryTypeButThePlatformsAndTheReservedRange) {
  sim::Board board;
  board.BeginBoot();
  EFI_BOOT_SERVICES* bs = board.Core().BootServices();
  for (const TypeCase& c : kTypes) {
    const auto type = static_cast<EFI_MEMORY_TYPE>(c.type);
    void* pool = nullptr;
    EXPECT_EQ(bs->AllocatePool(type, 64, &pool), c.status) << c.name;
    EXPECT_EQ(pool != nullptr, c.status == EFI_SUCCESS) << c.name;
    if (pool != nullptr) {
      const auto block = board.Core().Pool().find(pool);
      ASSERT_NE(block, board.Core().Pool().end()) << c.name;
      EXPECT_EQ(UINT32(block->second.type), c.type) << c.name;
      EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS) << c.name;
    }

    EFI_PHYSICAL_ADDRESS pages = 0;
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, type, 1, &pages), c.status) << c.name;
    EXPECT_EQ(pages != 0, c.status == EFI_SUCCESS) << c.name;
    if (pages != 0) {
      EXPECT_EQ(bs->FreePages(pages, 1), EFI_SUCCESS) << c.name;
    }
  }
  board.EndBoot();
}

}  // namespace
