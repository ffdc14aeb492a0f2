// The bounded TIFF reader and the EXIF field readers over a TIFF structure or
// a container (JPEG, PNG, WebP, HEIF) that holds one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "exif/dump.h"
#include "exif/tiff.h"

namespace {

using namespace tarvilo::exif;

// Every accessor over every entry of a directory.
void touch_entries(const TiffReader& r, const TiffIfd& ifd) {
  (void)ifd.find(kTagOrientation);
  // Indexed reads are tried at the default position and at the last value: a count of 3 asks for
  // index 2, and a count of 0 asks for index 0 instead of wrapping below zero.
  for (const auto& e : ifd.entries) {
    (void)r.value_bytes(e);
    (void)r.unsigned_value(e);
    (void)r.unsigned_value(e, e.count > 0 ? e.count - 1 : 0);
    (void)r.unsigned_values(e);
    (void)r.ascii_value(e);
    (void)r.real_value(e);
    (void)r.real_value(e, e.count > 0 ? e.count - 1 : 0);
  }
}

void walk_tiff(std::span<const uint8_t> bytes) {
  auto reader = TiffReader::open(bytes);
  if (!reader) return;
  const TiffReader& r = *reader;
  (void)dump_tiff(r);
  auto chain = r.ifd_chain();
  if (!chain) return;
  for (const auto& ifd : *chain) {
    touch_entries(r, ifd);
    // Directories reached from a chain entry are read but not descended into, so the walk stays
    // one level below the chain.
    for (const auto& sub : r.sub_ifds(ifd)) touch_entries(r, sub);
    for (uint16_t tag : {kTagExifIfd, kTagGpsIfd, kTagInteropIfd})
      if (auto p = r.pointed_ifd(ifd, tag)) touch_entries(r, *p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  (void)is_tiff_header(bytes);
  walk_tiff(bytes);
  // The input was already walked as a bare TIFF; a block found inside it gets the same walk, so
  // container seeds reach the accessors too.
  if (auto block = find_exif_block(bytes)) {
    walk_tiff(*block);
    if (auto fields = read_exif_fields(*block)) {
      (void)fields->tiff_field(kTagOrientation);
      (void)fields->exif_field(kTagDateTimeOriginal);
    }
  }
  (void)read_exif_orientation(bytes);
  CaptureDates dates = read_capture_dates(bytes);
  // The list holds pointers into the local dates, so the first star gives the optional and the
  // second its text; absent dates are skipped.
  for (const auto* d : {&dates.date_time_original, &dates.date_time_digitized, &dates.date_time})
    if (*d) (void)parse_exif_date(**d);
  (void)parse_exif_date(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
