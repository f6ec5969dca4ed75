// The byte-range routines against a plain reference, over lengths and alignments
// that cross every path: bytewise, the aligned prologue, whole words, the tail.
#include <DriverSupportLib/HwAccess.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

TEST(FillBytes, MatchesMemsetAtEveryAlignmentAndLength) {
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length < 40; ++length) {
      std::vector<uint8_t> ours = Pattern(64, 1);
      std::vector<uint8_t> expected = ours;
      FillBytes(ours.data() + offset, length, 0xA5);
      std::memset(expected.data() + offset, 0xA5, length);
      ASSERT_EQ(ours, expected) << "offset " << offset << " length " << length;
    }
  }
}

TEST(ZeroBytes, ClearsExactlyTheRangeAtEveryAlignmentAndLength) {
  // Up to past a Setup image, whose clear it is for; the bytes on either side stay.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length : {0, 1, 2, 3, 15, 16, 17, 63, 64, 65, 481, 482, 483}) {
      std::vector<uint8_t> ours = Pattern(512, 3);
      std::vector<uint8_t> expected = ours;
      ZeroBytes(ours.data() + 8 + offset, length);
      std::memset(expected.data() + 8 + offset, 0, length);
      ASSERT_EQ(ours, expected) << "offset " << offset << " length " << length;
    }
  }
}

TEST(CompareBytes, ZeroLengthIsEqual) { EXPECT_EQ(CompareBytes("a", "b", 0), 0); }

TEST(CompareBytes, GuidsDifferingInTheLastByteDiffer) {
  const EFI_GUID a = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
  EFI_GUID b = a;
  EXPECT_EQ(CompareBytes(&a, &b, sizeof a), 0);
  b.Data4[7] = 0xAA;
  EXPECT_NE(CompareBytes(&a, &b, sizeof a), 0);
}

TEST(CompareBytes, ReturnsTheSignedByteDifferenceOfTheFirstMismatch) {
  // Every position, both alignments sharing and not sharing their misalignment.
  for (size_t offsetB : {0u, 3u}) {
    for (size_t at = 0; at < 40; ++at) {
      std::vector<uint8_t> a = Pattern(48, 9);
      std::vector<uint8_t> b(48 + offsetB);
      std::memcpy(b.data() + offsetB, a.data(), a.size());
      a[at] = 0x90;  // -112 as a signed byte
      b[offsetB + at] = 0x10;
      if (at + 1 < 40) {
        a[at + 1] = 0x00;  // a later difference must not count
        b[offsetB + at + 1] = 0x7F;
      }
      EXPECT_EQ(CompareBytes(a.data(), b.data() + offsetB, 40), -112 - 16) << "at " << at;
    }
  }
}

TEST(CopyBytes, MatchesMemmoveForEveryOverlap) {
  // Distances from -20 to 20 bytes between the ranges, lengths across the word
  // threshold, both directions.
  for (int distance = -20; distance <= 20; ++distance) {
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 31u, 64u, 100u}) {
      std::vector<uint8_t> ours = Pattern(160, 3);
      std::vector<uint8_t> expected = ours;
      const size_t source = 40;
      const size_t destination =
          size_t(int(source) + distance);  // NOLINT(bugprone-misplaced-widening-cast): distance < 0
      CopyBytes(ours.data() + destination, ours.data() + source, length);
      std::memmove(expected.data() + destination, expected.data() + source, length);
      ASSERT_EQ(ours, expected) << "distance " << distance << " length " << length;
    }
  }
}

TEST(CopyBytes, ShiftsUpByOneByteWithoutSmearing) {
  std::vector<uint8_t> buffer = Pattern(17, 0x20);
  const std::vector<uint8_t> original = buffer;
  CopyBytes(buffer.data() + 1, buffer.data(), 16);
  EXPECT_EQ(buffer[0], original[0]);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(buffer[i + 1], original[i]) << i;
}

TEST(CopyBytes, DifferentMisalignmentsStillCopyExactly) {
  for (size_t d = 0; d < 8; ++d) {
    for (size_t s = 0; s < 8; ++s) {
      std::vector<uint8_t> source = Pattern(80, uint8_t(s));
      std::vector<uint8_t> destination(80, 0xEE);
      CopyBytes(destination.data() + d, source.data() + s, 61);
      ASSERT_EQ(std::memcmp(destination.data() + d, source.data() + s, 61), 0) << d << "," << s;
      ASSERT_EQ(destination[d + 61], 0xEE);
    }
  }
}

// Lengths at and around every change of method: bytewise, 4- and 8-byte words,
// one to four vectors, the vector loop with and without its single-vector
// steps, and string moves (from 2 KiB) with long runs.
constexpr size_t kSizeClassLengths[] = {0,  1,  2,  3,   4,   7,   8,   15,  16,   17,   31,   32,   33,   48,
                                        63, 64, 65, 100, 127, 128, 129, 255, 1000, 2047, 2048, 2049, 4109, 70001};

