// Chunk-level views of PNG and WebP files: enough to carry a source's colour
// information (ICC profile, gAMA/cHRM/sRGB/cICP) into a thumbnail without
// decoding anything twice.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace tarvilo {

struct PngChunk {
  std::array<char, 4> type{};
  std::vector<uint8_t> data;
  std::string type_text() const { return std::string(type.data(), 4); }
};

// Signature, then chunks with their CRCs checked; fails with a text on a
// missing signature, a chunk past the end or a CRC mismatch.
Result<std::vector<PngChunk>> parse_png_chunks(std::span<const uint8_t> png);
// Signature and chunks, CRCs computed.
std::vector<uint8_t> serialize_png_chunks(const std::vector<PngChunk>& chunks);
// The profile of an iCCP chunk, inflated (at most 64 MiB); nothing when the
// chunk is malformed.
std::optional<std::vector<uint8_t>> png_iccp_profile(const PngChunk& iccp);
// zlib data inflated to at most `cap` bytes; nothing when the stream is
// broken, does not end, or would exceed the cap.
std::optional<std::vector<uint8_t>> inflate_capped(std::span<const uint8_t> zlib, size_t cap);
// An iCCP chunk holding `profile`, deflated.
PngChunk make_iccp_chunk(std::span<const uint8_t> profile);

// The ICCP chunk of a WebP file's RIFF container, if any; fails with a text
// when the RIFF structure is broken.
Result<std::optional<std::vector<uint8_t>>> webp_icc_profile(std::span<const uint8_t> webp);

}  // namespace tarvilo
