// Shared set-up of the export tests: a photo folder, an output folder and a
// cache folder per test, and the outside readers used as oracles.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "fixtures/fixtures.h"
#include "imaging/codecs/codecs.h"
#include "records/jpeg_segments.h"
#include "tests/imaging/imaging_test_util.h"

namespace tarvilo::testing {

// The imaging tests' photo and cache folders, and an output folder.
class ExportTest : public ImagingTest {
 protected:
  void SetUp() override {
    ImagingTest::SetUp();
    out_ = root_ / "out";
    fs::create_directories(out_);
  }
  fs::path out_;
};

// Names in a folder, sorted.
inline std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Standard output of a command line.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// exiftool -s -s -s -<tag> (empty when absent).
inline std::string exiftool_tag(const fs::path& p, const std::string& tag) {
  std::string v = run("exiftool -n -s -s -s -" + tag + " " + quoted(p));
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// A JPEG at quality 90 whose EXIF names a camera when it states an orientation.
inline Bytes camera_jpeg(uint32_t w, uint32_t h, std::optional<uint16_t> orientation = std::nullopt, int quality = 90) {
  fixtures::JpegSpec spec;
  spec.width = w;
  spec.height = h;
  spec.quality = quality;
  if (orientation) {
    fixtures::ExifSpec e;
    e.orientation = orientation;
    e.make = "TestCam";
    spec.exif = e;
  }
  return fixtures::make_jpeg(spec);
}

// A JPEG with extra segments inserted right after start-of-image, in order.
inline Bytes with_segments(const Bytes& jpeg, const std::vector<JpegSegment>& extra) {
  auto segs = split_jpeg_segments(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  if (!segs) return {};
  segs->insert(segs->begin(), extra.begin(), extra.end());
  auto joined = join_jpeg_segments(*segs);
  if (!joined) return {};
  return Bytes(joined->begin(), joined->end());
}

inline JpegSegment xmp_segment() {
  JpegSegment s;
  s.marker = 0xE1;
  s.payload = std::string("http://ns.adobe.com/xap/1.0/", 28) + '\0' +
              "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
              "<rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"4\"/></rdf:RDF></x:xmpmeta>";
  return s;
}

inline JpegSegment iptc_segment() {
  JpegSegment s;
  s.marker = 0xED;
  // Photoshop resource 0x0404 holding one IIM record: 2:90 City.
  s.payload = std::string("Photoshop 3.0\0", 14) + "8BIM" + std::string("\x04\x04\0\0\0\0\0\x0a", 8) +
              std::string("\x1c\x02\x5a\0\x05Tokyo", 10);
  return s;
}

// An EXIF block as cameras write it: orientation and make in IFD0, the
// picture's size in the EXIF IFD, and a JPEG thumbnail in IFD1 (a solid red
// picture, so any thumbnail of real pixels is told apart from it).
inline Bytes camera_exif_with_thumbnail(uint16_t orientation, uint32_t width, uint32_t height,
                                        exif::ByteOrder order = exif::ByteOrder::little) {
  exif::WriterIfd exif_ifd;
  exif_ifd.add_long(40962, {width});
  exif_ifd.add_long(40963, {height});
  exif::WriterIfd ifd0;
  ifd0.add_ascii(exif::kTagMake, "TestCam");
  ifd0.add_short(exif::kTagOrientation, {orientation});
  ifd0.add_child(34665, exif_ifd);
  exif::WriterIfd ifd1;
  ifd1.add_short(259, {6});
  ifd1.add_blobs(0x201, 0x202,
                 {fixtures::make_jpeg({.width = 160, .height = 120, .solid = std::array<uint8_t, 4>{230, 0, 0, 0}})});
  return *exif::write_tiff({ifd0, ifd1}, order);
}

// An XMP APP1 segment stating a rating and an orientation.
inline JpegSegment xmp_orientation_segment(uint16_t orientation) {
  JpegSegment s;
  s.marker = 0xE1;
  s.payload = std::string("http://ns.adobe.com/xap/1.0/", 28) + '\0' +
              "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
              "<rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
              "xmp:Rating=\"3\" tiff:Orientation=\"" +
              std::to_string(orientation) + "\"/></rdf:RDF></x:xmpmeta>";
  return s;
}

// The mean difference per sample between a JPEG's EXIF thumbnail (taken
// out by exiftool) and its picture, which must be of the thumbnail's size;
// nothing when there is no thumbnail or the sizes differ.
inline std::optional<double> thumbnail_difference(const fs::path& jpeg, const fs::path& scratch) {
  if (::system(("exiftool -q -b -ThumbnailImage " + quoted(jpeg) + " > " + quoted(scratch)).c_str()) != 0)
    return std::nullopt;
  auto small = codecs::decode_file(scratch);
  auto picture = codecs::decode_file(jpeg);
  if (!small || !picture || small->width != picture->width || small->height != picture->height ||
      small->pixels.size() != picture->pixels.size())
    return std::nullopt;
  double error = 0;
  for (size_t i = 0; i < small->pixels.size(); ++i) error += std::abs(int(small->pixels[i]) - int(picture->pixels[i]));
  return error / double(small->pixels.size());
}

// Marker order of a JPEG file's segments before the scan.
inline std::vector<std::string> segment_kinds(const fs::path& p) {
  std::vector<std::string> out;
  auto segs = read_jpeg_segments(p);
  if (!segs) return out;
  for (const auto& s : *segs) {
    if (s.marker == 0xE0) out.push_back("JFIF");
    else if (s.marker == 0xE1 && s.payload.rfind("Exif", 0) == 0) out.push_back("Exif");
    else if (s.marker == 0xE1) out.push_back("XMP");
    else if (s.marker == 0xE2) out.push_back("ICC");
    else if (s.marker == 0xED) out.push_back("IPTC");
  }
  return out;
}

}  // namespace tarvilo::testing
