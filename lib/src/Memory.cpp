// Byte-range fill, compare and copy. Word-sized accesses go through may_alias
// types so that the compiler neither reorders them against byte accesses nor
// turns the loops back into calls to the C library.
#include <DriverSupportLib/HwAccess.h>

namespace {

using Word32 = UINT32 __attribute__((may_alias));
using Word64 = UINT64 __attribute__((may_alias));
using UnalignedWord64 = UINT64 __attribute__((may_alias, aligned(1)));

constexpr UINTN kWord = sizeof(UINT64);

inline UINTN Misalignment(const void* p, UINTN alignment) { return reinterpret_cast<UINTN>(p) & (alignment - 1); }

}  // namespace

void FillBytes(void* buffer, UINTN length, UINT8 value) {
  auto* p = static_cast<UINT8*>(buffer);
  if (length >= 4) {
    while (Misalignment(p, 4) != 0) {
      *p++ = value;
      --length;
    }
    const UINT32 pattern = 0x01010101u * value;
    auto* w = reinterpret_cast<Word32*>(p);
    for (UINTN n = length / 4; n != 0; --n) {
      *w++ = pattern;
    }
    p = reinterpret_cast<UINT8*>(w);
    length &= 3;
  }
  while (length-- != 0) {
    *p++ = value;
  }
}

INTN CompareBytes(const void* first, const void* second, UINTN length) {
  auto* a = static_cast<const UINT8*>(first);
  auto* b = static_cast<const UINT8*>(second);
  if (length >= kWord) {
    if (Misalignment(a, kWord) == Misalignment(b, kWord)) {
      while (Misalignment(a, kWord) != 0) {
        if (*a != *b) {
          return INTN(INT8(*a)) - INTN(INT8(*b));
        }
        ++a;
        ++b;
        --length;
      }
    }
    // Whole words while they match; the bytewise tail below finds the exact
    // difference inside the first word that does not.
    while (length >= kWord &&
           *reinterpret_cast<const UnalignedWord64*>(a) == *reinterpret_cast<const UnalignedWord64*>(b)) {
      a += kWord;
      b += kWord;
      length -= kWord;
    }
  }
  for (; length != 0; --length, ++a, ++b) {
    if (*a != *b) {
      return INTN(INT8(*a)) - INTN(INT8(*b));
    }
  }
  return 0;
}

namespace {

void CopyUp(UINT8* d, const UINT8* s, UINTN length, bool words) {
  if (words) {
    if (Misalignment(d, kWord) == Misalignment(s, kWord)) {
      while (Misalignment(d, kWord) != 0) {
        *d++ = *s++;
        --length;
      }
      for (UINTN n = length / kWord; n != 0; --n) {
        *reinterpret_cast<Word64*>(d) = *reinterpret_cast<const Word64*>(s);
        d += kWord;
        s += kWord;
      }
    } else {
      for (UINTN n = length / kWord; n != 0; --n) {
        *reinterpret_cast<UnalignedWord64*>(d) = *reinterpret_cast<const UnalignedWord64*>(s);
        d += kWord;
        s += kWord;
      }
    }
    length &= kWord - 1;
  }
  while (length-- != 0) {
    *d++ = *s++;
  }
}

// d and s point one past the end of the ranges.
void CopyDown(UINT8* d, const UINT8* s, UINTN length, bool words) {
  if (words) {
    if (Misalignment(d, kWord) == Misalignment(s, kWord)) {
      while (Misalignment(d, kWord) != 0) {
        *--d = *--s;
        --length;
      }
      for (UINTN n = length / kWord; n != 0; --n) {
        d -= kWord;
        s -= kWord;
        *reinterpret_cast<Word64*>(d) = *reinterpret_cast<const Word64*>(s);
      }
    } else {
      for (UINTN n = length / kWord; n != 0; --n) {
        d -= kWord;
        s -= kWord;
        *reinterpret_cast<UnalignedWord64*>(d) = *reinterpret_cast<const UnalignedWord64*>(s);
      }
    }
    length &= kWord - 1;
  }
  while (length-- != 0) {
    *--d = *--s;
  }
}

}  // namespace

void CopyBytes(void* destination, const void* source, UINTN length) {
  auto* d = static_cast<UINT8*>(destination);
  auto* s = static_cast<const UINT8*>(source);
  if (d == s || length == 0) {
    return;
  }
  const UINTN distance = d > s ? UINTN(d - s) : UINTN(s - d);
  // Word moves need a whole word between the ranges, or a word would read bytes
  // that the same copy has already overwritten.
  const bool words = length >= kWord && distance >= kWord;
  if (s < d && distance < length) {
    // The source reaches into the destination from below: copy from the top.
    CopyDown(d + length, s + length, length, words);
  } else {
    CopyUp(d, s, length, words);
  }
}
