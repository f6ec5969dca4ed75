// The HOB list of a simulated boot, as a driver finds it: through the
// configuration table, walked header by header.
#include <DriverSupportLib/FirmwareServices.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/Board.h"

namespace {

// Reads back the HOB list that the simulator builds and checks its layout byte by byte. Two of the
// tests start a board and walk the list from the configuration table, comparing types, lengths and
// addresses, while the last uses a list on its own to probe the size limit. The walk returns
// pointers into the live list, so it has to be repeated after HOBs are added or a new boot begins.
constexpr EFI_GUID kNameA = {0x40B0A001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kNameB = {0x40B0A002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Hob {
  uint16_t type;
  uint16_t length;
  const uint8_t* at;
};

// Every HOB from the head to the end HOB, as the configuration table shows it.
std::vector<Hob> Walk(sim::Board& board) {
  auto* at = static_cast<const uint8_t*>(FindConfigurationTable(board.Core().SystemTable(), &HOB_LIST_GUID));
  EXPECT_NE(at, nullptr);
  std::vector<Hob> hobs;
  while (at != nullptr) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, at, sizeof header);
    hobs.push_back({header.HobType, header.HobLength, at});
    // The end HOB is recorded before the loop stops, so it counts in the result. A zero length
    // would keep the walk on the same header for ever, and the cap ends a list that has lost its
    // end HOB.
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength == 0 || hobs.size() > 64) break;
    at += header.HobLength;
  }
  return hobs;
}

TEST(HobList, EachBootStartsWithPhitAndEndOnly) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  // Drops the HOBs the profile would contribute, so that the exact counts below depend on the list
  // alone.
  profile.hobs.clear();
  sim::Board board(profile);
  board.BeginBoot();
  const std::vector<Hob> hobs = Walk(board);
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[0].type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(hobs[0].length, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(hobs[1].type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(hobs[1].length, 8);
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, hobs[0].at, sizeof phit);
  EXPECT_EQ(phit.Version, 9u);
  EXPECT_EQ(phit.BootMode, 0u);
  EXPECT_EQ(phit.EfiEndOfHobList, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(hobs[1].at));

  // A HOB of one boot is gone in the next.
  board.Core().Hobs().AddGuid(kNameA, "x", 1);
  board.BeginBoot();
  EXPECT_EQ(Walk(board).size(), 2u);
}

TEST(HobList, AddedHobsSitBetweenPhitAndEndWithLengthsRoundedToEight) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  profile.hobs.clear();
  sim::Board board(profile);
  board.BeginBoot();
  sim::HobList& list = board.Core().Hobs();
  const std::vector<uint8_t> thirteen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const std::vector<uint8_t> big(3000, 0x5A);  // enough to move the buffer
  ASSERT_TRUE(list.AddGuid(kNameA, nullptr, 0));
  ASSERT_TRUE(list.AddGuid(sim::GuidHob{kNameB, thirteen}));
  const uint8_t resource[40] = {0x11};
  ASSERT_TRUE(list.AddRaw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, resource, sizeof resource));
  ASSERT_TRUE(list.AddGuid(kNameA, big.data(), big.size()));
  list.SetBootMode(0x11);

  // Walked only after the last addition, since the large HOB moves the buffer and would leave
  // earlier pointers stale.
  const std::vector<Hob> hobs = Walk(board);
  ASSERT_EQ(hobs.size(), 6u);
  EXPECT_EQ(hobs.front().type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(hobs.front().at, list.Head()) << "the configuration table follows the buffer when it moves";
  const uint16_t types[] = {EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                            EFI_HOB_TYPE_GUID_EXTENSION};
  // A GUID HOB has 24 bytes before its data, a raw one 8. So no data gives 24, 13 bytes give 37
  // rounded up to 40, the 40-byte resource gives 48, and 3000 bytes give 3024, already a multiple
  // of eight.
  const uint16_t lengths[] = {24, 40, 48, 3024};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hobs[i + 1].type, types[i]) << i;
    EXPECT_EQ(hobs[i + 1].length, lengths[i]) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(hobs[i + 1].at) % 8, 0u) << i;
  }
  EXPECT_EQ(hobs.back().type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(list.Size(), 56u + 24 + 40 + 48 + 3024 + 8);

  // The driver's view: the named HOB, its data from byte 24, zero padding after it.
  void* cursor = list.Head();
  // The cursor is both the starting point and the result: on success it points to the HOB found.
  ASSERT_EQ(SeekHobByGuid(&kNameB, &cursor), EFI_SUCCESS);
  const auto* data = static_cast<const uint8_t*>(HobData(static_cast<EFI_HOB_GUID_TYPE*>(cursor)));
  EXPECT_EQ(std::vector<uint8_t>(data, data + 13), thirteen);
  EXPECT_EQ(std::vector<uint8_t>(data + 13, data + 16), std::vector<uint8_t>(3, 0));
  // Index 3 is the resource HOB, which has no GUID, so its payload follows the 8-byte header
  // directly.
  EXPECT_EQ(std::memcmp(hobs[3].at + 8, resource, sizeof resource), 0);

  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, hobs[0].at, sizeof phit);
  EXPECT_EQ(phit.BootMode, 0x11u);
  EXPECT_EQ(phit.EfiEndOfHobList, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(hobs.back().at));
}

TEST(HobList, RefusesWhatItCannotHoldAndTheListsOwnHobs) {
  sim::HobList list;
  const size_t before = list.Size();
  // 0xFFF8 is the largest multiple of eight that a 16-bit length can hold. One byte more than
  // 0xFFF8 - 24 would round up to 0x10000.
  std::vector<uint8_t> tooBig(0xFFF8 - 24 + 1);
  EXPECT_FALSE(list.AddGuid(kNameA, tooBig.data(), tooBig.size()));
  tooBig.pop_back();
  EXPECT_TRUE(list.AddGuid(kNameA, tooBig.data(), tooBig.size())) << "the largest that fits 16 bits";
  EXPECT_EQ(list.Size(), before + 0xFFF8);
  EXPECT_FALSE(list.AddRaw(EFI_HOB_TYPE_HANDOFF, nullptr, 0));
  EXPECT_FALSE(list.AddRaw(EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0));
  // The size has not moved, so the refused HOBs left nothing behind.
  EXPECT_EQ(list.Size(), before + 0xFFF8);
}

}  // namespace
