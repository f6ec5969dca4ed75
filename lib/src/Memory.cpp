// Byte-range fill, compare and copy, chosen by length:
//   - up to 64 bytes: a few overlapping scalar or 16-byte accesses, every load
//     done before the first store, so even overlapping copies need no direction;
//   - up to the string threshold: 16-byte SSE2 loops (every x86-64 processor has
//     SSE2, and firmware runs boot-service drivers with SSE enabled);
//   - above it: rep movsb / rep stosb, which processors with fast string moves
//     run at full cache-line width.
// Both builds compile this same file, so the benchmark measures what ships. The
// loops use unaligned loads and stores, so no alignment is ever required; the
// destination is aligned for the loop's stores, which is where it pays.
#include <DriverSupportLib/HwAccess.h>
#include <emmintrin.h>

#if !defined(__x86_64__)
#error "The byte-range routines are written for x86-64."
#endif

namespace {

using Vector = __m128i;
constexpr UINTN kVector = sizeof(Vector);

// From here up a string instruction beats the vector loop; below it, its
// start-up cost does not pay.
constexpr UINTN kFillStringThreshold = 2048;
constexpr UINTN kCopyStringThreshold = 2048;
// A forward string move is correct whatever the distance, but starts slowly
// when the destination sits less than a cache line below the source: there the
// vector loop is faster up to some 16 KiB.
constexpr UINTN kStringMinimumDistance = 64;
constexpr UINTN kShortDistanceStringThreshold = 16384;

// Scalar accesses that may be unaligned and may alias anything. Declared with
// typedef: clang ignores a lowered alignment on an alias declaration, and would
// then take every such access as aligned.
typedef UINT32 Unaligned32 __attribute__((may_alias, aligned(1)));
typedef UINT64 Unaligned64 __attribute__((may_alias, aligned(1)));
static_assert(alignof(Unaligned32) == 1 && alignof(Unaligned64) == 1, "the scalar accesses must allow any address");

inline UINT32 Load32(const UINT8* p) { return *reinterpret_cast<const Unaligned32*>(p); }
inline UINT64 Load64(const UINT8* p) { return *reinterpret_cast<const Unaligned64*>(p); }
inline void Store32(UINT8* p, UINT32 value) { *reinterpret_cast<Unaligned32*>(p) = value; }
inline void Store64(UINT8* p, UINT64 value) { *reinterpret_cast<Unaligned64*>(p) = value; }

inline Vector LoadVector(const UINT8* p) { return _mm_loadu_si128(reinterpret_cast<const Vector*>(p)); }
inline void StoreVector(UINT8* p, Vector v) { _mm_storeu_si128(reinterpret_cast<Vector*>(p), v); }
inline void StoreAlignedVector(UINT8* p, Vector v) { _mm_store_si128(reinterpret_cast<Vector*>(p), v); }

inline INTN SignedDifference(UINT8 a, UINT8 b) { return INTN(INT8(a)) - INTN(INT8(b)); }

}  // namespace

// --- FillBytes -------------------------------------------------------------------------

void FillBytes(void* buffer, UINTN length, UINT8 value) {
  auto* p = static_cast<UINT8*>(buffer);
  if (length < kVector) {
    const UINT64 pattern = 0x0101010101010101ull * value;
    if (length >= 8) {
      Store64(p, pattern);
      Store64(p + length - 8, pattern);
    } else if (length >= 4) {
      Store32(p, UINT32(pattern));
      Store32(p + length - 4, UINT32(pattern));
    } else if (length != 0) {
      p[0] = value;
      p[length - 1] = value;
      p[length / 2] = value;
    }
    return;
  }
  if (length >= kFillStringThreshold) {
    // Alone: vector stores just before it slow the string store down.
    __asm__ volatile("rep stosb" : "+D"(p), "+c"(length) : "a"(value) : "memory");
    return;
  }
  const Vector v = _mm_set1_epi8(char(value));
  UINT8* const last = p + length - kVector;
  StoreVector(p, v);
  StoreVector(last, v);
  if (length <= 2 * kVector) {
    return;
  }
  if (length <= 4 * kVector) {
    StoreVector(p + kVector, v);
    StoreVector(last - kVector, v);
    return;
  }
  // Between the first and last vectors, aligned ones; the stores may overlap.
  UINT8* q = p + kVector - (reinterpret_cast<UINTN>(p) & (kVector - 1));
  for (; q + 3 * kVector < last; q += 4 * kVector) {
    StoreAlignedVector(q, v);
    StoreAlignedVector(q + kVector, v);
    StoreAlignedVector(q + 2 * kVector, v);
    StoreAlignedVector(q + 3 * kVector, v);
  }
  for (; q < last; q += kVector) {
    StoreAlignedVector(q, v);
  }
}

