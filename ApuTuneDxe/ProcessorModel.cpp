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

// Packed, as the rules below are: a rule then takes 11 bytes of the image
// instead of 20.
struct __attribute__((packed)) PieceTest {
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

struct __attribute__((packed)) ModelRule {
  PieceTest first;
  PieceTest second;
  ProcessorModel model;
};

constexpr ModelRule kModelRules[] = {
    {P1("A4-5"), P2("300 "), ProcessorModel::A4_5300},
    {P1("A6-5"), P2("400K"), ProcessorModel::A6_5400K},
    {P1("A8-5"), P2("500 "), ProcessorModel::A8_5500},
    {P1("A8-5"), P2("600K"), ProcessorModel::A8_5600K},
    // Whatever the first piece holds.
    {P2("5700"), kAnyPiece, ProcessorModel::A10_5700},
    {P2("5800"), kAnyPiece, ProcessorModel::A10_5800K},
    // Processors without graphics, named from character 16 on.
    {P3("4 73"), kAnyPiece, ProcessorModel::X4_730},
    {P3("4 74"), kAnyPiece, ProcessorModel::X4_740},
    {P3("4 75"), P4("0K Q"), ProcessorModel::X4_750K},
    {P3("4 75"), P4("0 Qu"), ProcessorModel::X4_750},
    {P3("4 76"), kAnyPiece, ProcessorModel::X4_760K},
    {P1("A4-4"), P2("000 "), ProcessorModel::A4_4000},
    {P1("A4-4"), P2("020 "), ProcessorModel::A4_4020},
    {P1("A4-6"), P2("300 "), ProcessorModel::A4_6300},
    {P1("A4-6"), P2("320 "), ProcessorModel::A4_6320},
    {P1("A6-6"), P2("400K"), ProcessorModel::A6_6400K},
    {P1("A6-6"), P2("420K"), ProcessorModel::A6_6420K},
    {P1("A8-6"), P2("500 "), ProcessorModel::A8_6500},
    {P1("A8-6"), P2("600K"), ProcessorModel::A8_6600K},
    {P2("6700"), kAnyPiece, ProcessorModel::A10_6700},
    {P2("6800"), kAnyPiece, ProcessorModel::A10_6800K},
    {P1("A10-"), P2("7700"), ProcessorModel::A10_7700},
    {P1("A10-"), P2("7850"), ProcessorModel::A10_7850},
};

// Every model code is reachable, by exactly one rule.
constexpr bool EachModelHasOneRule() {
  for (UINT8 model = 1; model <= kModelCount; ++model) {
    unsigned rules = 0;
    for (const ModelRule& rule : kModelRules) rules += ModelCode(rule.model) == model ? 1 : 0;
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

constexpr ProcessorModel ModelFromPieces(const BrandPieces& pieces) {
  for (const ModelRule& rule : kModelRules) {
    if (Matches(rule.first, pieces) && Matches(rule.second, pieces)) return rule.model;
  }
  return ProcessorModel::None;
}

}  // namespace

ProcessorModel IdentifyProcessorModel() {
  BrandPieces pieces = {};
  // ECX carries the sub-leaf (0) in and the register out.
  ReadCpuid(kBrandLeafLow, nullptr, &pieces.p1, &pieces.p2, nullptr);
  UINT32 ecx = 0;
  ReadCpuid(kBrandLeafHigh, &pieces.p3, &pieces.p4, &ecx, nullptr);
  return ModelFromPieces(pieces);
}
