#include "LzmaDecoder.h"

#include <lzma.h>

namespace sim {

namespace {

constexpr uint64_t kUnknownSize = ~uint64_t{0};
// Enough for the decoder's state with any dictionary a volume could need; a
// header asking for more is refused rather than allocated.
constexpr uint64_t kMemoryLimit = uint64_t{256} << 20;

std::string Reason(lzma_ret ret) {
  switch (ret) {
    case LZMA_FORMAT_ERROR: return "the stream's header is not an LZMA header";
    case LZMA_OPTIONS_ERROR: return "the stream's properties are not supported";
    case LZMA_DATA_ERROR: return "the compressed data is corrupt";
    case LZMA_BUF_ERROR: return "the compressed data ends before the decompressed size is reached";
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "the stream's dictionary is too large";
    default: return "liblzma error " + std::to_string(int(ret));
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> DecodeLzmaAlone(const uint8_t* data, size_t size, size_t limit,
                                                    std::string* error) {
  if (size < kLzmaHeaderSize) {
    *error = "the stream is shorter than its " + std::to_string(kLzmaHeaderSize) + "-byte header";
    return std::nullopt;
  }
  uint64_t expected = 0;
  for (int i = 7; i >= 0; --i) expected = expected << 8 | data[5 + i];
  if (expected == kUnknownSize) {
    *error = "the stream's header does not give the decompressed size";
    return std::nullopt;
  }
  if (expected > limit) {
    *error = "the stream's header gives a decompressed size of " + std::to_string(expected) + " bytes, above " +
             std::to_string(limit);
    return std::nullopt;
  }
  std::vector<uint8_t> out(size_t(expected) + 1);  // one spare byte shows a stream longer than its header says
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_alone_decoder(&stream, kMemoryLimit);
  if (ret != LZMA_OK) {
    *error = Reason(ret);
    return std::nullopt;
  }
  stream.next_in = data;
  stream.avail_in = size;
  stream.next_out = out.data();
  stream.avail_out = out.size();
  // Input that runs out shows as no progress: the next call says so.
  do {
    ret = lzma_code(&stream, LZMA_FINISH);
  } while (ret == LZMA_OK);
  const size_t produced = out.size() - stream.avail_out;
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) {
    *error = Reason(ret);
    if (produced > 0) *error += " (after " + std::to_string(produced) + " of " + std::to_string(expected) + " bytes)";
    return std::nullopt;
  }
  if (produced != expected) {
    *error =
        "the stream decodes to " + std::to_string(produced) + " bytes, its header says " + std::to_string(expected);
    return std::nullopt;
  }
  out.resize(produced);
  return out;
}

}  // namespace sim