void ZeroBytes(void* buffer, UINTN length) {
  __asm__ volatile("rep stosb" : "+D"(buffer), "+c"(length) : "a"(0) : "memory");
}

// --- CompareBytes ----------------------------------------------------------------------

namespace {

// Bit i set where byte i of the two vectors differs.
inline UINT32 DifferenceMask(const UINT8* a, const UINT8* b) {
  return UINT32(_mm_movemask_epi8(_mm_cmpeq_epi8(LoadVector(a), LoadVector(b)))) ^ 0xFFFF;
}

inline INTN DifferenceAt(const UINT8* a, const UINT8* b, UINT32 mask) {
  const UINTN i = UINTN(__builtin_ctz(mask));
  return SignedDifference(a[i], b[i]);
}

// Byte equality of the vectors at a + offset and b + offset.
inline Vector Equal(const UINT8* a, const UINT8* b, UINTN offset) {
  return _mm_cmpeq_epi8(LoadVector(a + offset), LoadVector(b + offset));
}

inline bool AllEqual(Vector equal) { return _mm_movemask_epi8(equal) == 0xFFFF; }

// The same, with a 16-byte aligned: its loads fold into the comparisons.
inline Vector EqualAligned(const UINT8* a, const UINT8* b, UINTN offset) {
  return _mm_cmpeq_epi8(*reinterpret_cast<const Vector*>(a + offset), LoadVector(b + offset));
}

// The first difference from a on, known to lie within length bytes, or 0 when
// there is none: vector by vector, the last one overlapping what came before.
// The overlap is harmless: it is tested only when nothing before it differed.
INTN FirstDifference(const UINT8* a, const UINT8* b, UINTN length) {
  for (UINTN i = 0;; i += kVector) {
    if (i + kVector > length) {
      i = length - kVector;
    }
    const UINT32 mask = DifferenceMask(a + i, b + i);
    if (mask != 0) {
      return DifferenceAt(a + i, b + i, mask);
    }
    if (i + kVector == length) {
      return 0;
    }
  }
}

// Longer than 64 bytes: the first vector unaligned, then blocks of eight from
// a 16-byte boundary of a, each block with one test while they match.
// Kept out of line so that short compares do not pay for its registers.
__attribute__((noinline)) INTN CompareLong(const UINT8* a, const UINT8* b, UINTN length) {
  if (!AllEqual(Equal(a, b, 0))) {
    return FirstDifference(a, b, kVector);
  }
  const UINT8* const end = a + length;
  // Up to a 16-byte boundary of a: nothing when a is aligned, which costs one
  // vector tested twice and spares a ragged end.
  const UINTN skip = (0 - reinterpret_cast<UINTN>(a)) & (kVector - 1);
  a += skip;
  b += skip;
  constexpr UINTN kBlock = 8 * kVector;
  for (; UINTN(end - a) >= kBlock; a += kBlock, b += kBlock) {
    Vector e = _mm_and_si128(EqualAligned(a, b, 0), EqualAligned(a, b, kVector));
    e = _mm_and_si128(e, _mm_and_si128(EqualAligned(a, b, 2 * kVector), EqualAligned(a, b, 3 * kVector)));
    e = _mm_and_si128(e, _mm_and_si128(EqualAligned(a, b, 4 * kVector), EqualAligned(a, b, 5 * kVector)));
    e = _mm_and_si128(e, _mm_and_si128(EqualAligned(a, b, 6 * kVector), EqualAligned(a, b, 7 * kVector)));
    if (!AllEqual(e)) {
      return FirstDifference(a, b, kBlock);
    }
  }
  UINTN rest = UINTN(end - a);
  if (rest == 0) {
    return 0;
  }
  // At least one vector from the end; the bytes stepped back over matched.
  if (rest < kVector) {
    b -= kVector - rest;
    a = end - kVector;
    rest = kVector;
  }
  return FirstDifference(a, b, rest);
}

}  // namespace

