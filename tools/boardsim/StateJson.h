// boardsim boot --state-json: what a boot left behind, for a program to compare
// with another firmware's run: how each image ended, every variable with its
// attributes, size and bytes (null for a drive's password), how many handles
// carry each protocol, and the first bytes of the interfaces of the protocols
// asked for (--interface), each beside the same after a boot of no images on
// the same board (what the firmware modules around the drivers install).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "board/Board.h"

// Handles per protocol GUID (upper-case text), as the firmware has them now.
std::map<std::string, size_t> ProtocolHandleCounts(sim::Board& board);

// A protocol whose interface bytes are wanted: GUID and byte count.
struct InterfaceRequest {
  EFI_GUID guid;
  size_t size;
};

// "GUID:BYTES"; false with the reason otherwise.
bool ParseInterfaceRequest(const std::string& text, InterfaceRequest* request, std::string* error);

// One handle's interface: its first bytes, or none when it was installed with a
// null interface.
struct InterfaceDump {
  uint64_t handleId;
  bool null;
  std::vector<uint8_t> bytes;
};

// Per protocol GUID (upper-case text), every handle's interface now, in the
// order the protocol was installed on them.
std::map<std::string, std::vector<InterfaceDump>> DumpInterfaces(sim::Board& board,
                                                                 const std::vector<InterfaceRequest>& requests);

// The state of the boot of no images.
struct BaselineState {
  std::map<std::string, size_t> protocols;
  std::map<std::string, std::vector<InterfaceDump>> interfaces;
};

bool WriteStateJson(sim::Board& board, const sim::BootResult& result, const BaselineState& baseline,
                    const std::vector<InterfaceRequest>& interfaces, const std::string& path, std::string* error);
