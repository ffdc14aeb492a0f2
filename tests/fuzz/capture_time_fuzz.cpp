// The capture time read for listing by date (its own windowed EXIF walk over
// the file) and the date text reader; and the EXIF readers that work on a
// path, reading a file's head and further only where its directories point,
// which must answer as the same readers over the whole file in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "browse/capture_time.h"
#include "exif/tiff.h"
#include "fuzz/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  static const fuzz::ScratchFolder scratch;
  const auto path = scratch.write("photo.jpg", data, size);
  (void)browse::read_taken_at(path);
  (void)browse::parse_exif_date_time(std::string_view(reinterpret_cast<const char*>(data), size));

  std::span<const uint8_t> bytes(data, size);
  if (exif::read_exif_orientation_file(path) != exif::read_exif_orientation(bytes)) std::abort();
  const exif::CaptureDates from_file = exif::read_capture_dates_file(path);
  const exif::CaptureDates in_memory = exif::read_capture_dates(bytes);
  if (from_file.date_time_original != in_memory.date_time_original ||
      from_file.date_time_digitized != in_memory.date_time_digitized || from_file.date_time != in_memory.date_time)
    std::abort();
  return 0;
}
