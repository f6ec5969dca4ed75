// Decodes an LZMA stream in the "alone" form, as the LZMA sections of a firmware
// volume carry it: a 13-byte header (properties, dictionary size, decompressed
// size) and the compressed data. The decompressed size must be in the header, as
// a firmware's decoder sizes its buffer from it; an end marker after that size
// is accepted, bytes after the stream are ignored. Uses the system's liblzma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

inline constexpr size_t kLzmaHeaderSize = 13;

// The decompressed bytes, or nullopt with the reason in *error.
std::optional<std::vector<uint8_t>> DecodeLzmaAlone(const uint8_t* data, size_t size, size_t limit, std::string* error);

}  // namespace sim
