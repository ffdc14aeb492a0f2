// The rating mirror over a photographer's JPEG: its segments, its XMP packet
// and the file written back. The mirror works on a path, so each input is a
// scratch file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/scratch_file.h"
#include "records/jpeg_mirror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tarvilo::fuzz::ScratchFolder scratch;
  const auto photo = scratch.write("photo.jpg", data, size);
  (void)tarvilo::mirror_rating_and_label(photo, 4, std::optional<std::string>("green"));
  return 0;
}
