// What the simulated core keeps of freed pool when asked to: each block's type and bytes as they were at FreePool,
// with new blocks starting from a fill byte of the core's, so that what a block held is its owner's doing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/Board.h"

namespace {

TEST(CoreFreedPool, KeepsWhatEachFreedBlockHeldOnlyWhenAsked) {
  sim::Board board;
  board.BeginBoot();
  EFI_BOOT_SERVICES* bs = board.Core().BootServices();
  void* before = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 4, &before), EFI_SUCCESS);
  std::memset(before, 0x11, 4);
  ASSERT_EQ(bs->FreePool(before), EFI_SUCCESS);
  EXPECT_TRUE(board.Core().FreedPool().empty()) << "nothing kept unless asked";

  board.Core().KeepFreedPool(true);
  void* written = nullptr;
  void* untouched = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 6, &written), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 3, &untouched), EFI_SUCCESS);
  std::memcpy(written, "secret", 6);
  ASSERT_EQ(bs->FreePool(written), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePool(untouched), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(untouched), EFI_INVALID_PARAMETER) << "a block is freed once";

  const auto& freed = board.Core().FreedPool();
  ASSERT_EQ(freed.size(), 2u);
  EXPECT_EQ(freed[0].type, EfiBootServicesData);
  EXPECT_EQ(freed[0].bytes, (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't'}));
  EXPECT_EQ(freed[1].type, EfiRuntimeServicesData);
  EXPECT_EQ(freed[1].bytes, std::vector<uint8_t>(3, sim::DxeCore::kFreshPoolFill)) << "the fill, as it was given";

  board.Core().KeepFreedPool(false);
  EXPECT_TRUE(board.Core().FreedPool().empty());
  board.EndBoot();
}

}  // namespace