TEST(FillBytes, MatchesMemsetInEverySizeClassAndAlignment) {
  for (size_t length : kSizeClassLengths) {
    for (size_t offset : {0u, 1u, 7u, 8u, 15u}) {
      std::vector<uint8_t> ours = Pattern(length + 48, 1);
      std::vector<uint8_t> expected = ours;
      FillBytes(ours.data() + offset, length, 0x5A);
      std::memset(expected.data() + offset, 0x5A, length);
      ASSERT_EQ(ours, expected) << "offset " << offset << " length " << length;
    }
  }
}

TEST(CopyBytes, MatchesMemmoveInEverySizeClassDirectionAndAlignment) {
  for (size_t length : kSizeClassLengths) {
    // Destination minus source: apart on either side, overlapping from below and
    // from above at distances under, at and over a vector and a cache line.
    const long apart = long(length) + 80;
    for (long distance : {-apart, -65L, -64L, -63L, -17L, -16L, -15L, -1L, 1L, 15L, 16L, 17L, 63L, 64L, 65L, apart}) {
      for (size_t misalignment : {0u, 1u, 9u}) {
        std::vector<uint8_t> ours = Pattern(length + 2 * size_t(apart) + 32, 3);
        std::vector<uint8_t> expected = ours;
        const size_t source = size_t(apart) + misalignment;
        const size_t destination = size_t(long(source) + distance);
        CopyBytes(ours.data() + destination, ours.data() + source, length);
        std::memmove(expected.data() + destination, expected.data() + source, length);
        ASSERT_EQ(ours, expected) << "length " << length << " distance " << distance << " misalignment "
                                  << misalignment;
      }
    }
  }
}

// Overlapping copies at every distance up to past a 64-byte block, both ways,
// with lengths on either side of each block the copy works in: one and two
// vectors, the 64-byte short copy, the four-vector steps, the string threshold
// and the long-run threshold. Each source byte is distinct in its neighbourhood,
// so a byte read after it was overwritten shows.
constexpr size_t kOverlapLengths[] = {15,  16,  17,  31,  32,   33,   63,   64,   65,   79,   80,    81,    127,  128,
                                      129, 143, 144, 145, 2047, 2048, 2049, 2111, 2112, 2113, 16383, 16384, 16385};
constexpr long kLargestOverlapDistance = 80;

TEST(CopyBytes, OverlapsAtEverySmallDistanceBothWaysAroundEveryBlockSize) {
  for (size_t length : kOverlapLengths) {
    for (long distance = -kLargestOverlapDistance; distance <= kLargestOverlapDistance; ++distance) {
      if (distance == 0) continue;
      for (size_t misalignment : {0u, 5u}) {
        const size_t margin = size_t(kLargestOverlapDistance) + 16;
        std::vector<uint8_t> ours = Pattern(length + 2 * margin, uint8_t(distance));
        std::vector<uint8_t> expected = ours;
        const size_t source = margin + misalignment;
        const size_t destination = size_t(long(source) + distance);
        CopyBytes(ours.data() + destination, ours.data() + source, length);
        std::memmove(expected.data() + destination, expected.data() + source, length);
        ASSERT_EQ(ours, expected) << "length " << length << " distance " << distance << " misalignment "
                                  << misalignment;
      }
    }
  }
}

TEST(CompareBytes, FindsTheFirstDifferenceInEverySizeClass) {
  for (size_t length : kSizeClassLengths) {
    if (length == 0) continue;
    // The first and last byte, around each vector boundary and the middle.
    for (size_t at :
         {size_t(0), size_t(15), size_t(16), size_t(31), size_t(47), size_t(63), size_t(64), length / 2, length - 1}) {
      if (at >= length) continue;
      for (size_t offsetB : {0u, 5u}) {
        std::vector<uint8_t> a = Pattern(length, 9);
        std::vector<uint8_t> b(length + offsetB);
        std::memcpy(b.data() + offsetB, a.data(), length);
        ASSERT_EQ(CompareBytes(a.data(), b.data() + offsetB, length), 0) << "length " << length;
        a[at] = 0x10;
        b[offsetB + at] = 0x90;  // -112 as a signed byte
        if (at + 1 < length) {
          a[at + 1] = 0x7F;  // a later difference must not count
          b[offsetB + at + 1] = 0x00;
        }
        ASSERT_EQ(CompareBytes(a.data(), b.data() + offsetB, length), 128) << "length " << length << " at " << at;
        ASSERT_EQ(CompareBytes(b.data() + offsetB, a.data(), length), -128) << "length " << length << " at " << at;
      }
    }
  }
}

TEST(ShiftRight64, CountIsTakenModulo64) {
  EXPECT_EQ(ShiftRight64(0x8000000000000000ull, 63), 1u);
  EXPECT_EQ(ShiftRight64(0x1234, 64), 0x1234u);
  EXPECT_EQ(ShiftRight64(0x1234, 68), 0x123u);
}

TEST(EfiError, OnlyBit63Counts) {
  EXPECT_TRUE(EFI_ERROR(EFI_NOT_AVAILABLE_YET));
  EXPECT_TRUE(EFI_ERROR(0x8000000000000000ull));
  EXPECT_FALSE(EFI_ERROR(0x0000000000000001ull));
  EXPECT_FALSE(EFI_ERROR(0x7FFFFFFFFFFFFFFFull));
}

}  // namespace