INTN CompareBytes(const void* first, const void* second, UINTN length) {
  auto* a = static_cast<const UINT8*>(first);
  auto* b = static_cast<const UINT8*>(second);
  if (length >= kVector) {
    // Equal ranges, the usual case, answer after one test up to 64 bytes; any
    // difference is then looked for vector by vector.
    if (length <= 2 * kVector) {
      if (AllEqual(_mm_and_si128(Equal(a, b, 0), Equal(a, b, length - kVector)))) {
        return 0;
      }
      return FirstDifference(a, b, length);
    }
    if (length <= 4 * kVector) {
      const Vector head = _mm_and_si128(Equal(a, b, 0), Equal(a, b, kVector));
      const Vector tail = _mm_and_si128(Equal(a, b, length - 2 * kVector), Equal(a, b, length - kVector));
      if (AllEqual(_mm_and_si128(head, tail))) {
        return 0;
      }
      return FirstDifference(a, b, length);
    }
    return CompareLong(a, b, length);
  }
  if (length >= 8) {
    // Two words that may overlap; the lowest differing byte of a word is its
    // first, as the words are loaded little-endian.
    UINT64 x = Load64(a);
    UINT64 y = Load64(b);
    if (x == y) {
      x = Load64(a + length - 8);
      y = Load64(b + length - 8);
      if (x == y) {
        return 0;
      }
    }
    const unsigned shift = unsigned(__builtin_ctzll(x ^ y)) & ~7u;
    return SignedDifference(UINT8(x >> shift), UINT8(y >> shift));
  }
  for (UINTN i = 0; i < length; ++i) {
    if (a[i] != b[i]) {
      return SignedDifference(a[i], b[i]);
    }
  }
  return 0;
}

// --- CopyBytes -------------------------------------------------------------------------

