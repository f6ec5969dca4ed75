// The board's reading of DXE dependency expressions: which hold, which protocols
// they miss, which are refused, and how they read in the boot log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/DependencyExpression.h"
#include "core/Guid.h"

namespace {

// Assembles dependency expressions byte by byte and compares the evaluator's verdict and the
// printed text with tables of expected results. Program writes them in postfix order, operands
// before their operator, while the text reads in infix. Installed tells the evaluator which GUIDs
// are present, and Name turns GUIDs into letters for the text and for the list of absent ones.
// Well-formed expressions come first, then malformed ones, whose error must appear in both
// results.
constexpr EFI_GUID kA = {0xA0A0A0A0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kB = {0xB0B0B0B0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kC = {0xC0C0C0C0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// Opcode bytes, written out as the section holds them.
constexpr uint8_t kPush = 0x02, kAnd = 0x03, kOr = 0x04, kNot = 0x05, kTrue = 0x06, kFalse = 0x07, kEnd = 0x08;
// These order drivers and yield no value; the second test expects both to be refused.
constexpr uint8_t kBefore = 0x00, kSor = 0x09;

// Builds an expression from opcodes and GUIDs, in order.
struct Program {
  std::vector<uint8_t> bytes;
  // Returns the object for chaining. Nothing is added on its own, not even END, so a test can
  // build broken expressions too.
  Program& Op(uint8_t op) {
    bytes.push_back(op);
    return *this;
  }
  // Appends the GUID as it lies in memory, 16 bytes, so a push takes 17 bytes with its opcode.
  Program& Push(const EFI_GUID& guid) {
    bytes.push_back(kPush);
    const auto* raw = reinterpret_cast<const uint8_t*>(&guid);
    bytes.insert(bytes.end(), raw, raw + sizeof guid);
    return *this;
  }
};

// A and C are installed; B is not.
bool Installed(const EFI_GUID& guid) { return sim::SameGuid(guid, kA) || sim::SameGuid(guid, kC); }

// Whatever is neither A nor B reads as C, which suffices while the tests push just these three.
std::string Name(const EFI_GUID& guid) {
  if (sim::SameGuid(guid, kA)) return "A";
  if (sim::SameGuid(guid, kB)) return "B";
  return "C";
}

// The absent list names each missing protocol once, even where the expression holds without it: B
// OR A holds with A alone, yet B is listed.
struct Case {
  const char* what;
  Program program;
  bool holds;
  std::vector<std::string> absent;
  const char* text;
};

TEST(DependencyExpressionTest, HoldsWhenTheProtocolsItNamesAreInstalled) {
  // In the mixed case the stack holds A true, B false, C true. NOT makes C false, OR of B and that
  // is false, and AND with A is false. The text needs parentheses because the OR sits under an
  // AND.
  const std::vector<Case> cases = {
      {"TRUE", Program().Op(kTrue).Op(kEnd), true, {}, "TRUE"},
      {"FALSE", Program().Op(kFalse).Op(kEnd), false, {}, "FALSE"},
      {"one installed", Program().Push(kA).Op(kEnd), true, {}, "A"},
      {"one missing", Program().Push(kB).Op(kEnd), false, {"B"}, "B"},
      {"AND of installed", Program().Push(kA).Push(kC).Op(kAnd).Op(kEnd), true, {}, "A AND C"},
      {"AND with one missing",
       Program().Push(kA).Push(kB).Op(kAnd).Push(kC).Op(kAnd).Op(kEnd),
       false,
       {"B"},
       "A AND B AND C"},
      {"OR with one missing", Program().Push(kB).Push(kA).Op(kOr).Op(kEnd), true, {"B"}, "B OR A"},
      {"NOT of a missing one", Program().Push(kB).Op(kNot).Op(kEnd), true, {"B"}, "NOT B"},
      {"mixed",
       Program().Push(kA).Push(kB).Push(kC).Op(kNot).Op(kOr).Op(kAnd).Op(kEnd),
       false,
       {"B"},
       "A AND (B OR NOT C)"},
      {"missing one named twice", Program().Push(kB).Push(kB).Op(kOr).Op(kEnd), false, {"B"}, "B OR B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::DependencyVerdict verdict = sim::EvaluateDependencies(c.program.bytes, Installed);
    EXPECT_EQ(verdict.error, "");
    EXPECT_EQ(verdict.holds, c.holds);
    std::vector<std::string> absent;
    for (const EFI_GUID& g : verdict.absent) absent.push_back(Name(g));
    EXPECT_EQ(absent, c.absent);
    EXPECT_EQ(sim::DescribeDependencies(c.program.bytes, Name), c.text);
  }
}

TEST(DependencyExpressionTest, MalformedOrOrderingExpressionsNeverHold) {
  std::vector<uint8_t> cutGuid = Program().Push(kA).bytes;
  // Keeps the opcode and 8 of the GUID's 16 bytes.
  cutGuid.resize(9);
  // An operator with too few operands fails at once, while END requires exactly one value: A and C
  // without an operator leave 2, a lone END finds 0. The SOR case is refused although TRUE and END
  // follow it.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {Program().Push(kA).bytes, "no END"},
      {{}, "no END"},
      {cutGuid, "PUSH without a whole GUID"},
      {Program().Push(kA).Op(kAnd).Op(kEnd).bytes, "AND with fewer than two operands"},
      {Program().Op(kNot).Op(kEnd).bytes, "NOT without an operand"},
      {Program().Push(kA).Push(kC).Op(kEnd).bytes, "END with 2 values left"},
      {Program().Op(kTrue).Op(kEnd).Op(kTrue).bytes, "bytes after END"},
      {Program().Op(kEnd).bytes, "END with 0 values left"},
      {Program().Op(0x0A).Op(kEnd).bytes, "unknown opcode 0x0A"},
      {Program().Op(kBefore).bytes, "ordering opcode 0 (BEFORE, AFTER, SOR) is not supported"},
      {Program().Op(kSor).Op(kTrue).Op(kEnd).bytes, "ordering opcode 9 (BEFORE, AFTER, SOR) is not supported"},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(error);
    // Every protocol counts as installed here, so a verdict that does not hold comes from the
    // malformed bytes and not from a missing protocol.
    const sim::DependencyVerdict verdict = sim::EvaluateDependencies(bytes, [](const EFI_GUID&) { return true; });
    EXPECT_FALSE(verdict.holds);
    EXPECT_EQ(verdict.error, error);
    EXPECT_EQ(sim::DescribeDependencies(bytes, Name), "(malformed: " + error + ")");
  }
}

}  // namespace
