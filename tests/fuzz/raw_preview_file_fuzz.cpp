// The embedded-preview scan and RAW orientation as the preview path runs them
// on a RAW file: streamed once through LazyFile, then loaded only where the
// walks look. Each input is a scratch file, and the answers must equal those
// of the same readers over the bytes in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/scratch_file.h"
#include "imaging/embedded_preview.h"
#include "imaging/file_bytes.h"

namespace {

bool same(const std::optional<tarvilo::JpegCandidate>& a, const std::optional<tarvilo::JpegCandidate>& b) {
  if (!a || !b) return !a && !b;
  return a->offset == b->offset && a->length == b->length && a->measure == b->measure;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  static const fuzz::ScratchFolder scratch;
  const auto path = scratch.write("camera.nef", data, size);
  SoiPositions starts;
  auto file = LazyFile::open(path, [&](std::span<const uint8_t> chunk, size_t offset) {
    starts.feed_chunk(chunk, offset);
  });
  if (!file) std::abort();  // a scratch file that was just written must open
  std::span<const uint8_t> bytes(data, size);
  if (!same(scan_embedded_jpegs(*file, 0, starts.positions()), scan_embedded_jpegs(bytes, 0))) std::abort();
  if (read_raw_orientation(*file) != read_raw_orientation(bytes)) std::abort();
  return 0;
}