namespace {

// Up to 64 bytes: everything is loaded before anything is stored, so the ranges
// may overlap either way.
inline void CopySmall(UINT8* d, const UINT8* s, UINTN length) {
  if (length <= 2 * kVector) {
    if (length >= kVector) {
      const Vector head = LoadVector(s);
      const Vector tail = LoadVector(s + length - kVector);
      StoreVector(d, head);
      StoreVector(d + length - kVector, tail);
    } else if (length >= 8) {
      const UINT64 head = Load64(s);
      const UINT64 tail = Load64(s + length - 8);
      Store64(d, head);
      Store64(d + length - 8, tail);
    } else if (length >= 4) {
      const UINT32 head = Load32(s);
      const UINT32 tail = Load32(s + length - 4);
      Store32(d, head);
      Store32(d + length - 4, tail);
    } else if (length != 0) {
      const UINT8 head = s[0];
      const UINT8 middle = s[length / 2];
      const UINT8 tail = s[length - 1];
      d[0] = head;
      d[length / 2] = middle;
      d[length - 1] = tail;
    }
    return;
  }
  const Vector v0 = LoadVector(s);
  const Vector v1 = LoadVector(s + kVector);
  const Vector v2 = LoadVector(s + length - 2 * kVector);
  const Vector v3 = LoadVector(s + length - kVector);
  StoreVector(d, v0);
  StoreVector(d + kVector, v1);
  StoreVector(d + length - 2 * kVector, v2);
  StoreVector(d + length - kVector, v3);
}

// More than 64 bytes, upwards: correct when the destination is below the source
// or apart from it. Each step loads its source before it stores, and the steps
// move up, so a store only ever lands on source bytes already read. The first
// and last vectors are loaded up front and stored last, since the aligned steps
// overlap them.
void CopyUp(UINT8* d, const UINT8* s, UINTN length) {
  const Vector head = LoadVector(s);
  const Vector tail = LoadVector(s + length - kVector);
  UINT8* const last = d + length - kVector;
  const UINTN skip = kVector - (reinterpret_cast<UINTN>(d) & (kVector - 1));
  UINT8* q = d + skip;
  const UINT8* r = s + skip;
  for (; q + 4 * kVector <= last; q += 4 * kVector, r += 4 * kVector) {
    const Vector v0 = LoadVector(r);
    const Vector v1 = LoadVector(r + kVector);
    const Vector v2 = LoadVector(r + 2 * kVector);
    const Vector v3 = LoadVector(r + 3 * kVector);
    StoreAlignedVector(q, v0);
    StoreAlignedVector(q + kVector, v1);
    StoreAlignedVector(q + 2 * kVector, v2);
    StoreAlignedVector(q + 3 * kVector, v3);
  }
  for (; q < last; q += kVector, r += kVector) {
    StoreAlignedVector(q, LoadVector(r));
  }
  StoreVector(last, tail);
  StoreVector(d, head);
}

// More than 64 bytes, downwards: for a destination above an overlapping source.
// The mirror of CopyUp: steps move down from the aligned top of the destination.
// It serves every length: a string move with the direction flag set runs a byte
// at a time, several times slower than this loop.
void CopyDown(UINT8* d, const UINT8* s, UINTN length) {
  const Vector head = LoadVector(s);
  const Vector tail = LoadVector(s + length - kVector);
  UINT8* const top = d + length;
  const UINTN skip = reinterpret_cast<UINTN>(top) & (kVector - 1);
  UINT8* q = top - skip;  // aligned end of the steps
  const UINT8* r = s + length - skip;
  UINT8* const bottom = d + kVector;
  for (; q >= bottom + 4 * kVector; q -= 4 * kVector, r -= 4 * kVector) {
    const Vector v3 = LoadVector(r - kVector);
    const Vector v2 = LoadVector(r - 2 * kVector);
    const Vector v1 = LoadVector(r - 3 * kVector);
    const Vector v0 = LoadVector(r - 4 * kVector);
    StoreAlignedVector(q - kVector, v3);
    StoreAlignedVector(q - 2 * kVector, v2);
    StoreAlignedVector(q - 3 * kVector, v1);
    StoreAlignedVector(q - 4 * kVector, v0);
  }
  for (; q > bottom; q -= kVector, r -= kVector) {
    StoreAlignedVector(q - kVector, LoadVector(r - kVector));
  }
  StoreVector(d, head);
  StoreVector(top - kVector, tail);
}

}  // namespace

void CopyBytes(void* destination, const void* source, UINTN length) {
  auto* d = static_cast<UINT8*>(destination);
  auto* s = static_cast<const UINT8*>(source);
  if (length <= 4 * kVector) {
    CopySmall(d, s, length);
    return;
  }
  // Unsigned distance from the source up to the destination: below length
  // exactly when the destination starts inside the source range, the one case
  // that must copy from the top down.
  const UINTN above = UINTN(d - s);
  if (above < length) {
    if (above != 0) {
      CopyDown(d, s, length);
    }
    return;
  }
  if (length >= kCopyStringThreshold &&
      (UINTN(s - d) >= kStringMinimumDistance || length >= kShortDistanceStringThreshold)) {
    // Forward string moves are correct for any destination below the source.
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(length) : : "memory");
    return;
  }
  CopyUp(d, s, length);
}
