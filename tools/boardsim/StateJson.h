// boardsim boot --state-json: what a boot left behind, for a program to compare
// with another firmware's run: how each image ended, every variable with its
// attributes and bytes, and how many handles carry each protocol, beside the
// same count after a boot of no images on the same board (what the firmware
// modules around the drivers install).
#pragma once

#include <map>
#include <string>

#include "board/Board.h"

// Handles per protocol GUID (upper-case text), as the firmware has them now.
std::map<std::string, size_t> ProtocolHandleCounts(sim::Board& board);

bool WriteStateJson(sim::Board& board, const sim::BootResult& result, const std::map<std::string, size_t>& baseline,
                    const std::string& path, std::string* error);
