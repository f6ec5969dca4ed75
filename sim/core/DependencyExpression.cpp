/*
 * Checks and runs a driver's postfix dependency program, either to a yes-or-no verdict or to
 * readable infix text. Walk does the parsing for both and keeps only a count of operands, while
 * each caller's callbacks keep the real stack of values or texts. Walk tests that count before it
 * calls an operator, so the callbacks may pop without checking. An error can surface after
 * callbacks have run, so both callers look at the returned text before using their stack.
 */
#include "DependencyExpression.h"

#include <cstdio>
#include <cstring>

#include "Guid.h"

namespace sim {

namespace {

constexpr size_t kGuidSize = sizeof(EFI_GUID);

// One pass over the program: calls push(guid) for PUSH, op(code) for the
// operators and TRUE/FALSE; returns the error text, empty when the program is a
// well-formed expression that leaves exactly one value.
template <typename Push, typename Op>
std::string Walk(const std::vector<uint8_t>& expression, Push push, Op op) {
  size_t depth = 0;
  for (size_t i = 0; i < expression.size();) {
    const auto code = DependencyOp(expression[i++]);
    switch (code) {
      case DependencyOp::Push: {
        // The index is already past the opcode and at most the size, so the subtraction cannot
        // wrap; a PUSH followed by 10 bytes is refused because a GUID takes 16.
        if (expression.size() - i < kGuidSize) return "PUSH without a whole GUID";
        EFI_GUID guid;
        std::memcpy(&guid, expression.data() + i, kGuidSize);
        i += kGuidSize;
        push(guid);
        ++depth;
        break;
      }
      case DependencyOp::And:
      case DependencyOp::Or:
        if (depth < 2)
          return code == DependencyOp::And ? "AND with fewer than two operands" : "OR with fewer than two operands";
        op(code);
        --depth;
        break;
      case DependencyOp::Not:
        if (depth < 1) return "NOT without an operand";
        op(code);
        break;
      case DependencyOp::True:
      case DependencyOp::False:
        op(code);
        ++depth;
        break;
      case DependencyOp::End:
        if (i != expression.size()) return "bytes after END";
        if (depth != 1) return "END with " + std::to_string(depth) + " values left";
        return "";
      case DependencyOp::Before:
      case DependencyOp::After:
      case DependencyOp::Sor:
        return "ordering opcode " + std::to_string(unsigned(code)) + " (BEFORE, AFTER, SOR) is not supported";
      default: {
        char text[40];
        std::snprintf(text, sizeof text, "unknown opcode 0x%02X", unsigned(code));
        return text;
      }
    }
  }
  // Reached by an empty expression too.
  return "no END";
}

}  // namespace

// PUSH A, PUSH B, NOT, AND, END with only A installed goes from {true, false} through {true, true}
// to {true}: it holds, although B is listed as absent.
DependencyVerdict EvaluateDependencies(const std::vector<uint8_t>& expression,
                                       const std::function<bool(const EFI_GUID&)>& installed) {
  DependencyVerdict verdict;
  std::vector<bool> stack;
  verdict.error = Walk(
      expression,
      [&](const EFI_GUID& guid) {
        const bool present = installed(guid);
        stack.push_back(present);
        if (!present) {
          bool listed = false;
          for (const EFI_GUID& g : verdict.absent) listed = listed || SameGuid(g, guid);
          if (!listed) verdict.absent.push_back(guid);
        }
      },
      [&](DependencyOp op) {
        if (op == DependencyOp::True || op == DependencyOp::False) {
          stack.push_back(op == DependencyOp::True);
        } else if (op == DependencyOp::Not) {
          stack.back() = !stack.back();
        } else {
          const bool right = stack.back();
          stack.pop_back();
          stack.back() = op == DependencyOp::And ? (stack.back() && right) : (stack.back() || right);
        }
      });
  // The error text counts first: TRUE, END and a stray byte leave a single true value on the
  // stack, yet do not hold.
  verdict.holds = verdict.error.empty() && stack.size() == 1 && stack.back();
  return verdict;
}

std::string DescribeDependencies(const std::vector<uint8_t>& expression,
                                 const std::function<std::string(const EFI_GUID&)>& name) {
  // Each entry: its text and the operator that made it (0 for a leaf).
  std::vector<std::pair<std::string, DependencyOp>> stack;
  // Parentheses go only around an AND or OR under a different operator: A B OR C AND gives "(A OR
  // B) AND C", while A B AND C AND gives "A AND B AND C".
  auto operand = [](const std::pair<std::string, DependencyOp>& entry, DependencyOp op) {
    const bool binary = entry.second == DependencyOp::And || entry.second == DependencyOp::Or;
    return binary && entry.second != op ? "(" + entry.first + ")" : entry.first;
  };
  const std::string error = Walk(
      expression, [&](const EFI_GUID& guid) { stack.emplace_back(name(guid), DependencyOp::Push); },
      [&](DependencyOp op) {
        if (op == DependencyOp::True || op == DependencyOp::False) {
          stack.emplace_back(op == DependencyOp::True ? "TRUE" : "FALSE", op);
        } else if (op == DependencyOp::Not) {
          stack.back() = {"NOT " + operand(stack.back(), op), op};
        } else {
          // Copied, since pop_back destroys the entry.
          const auto right = stack.back();
          stack.pop_back();
          const char* word = op == DependencyOp::And ? " AND " : " OR ";
          stack.back() = {operand(stack.back(), op) + word + operand(right, op), op};
        }
      });
  // Past this test Walk has seen exactly one value left, so back() exists.
  if (!error.empty()) return "(malformed: " + error + ")";
  return stack.back().first;
}

}  // namespace sim
