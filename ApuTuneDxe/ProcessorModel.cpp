// Model identification from four 4-character pieces of the CPUID brand string.
// The rules are tried in order and the first match wins: several models share a
// piece ("5800" is the second piece of A10-5800K and must win over its first piece
// "A10-"), so the order is part of the data.
#include "ProcessorModel.h"

#include <DriverSupportLib/HwAccess.h>

namespace {

// Characters 0-15 and 16-31 of the brand string.
constexpr UINT32 kBrandLeafLow = 0x80000002;
constexpr UINT32 kBrandLeafHigh = 0x80000003;

// Which register a rule looks at: P1 and P2 are EBX and ECX of the low leaf
// (characters 4-7 and 8-11), P3 and P4 are EAX and EBX of the high leaf
// (characters 16-19 and 20-23).
enum class Piece : UINT8 { Any, P1, P2, P3, P4 };

struct PieceTest {
  Piece piece;
  UINT32 value;
};

// Four characters as CPUID returns them in a register: the first in the low byte.
template <size_t N>
constexpr UINT32 FourChars(const char (&text)[N]) {
  static_assert(N == 5, "a brand-string piece is four characters");
  return UINT32(UINT8(text[0])) | UINT32(UINT8(text[1])) << 8 | UINT32(UINT8(text[2])) << 16 |
         UINT32(UINT8(text[3])) << 24;
}
static_assert(FourChars("A4-5") == 0x352D3441);
static_assert(FourChars("300 ") == 0x20303033);

template <size_t N>
constexpr PieceTest P1(const char (&text)[N]) {
  return {Piece::P1, FourChars(text)};
}
template <size_t N>
constexpr PieceTest P2(const char (&text)[N]) {
  return {Piece::P2, FourChars(text)};
}
template <size_t N>
constexpr PieceTest P3(const char (&text)[N]) {
  return {Piece::P3, FourChars(text)};
}
template <size_t N>
constexpr PieceTest P4(const char (&text)[N]) {
  return {Piece::P4, FourChars(text)};
}
constexpr PieceTest kAnyPiece = {Piece::Any, 0};

struct ModelRule {
  PieceTest first;
  PieceTest second;
  UINT8 model;
};

constexpr ModelRule kModelRules[] = {
    {P1("A4-5"), P2("300 "), 1},
    {P1("A6-5"), P2("400K"), 2},
    {P1("A8-5"), P2("500 "), 3},
    {P1("A8-5"), P2("600K"), 4},
    // Whatever the first piece holds.
    {P2("5700"), kAnyPiece, 5},
    {P2("5800"), kAnyPiece, 6},
    // Processors without graphics, named from character 16 on.
    {P3("4 73"), kAnyPiece, 7},
    {P3("4 74"), kAnyPiece, 8},
    {P3("4 75"), P4("0K Q"), 9},
    {P3("4 75"), P4("0 Qu"), 20},
    {P3("4 76"), kAnyPiece, 10},
    {P1("A4-4"), P2("000 "), 17},
    {P1("A4-4"), P2("020 "), 21},
    {P1("A4-6"), P2("300 "), 11},
    {P1("A4-6"), P2("320 "), 22},
    {P1("A6-6"), P2("400K"), 12},
    {P1("A6-6"), P2("420K"), 23},
    {P1("A8-6"), P2("500 "), 13},
    {P1("A8-6"), P2("600K"), 14},
    {P2("6700"), kAnyPiece, 15},
    {P2("6800"), kAnyPiece, 16},
    {P1("A10-"), P2("7700"), 18},
    {P1("A10-"), P2("7850"), 19},
};

// Every model code is reachable, by exactly one rule.
constexpr bool EachModelHasOneRule() {
  for (UINT8 model = 1; model <= kModelCount; ++model) {
    unsigned rules = 0;
    for (const ModelRule& rule : kModelRules) rules += rule.model == model ? 1 : 0;
    if (rules != 1) return false;
  }
  return sizeof kModelRules / sizeof kModelRules[0] == kModelCount;
}
static_assert(EachModelHasOneRule(), "each model code 1-23 needs exactly one rule");

struct BrandPieces {
  UINT32 p1, p2, p3, p4;
};

constexpr bool Matches(const PieceTest& test, const BrandPieces& pieces) {
  switch (test.piece) {
    case Piece::Any: return true;
    case Piece::P1: return pieces.p1 == test.value;
    case Piece::P2: return pieces.p2 == test.value;
    case Piece::P3: return pieces.p3 == test.value;
    case Piece::P4: return pieces.p4 == test.value;
  }
  return false;
}

constexpr UINT8 ModelFromPieces(const BrandPieces& pieces) {
  for (const ModelRule& rule : kModelRules) {
    if (Matches(rule.first, pieces) && Matches(rule.second, pieces)) return rule.model;
  }
  return kNoModel;
}

}  // namespace

UINT8 IdentifyProcessorModel() {
  BrandPieces pieces = {};
  // ECX carries the sub-leaf (0) in and the register out.
  ReadCpuid(kBrandLeafLow, nullptr, &pieces.p1, &pieces.p2, nullptr);
  UINT32 ecx = 0;
  ReadCpuid(kBrandLeafHigh, &pieces.p3, &pieces.p4, &ecx, nullptr);
  return ModelFromPieces(pieces);
}
