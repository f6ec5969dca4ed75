// The DXE dependency expression of a driver file: a postfix program of
// protocol GUIDs (PUSH: is it installed?) combined with AND, OR and NOT, ended
// by END. The board's dispatcher starts a driver when its expression holds.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// Opcodes, as the dependency section encodes them.
enum class DependencyOp : uint8_t {
  Before = 0x00,
  After = 0x01,
  Push = 0x02,
  And = 0x03,
  Or = 0x04,
  Not = 0x05,
  True = 0x06,
  False = 0x07,
  End = 0x08,
  Sor = 0x09,
};

struct DependencyVerdict {
  bool holds = false;
  // The protocols the expression asks for that are not installed, each once,
  // in the order the expression names them.
  std::vector<EFI_GUID> absent;
  // Why the expression cannot be evaluated; empty when it can.
  std::string error;
};

// Evaluates the expression against what `installed` reports for each protocol.
// BEFORE, AFTER and SOR (ordering among files, not a condition) are refused as
// errors, like any malformed expression.
DependencyVerdict EvaluateDependencies(const std::vector<uint8_t>& expression,
                                       const std::function<bool(const EFI_GUID&)>& installed);

// The expression in infix form ("A AND (B OR NOT C)"), GUIDs shown by `name`.
std::string DescribeDependencies(const std::vector<uint8_t>& expression,
                                 const std::function<std::string(const EFI_GUID&)>& name);

}  // namespace sim
