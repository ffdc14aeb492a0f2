// The embedded-JPEG scan, the DNG first-image preview, and the orientation
// that previews carry.
#include "imaging/embedded_preview.h"

#include <unistd.h>

#include <random>

#include "exif/tiff.h"
#include "exif/tiff_writer.h"
#include "imaging/codec_bridge.h"
#include "imaging/codecs/codecs.h"
#include "imaging/file_bytes.h"
#include "imaging/jpeg_segments.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

// The scan exactly as first specified: restart at k + 1 after every invalid
// walk. Quadratic, so only for small inputs; the real scan must agree.
std::optional<JpegCandidate> reference_scan(std::span<const uint8_t> b, size_t s) {
  const size_t L = b.size();
  std::optional<JpegCandidate> best;
  if (!(s + 3 < L)) return best;
  size_t k = s;
  while (true) {
    bool valid = false;
    size_t end = 0;
    uint32_t d = 0;
    if (b[k] == 0xFF && b[k + 1] == 0xD8 && b[k + 2] == 0xFF && L - k >= 4) {
      const size_t R = L - k;
      auto at = [&](size_t p) { return b[k + p]; };
      size_t p = 2;
      while (true) {
        if (at(p) != 0xFF || !(p + 1 < R)) break;
        const uint8_t m = at(p + 1);
        if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
          p += 2;
          if (!(p + 1 < R)) break;
          continue;
        }
        if (m == 0xD9) {
          if (d > 0) valid = true, end = k + p + 2;
          break;
        }
        if (m == 0xDA) {
          if (!(p + 3 < R)) break;
          size_t n = size_t(at(p + 2)) << 8 | at(p + 3);
          if (n < 2 || p + 2 + n > R) break;
          size_t q = p + 2 + n;
          bool found = false;
          while (q + 1 < R) {
            if (at(q) != 0xFF) {
              ++q;
            } else if (at(q + 1) == 0 || (at(q + 1) >= 0xD0 && at(q + 1) <= 0xD7)) {
              q += 2;
            } else {
              found = true;
              break;
            }
          }
          if (!found) break;
          p = q;
          continue;
        }
        if (!(p + 4 <= R)) break;
        size_t n = size_t(at(p + 2)) << 8 | at(p + 3);
        if (n < 2) break;
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof && p + 9 <= R) {
          if (m > 0xC2 || at(p + 4) != 8) break;
          d = std::max({d, uint32_t(at(p + 5) << 8 | at(p + 6)), uint32_t(at(p + 7) << 8 | at(p + 8))});
        }
        p += 2 + n;
        if (!(p <= R && p + 1 < R)) break;
      }
    }
    if (valid) {
      if (!best || d > best->measure) best = JpegCandidate{k, end - k, d};
      if (end + 3 < L) {
        k = end;
        continue;
      }
      break;
    }
    if (k + 4 >= L) break;
    ++k;
  }
  return best;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes filler(size_t n, uint8_t v = 0x11) { return Bytes(n, v); }

// A JPEG whose frame header is patched: another SOF marker or precision.
Bytes with_frame(Bytes jpeg, uint8_t marker, uint8_t precision) {
  for (size_t i = 2; i + 4 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xC2) {
      jpeg[i + 1] = marker;
      jpeg[i + 4] = precision;
      break;
    }
  return jpeg;
}

struct ScanCase {
  std::string name;
  std::function<Bytes()> file;
  std::optional<uint32_t> measure;  // expected winner's size measure
  std::function<size_t()> winner_offset = [] { return size_t{0}; };
  friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
};

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, PicksTheExpectedCandidate) {
  const Bytes file = GetParam().file();
  auto best = scan_embedded_jpegs(span_of(file), 16);
  auto ref = reference_scan(span_of(file), 16);
  ASSERT_EQ(best.has_value(), GetParam().measure.has_value());
  ASSERT_EQ(ref.has_value(), best.has_value());
  if (!best) return;
  EXPECT_EQ(best->measure, *GetParam().measure);
  EXPECT_EQ(best->offset, GetParam().winner_offset());
  EXPECT_EQ(best->offset, ref->offset);
  EXPECT_EQ(best->length, ref->length);
}

const Bytes& small_jpeg() {
  static const Bytes j = jpeg_of(64, 48);
  return j;
}
const Bytes& large_jpeg() {
  static const Bytes j = jpeg_of(1200, 800);
  return j;
}

INSTANTIATE_TEST_SUITE_P(
    Embedded, ScanTable,
    ::testing::Values(
        ScanCase{"largest_wins", [] { return concat({filler(32), small_jpeg(), filler(7), large_jpeg(), filler(5)}); },
                 1200, [] { return 32 + small_jpeg().size() + 7; }},
        ScanCase{"equal_sizes_first_wins", [] { return concat({filler(20), small_jpeg(), filler(3), small_jpeg()}); },
                 64, [] { return size_t{20}; }},
        ScanCase{"within_first_16_bytes_never_found", [] { return concat({filler(4), small_jpeg(), filler(4)}); },
                 std::nullopt},
        ScanCase{"lossless_frame_skipped",
                 [] { return concat({filler(16), with_frame(large_jpeg(), 0xC3, 8), filler(2), small_jpeg()}); }, 64,
                 [] { return 16 + large_jpeg().size() + 2; }},
        ScanCase{"twelve_bit_samples_skipped",
                 [] { return concat({filler(16), with_frame(large_jpeg(), 0xC1, 12), filler(2)}); }, std::nullopt},
        ScanCase{"missing_end_of_image",
                 [] {
                   const Bytes& whole = large_jpeg();
                   return concat({filler(16), Bytes(whole.begin(), whole.end() - 2)});
                 },
                 std::nullopt},
        ScanCase{"truncated_then_complete",
                 [] {
                   Bytes cut(large_jpeg().begin(), large_jpeg().begin() + 600);
                   return concat({filler(16), cut, small_jpeg()});
                 },
                 64, [] { return size_t{16 + 600}; }}),
    [](const auto& info) { return info.param.name; });

// The offsets of the table above depend on the fixture sizes; fix them here.
TEST(EmbeddedScan, LargestWinsAtItsOffset) {
  Bytes file = concat({filler(32), small_jpeg(), filler(7), large_jpeg(), filler(5)});
  auto best = scan_embedded_jpegs(span_of(file), 16);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->offset, 32 + small_jpeg().size() + 7);
  EXPECT_EQ(best->length, large_jpeg().size());
  EXPECT_TRUE(std::equal(large_jpeg().begin(), large_jpeg().end(), file.begin() + ptrdiff_t(best->offset)));
}

// Random files built from marker-heavy tokens: the remembered walks must give
// exactly the answer of the plain restart-at-k+1 scan.
TEST(EmbeddedScan, AgreesWithThePlainScanOnRandomMarkerSoup) {
  std::mt19937 rng(7);
  const std::vector<Bytes> tokens = {
      {0xFF, 0xD8}, {0xFF, 0xD8, 0xFF}, {0xFF, 0xD9}, {0xFF, 0xDA, 0x00, 0x02}, {0xFF, 0xDA, 0x00, 0x05, 1, 2, 3},
      {0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 0x10, 0x00, 0x20, 1, 1, 0x11, 0},
      {0xFF, 0xC2, 0x00, 0x0B, 8, 0x01, 0x00, 0x00, 0x05, 1, 1, 0x11, 0},
      {0xFF, 0xC3, 0x00, 0x0B, 8, 0, 1, 0, 1, 1, 1, 0x11, 0}, {0xFF, 0xE1, 0x00, 0x04, 0, 0}, {0xFF, 0x00}, {0xFF, 0xD3},
      {0xFF, 0xFF}, {0x00}, {0x12, 0x34}, {0xFF}, {0xFF, 0xC4, 0x00, 0x02}};
  for (int round = 0; round < 4000; ++round) {
    Bytes file;
    const int n = 1 + int(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const auto& t = tokens[rng() % tokens.size()];
      file.insert(file.end(), t.begin(), t.end());
    }
    const size_t start = rng() % 3 == 0 ? 16 : rng() % 4;
    auto got = scan_embedded_jpegs(span_of(file), start);
    auto want = reference_scan(span_of(file), start);
    ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round;
    if (got) {
      ASSERT_EQ(got->offset, want->offset) << "round " << round;
      ASSERT_EQ(got->length, want->length) << "round " << round;
      ASSERT_EQ(got->measure, want->measure) << "round " << round;
    }
  }
}

// Crafted runs that made every position a candidate whose walk crosses the
// whole run. With the plain scan these take hours (n^2 for n in the
// millions); they must finish, and an embedded JPEG after them still wins.
TEST(EmbeddedScan, CraftedMarkerRunsStayLinear) {
  Bytes run;
  for (int i = 0; i < 2'000'000; ++i) run.insert(run.end(), {0xFF, 0xD8});
  Bytes file = concat({filler(16), run, small_jpeg()});
  auto best = scan_embedded_jpegs(span_of(file), 16);
  // The run swallows the JPEG's own SOI into its walks; what matters is that
  // the answer equals the plain scan's, which a smaller run can check.
  Bytes small_run;
  for (int i = 0; i < 300; ++i) small_run.insert(small_run.end(), {0xFF, 0xD8});
  Bytes small_file = concat({filler(16), small_run, small_jpeg()});
  auto a = scan_embedded_jpegs(span_of(small_file), 16);
  auto b = reference_scan(span_of(small_file), 16);
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) {
    EXPECT_EQ(a->offset, b->offset);
  }
  ASSERT_EQ(best.has_value(), a.has_value());
  if (best) {
    EXPECT_EQ(best->measure, a->measure);
  }

  // Many scan headers whose lengths all land in one long stretch of
  // entropy-coded bytes: each would be skipped again without the map.
  Bytes nested;
  for (int i = 0; i < 10'000; ++i) {
    const size_t remaining_headers = size_t(10'000 - i - 1) * 6;
    const uint16_t n = uint16_t(std::min<size_t>(65535, remaining_headers + 2 + size_t(i % 50)));
    nested.insert(nested.end(), {0xFF, 0xD8, 0xFF, 0xDA, uint8_t(n >> 8), uint8_t(n & 0xFF)});
  }
  Bytes long_file = concat({filler(16), nested, filler(20'000'000, 0x00)});
  EXPECT_FALSE(scan_embedded_jpegs(span_of(long_file), 16));
}

// Starts collected chunk by chunk while a file is read are the starts of the
// whole file, also when FF D8 FF straddles a chunk boundary.
TEST(EmbeddedScan, ChunkedStartsEqualWholeFileStarts) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    Bytes file(1 + rng() % 3000);
    for (auto& v : file) v = rng() % 3 == 0 ? 0xFF : (rng() % 2 ? 0xD8 : uint8_t(rng()));
    SoiPositions whole;
    whole.feed(span_of(file));
    SoiPositions chunked;
    size_t got = 0;
    while (got < file.size()) {
      got = std::min(file.size(), got + 1 + rng() % 40);
      chunked.feed(std::span<const uint8_t>(file.data(), got));
    }
    ASSERT_EQ(chunked.positions(), whole.positions()) << "round " << round;
    auto a = scan_embedded_jpegs(span_of(file), 16, chunked.positions());
    auto b = reference_scan(span_of(file), 16);
    ASSERT_EQ(a.has_value(), b.has_value());
  }
}

// The streamed scan (starts found chunk by chunk, bytes loaded block by block
// on demand) answers exactly what the in-memory scan answers, with JPEGs and
// marker soup placed across the chunk and block boundaries.
TEST(EmbeddedScan, StreamedFileScanEqualsInMemoryScan) {
  const auto dir = fixtures::temp_dir("streamed-scan");
  std::mt19937 rng(5);
  const std::vector<Bytes> tokens = {{0xFF, 0xD8, 0xFF}, {0xFF, 0xD9}, {0xFF, 0xDA, 0x00, 0x02}, {0xFF, 0x00},
                                     {0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 0x10, 0x00, 0x20, 1, 1, 0x11, 0}};
  for (int round = 0; round < 24; ++round) {
    Bytes file;
    const size_t target = (size_t{64} << 10) * (1 + rng() % 9) + rng() % 5000;
    while (file.size() < target) {
      switch (rng() % 4) {
        case 0: file.insert(file.end(), small_jpeg().begin(), small_jpeg().end()); break;
        case 1: {
          const auto& t = tokens[rng() % tokens.size()];
          file.insert(file.end(), t.begin(), t.end());
          break;
        }
        case 2: file.resize(file.size() + rng() % 70000, uint8_t(rng())); break;
        default: if (round % 3 == 0) file.insert(file.end(), large_jpeg().begin(), large_jpeg().end());
      }
    }
    const auto path = dir / ("f" + std::to_string(round));
    fixtures::write_file(path, file);
    // Every other round keeps the chunks the walks will need as they pass.
    SoiPositions sois;
    JpegStretches stretches;
    LazyFile::KeepFn keep;
    if (round % 2) keep = [&](std::span<const uint8_t> c, size_t off) { return stretches.feed_chunk(c, off, sois.positions()); };
    auto lazy = LazyFile::open(path, [&](std::span<const uint8_t> c, size_t off) { sois.feed_chunk(c, off); }, keep);
    ASSERT_TRUE(lazy);
    SoiPositions whole;
    whole.feed(span_of(file));
    ASSERT_EQ(sois.positions(), whole.positions()) << "round " << round;
    auto got = scan_embedded_jpegs(*lazy, 16, sois.positions());
    auto want = scan_embedded_jpegs(span_of(file), 16);
    ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round;
    if (got) {
      EXPECT_EQ(got->offset, want->offset);
      EXPECT_EQ(got->length, want->length);
      EXPECT_TRUE(std::equal(lazy->data() + got->offset, lazy->data() + got->offset + got->length,
                             file.begin() + ptrdiff_t(want->offset)));
    }
    EXPECT_EQ(read_raw_orientation(*lazy), read_raw_orientation(span_of(file)));
  }
}

// The chunks kept while the file streams by hold the whole chosen JPEG: the
// scan finds and copies it after the file has been emptied, so it was never
// read a second time. Chunks of plain data are not kept.
TEST(EmbeddedScan, KeptChunksHoldTheChosenJpeg) {
  const auto dir = fixtures::temp_dir("kept-chunks");
  std::mt19937 rng(9);
  auto plain = [&](size_t n) {
    Bytes b(n);
    for (auto& v : b) v = uint8_t(rng() % 255);  // never FF: no marker, no start
    return b;
  };
  const size_t chunk = size_t{256} << 10;
  const Bytes jpeg = large_jpeg();
  const Bytes file = concat({plain(3 * chunk + 1000), jpeg, plain(4 * chunk)});
  const size_t at = 3 * chunk + 1000;
  fixtures::write_file(dir / "f", file);
  SoiPositions sois;
  JpegStretches stretches;
  std::vector<size_t> kept;
  auto lazy = LazyFile::open(
      dir / "f", [&](std::span<const uint8_t> c, size_t off) { sois.feed_chunk(c, off); },
      [&](std::span<const uint8_t> c, size_t off) {
        const bool k = stretches.feed_chunk(c, off, sois.positions());
        if (k) kept.push_back(off / chunk);
        return k;
      });
  ASSERT_TRUE(lazy);
  std::vector<size_t> want;
  for (size_t c = at / chunk; c * chunk < at + jpeg.size(); ++c) want.push_back(c);
  EXPECT_EQ(kept, want);
  ASSERT_EQ(::truncate((dir / "f").c_str(), 0), 0);
  auto best = scan_embedded_jpegs(*lazy, 16, sois.positions());
  ASSERT_TRUE(best);
  EXPECT_EQ(best->offset, at);
  EXPECT_EQ(best->length, jpeg.size());
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), lazy->data() + at));
}

// ---- file readers ---------------------------------------------------------

// Both readers open files the same way: the OS error text for what cannot be
// read, a folder refused up front, an empty file read as empty.
TEST(FileReaders, OpenRefusalsAndEmptyFiles) {
  const auto dir = fixtures::temp_dir("file-readers");
  fixtures::write_file(dir / "empty", {});
  fixtures::write_file(dir / "three", Bytes{1, 2, 3});
  struct Case {
    fs::path path;
    std::optional<std::string> error;
    size_t size;
  };
  const std::vector<Case> table = {{dir / "missing", "No such file or directory (os error 2)", 0},
                                   {dir, "Is a directory (os error 21)", 0},
                                   {dir / "empty", std::nullopt, 0},
                                   {dir / "three", std::nullopt, 3}};
  for (const auto& c : table) {
    auto whole = read_file_bytes(c.path);
    auto lazy = LazyFile::open(c.path, {});
    if (c.error) {
      ASSERT_FALSE(whole) << c.path;
      ASSERT_FALSE(lazy) << c.path;
      EXPECT_EQ(whole.error(), *c.error);
      EXPECT_EQ(lazy.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_TRUE(lazy) << lazy.error();
    EXPECT_EQ(whole->size(), c.size);
    EXPECT_EQ(lazy->size(), c.size);
    EXPECT_TRUE(lazy->ensure(0, c.size));
  }
}

// ---- orientation ----------------------------------------------------------

TEST(RawOrientation, StreamedFilesReadTheSameField) {
  const auto dir = fixtures::temp_dir("streamed-orientation");
  // IFD0 far beyond the first megabyte: the whole file is consulted.
  Bytes far = fixtures::make_nef(oriented(7), {});
  Bytes moved(far.begin(), far.begin() + 8);
  moved.resize((size_t{3} << 20) + 8, 0);
  moved.insert(moved.end(), far.begin() + 8, far.end());
  // A shifted copy breaks the offsets inside; what matters is equal answers.
  for (const Bytes& b : {fixtures::make_nef(oriented(6), {}), fixtures::make_cr2(oriented(3), {}), moved, Bytes{1, 2}}) {
    fixtures::write_file(dir / "f", b);
    auto lazy = LazyFile::open(dir / "f", {});
    ASSERT_TRUE(lazy);
    EXPECT_EQ(read_raw_orientation(*lazy), read_raw_orientation(span_of(b)));
  }
}

// A TIFF structure whose IFD0 holds only an Orientation entry of the given
// type, value 6 (stored in the entry itself).
Bytes tiff_with_typed_orientation(uint16_t type) {
  exif::WriterEntry e;
  e.tag = exif::kTagOrientation;
  e.type = type;
  e.count = 1;
  e.data.assign(exif::type_size(type), 0);
  e.data[0] = 6;
  exif::WriterIfd ifd0;
  ifd0.add(std::move(e));
  auto bytes = exif::write_tiff({ifd0});
  return bytes ? *bytes : Bytes{};
}

TEST(RawOrientation, ReadsThePrimaryImageField) {
  struct Case {
    const char* name;
    Bytes file;
    uint32_t expected;
  };
  const std::vector<Case> table = {
      {"nef_6", fixtures::make_nef(oriented(6), {}), 6},
      {"nef_none", fixtures::make_nef({}, {}), 1},
      {"not_tiff", Bytes{'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0}, 1},
      {"cr2_8", fixtures::make_cr2(oriented(8), {}), 8},
      {"byte_typed", tiff_with_typed_orientation(exif::kByte), 6},
      {"long_typed", tiff_with_typed_orientation(exif::kLong), 6},
      // Not a number: an offset-typed (IFD) or signed entry states nothing.
      {"ifd_typed", tiff_with_typed_orientation(exif::kIfdType), 1},
      {"sshort_typed", tiff_with_typed_orientation(exif::kSShort), 1},
  };
  for (const auto& c : table) EXPECT_EQ(read_raw_orientation(span_of(c.file)), c.expected) << c.name;
}

uint32_t stated_orientation(const Bytes& jpeg) {
  auto parsed = parse_jpeg_segments(span_of(jpeg));
  if (!parsed) return 0;
  auto idx = find_exif_segment(*parsed);
  if (!idx) return 0;
  const auto& c = parsed->segments[*idx].content;
  auto reader = exif::TiffReader::open(std::span<const uint8_t>(c.data() + 6, c.size() - 6));
  if (!reader) return 0;
  auto ifd0 = reader->read_ifd(reader->first_ifd_offset());
  if (!ifd0 || !ifd0->find(exif::kTagOrientation)) return 0;
  return reader->unsigned_value(*ifd0->find(exif::kTagOrientation)).value_or(0);
}

struct EmbedCase {
  std::string name;
  std::optional<uint16_t> jpeg_states;  // orientation the JPEG carries itself
  uint32_t raw_orientation;
  uint32_t expected;                    // orientation stated afterwards (0 none)
  bool byte_identical;
  friend void PrintTo(const EmbedCase& c, std::ostream* os) { *os << c.name; }
};

class EmbedTable : public ::testing::TestWithParam<EmbedCase> {};

TEST_P(EmbedTable, RecordsOrientationOnlyWhenTheJpegStatesNone) {
  const auto& c = GetParam();
  const Bytes jpeg = jpeg_of(40, 30, c.jpeg_states);
  auto out = embed_orientation(span_of(jpeg), c.raw_orientation);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(stated_orientation(*out), c.expected);
  EXPECT_EQ(*out == jpeg, c.byte_identical);
  // Pixels are never touched: the compressed picture is the same.
  auto a = parse_jpeg_segments(span_of(jpeg));
  auto b = parse_jpeg_segments(span_of(*out));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tail, b->tail);
}

INSTANTIATE_TEST_SUITE_P(Embedded, EmbedTable,
                         ::testing::Values(EmbedCase{"no_exif_raw_6", std::nullopt, 6, 6, false},
                                           EmbedCase{"no_exif_raw_1", std::nullopt, 1, 0, true},
                                           EmbedCase{"no_exif_raw_9", std::nullopt, 9, 0, true},
                                           EmbedCase{"states_1_raw_6", 1, 6, 1, true},
                                           EmbedCase{"states_3_raw_8", 3, 8, 3, true},
                                           EmbedCase{"states_invalid_0_raw_6", 0, 6, 6, false},
                                           EmbedCase{"states_invalid_12_raw_5", 12, 5, 5, false}),
                         [](const auto& info) { return info.param.name; });

TEST(EmbedOrientation, KeepsTheOtherExifFields) {
  fixtures::JpegSpec spec;
  spec.width = 32;
  spec.height = 16;
  fixtures::ExifSpec e;
  e.make = "Canon";
  e.date_time_original = "2024:05:06 07:08:09";
  spec.exif = e;
  auto out = embed_orientation(span_of(fixtures::make_jpeg(spec)), 8);
  ASSERT_TRUE(out);
  EXPECT_EQ(stated_orientation(*out), 8u);
  auto dates = exif::read_capture_dates(span_of(*out));
  EXPECT_EQ(dates.date_time_original.value_or(""), "2024:05:06 07:08:09");
}

TEST(EmbedOrientation, NotAJpegIsAnError) {
  Bytes png = fixtures::make_png({});
  auto out = embed_orientation(span_of(png), 6);
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().empty());
}

// ---- DNG first image --------------------------------------------------------

TEST(DngFirstImage, ReencodesSmallRgbFirstImages) {
  auto jpeg = dng_first_image_preview(span_of(fixtures::make_dng_rgb_first(256, 171, {})));
  ASSERT_TRUE(jpeg);
  auto parsed = parse_jpeg_segments(span_of(*jpeg));
  ASSERT_TRUE(parsed);
  // 256 x 171 frame.
  for (const auto& s : parsed->segments)
    if (is_sof_marker(s.marker)) {
      EXPECT_EQ((s.content[1] << 8) | s.content[2], 171);
      EXPECT_EQ((s.content[3] << 8) | s.content[4], 256);
    }
}

// Rewrites IFD0's entry for `tag` in place (little-endian files only): its
// type, count and a value held in the entry itself.
Bytes with_ifd0_entry(Bytes file, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  auto reader = exif::TiffReader::open(span_of(file));
  if (!reader) return file;
  auto ifd0 = reader->read_ifd(reader->first_ifd_offset());
  if (!ifd0) return file;
  for (size_t i = 0; i < ifd0->entries.size(); ++i) {
    if (ifd0->entries[i].tag != tag) continue;
    const size_t at = ifd0->offset + 2 + 12 * i;
    auto put = [&](size_t pos, uint32_t v, int n) {
      for (int b = 0; b < n; ++b) file[pos + size_t(b)] = uint8_t(v >> (8 * b));
    };
    put(at + 2, type, 2);
    put(at + 4, count, 4);
    put(at + 8, value, 4);
  }
  return file;
}

struct DngCase {
  std::string name;
  std::function<Bytes()> file;
  std::optional<std::pair<uint32_t, uint32_t>> preview;  // its size, or refused
  friend void PrintTo(const DngCase& c, std::ostream* os) { *os << c.name; }
};

class DngTable : public ::testing::TestWithParam<DngCase> {};

TEST_P(DngTable, AcceptsOnlySmallEightBitRgbFirstImagesWithSubIfds) {
  const auto& c = GetParam();
  auto jpeg = dng_first_image_preview(span_of(c.file()));
  ASSERT_EQ(jpeg.has_value(), c.preview.has_value());
  if (!jpeg) return;
  auto info = codecs::probe_jpeg(span_of(*jpeg));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(std::pair(info->width, info->height), *c.preview);
}

const Bytes& dng_256() {
  static const Bytes d = fixtures::make_dng_rgb_first(256, 171, {});
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Dng, DngTable,
    ::testing::Values(
        DngCase{"rgb8_256x171", [] { return dng_256(); }, std::pair(256u, 171u)},
        DngCase{"width_2048", [] { return fixtures::make_dng_rgb_first(2048, 8, {}); }, std::pair(2048u, 8u)},
        DngCase{"width_2049", [] { return fixtures::make_dng_rgb_first(2049, 8, {}); }, std::nullopt},
        DngCase{"height_2049", [] { return fixtures::make_dng_rgb_first(8, 2049, {}); }, std::nullopt},
        // One BitsPerSample value stands for every sample, as TIFF readers take it.
        DngCase{"bits_per_sample_single_8",
                [] { return with_ifd0_entry(dng_256(), exif::kTagBitsPerSample, exif::kShort, 1, 8); },
                std::pair(256u, 171u)},
        DngCase{"bits_per_sample_single_16",
                [] { return with_ifd0_entry(dng_256(), exif::kTagBitsPerSample, exif::kShort, 1, 16); }, std::nullopt},
        DngCase{"bits_per_sample_two_values",
                [] { return with_ifd0_entry(dng_256(), exif::kTagBitsPerSample, exif::kShort, 2, 8 | 8 << 16); },
                std::nullopt},
        DngCase{"photometric_grey",
                [] { return with_ifd0_entry(dng_256(), exif::kTagPhotometric, exif::kShort, 1, 1); }, std::nullopt},
        DngCase{"four_samples",
                [] { return with_ifd0_entry(dng_256(), exif::kTagSamplesPerPixel, exif::kShort, 1, 4); },
                std::nullopt},
        DngCase{"empty_sub_ifd_list",
                [] { return with_ifd0_entry(dng_256(), exif::kTagSubIfds, exif::kLong, 0, 0); }, std::nullopt},
        DngCase{"cfa_only", [] { return fixtures::make_dng_cfa(64, 48, {}); }, std::nullopt},
        DngCase{"tiff_without_sub_ifds", [] { return fixtures::make_tiff({}); }, std::nullopt},
        DngCase{"not_tiff", [] { return jpeg_of(10, 10); }, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The re-encoding is the first image's pixels as a JPEG of quality 90.
TEST(DngFirstImage, ReencodedAtQuality90) {
  auto jpeg = dng_first_image_preview(span_of(dng_256()));
  ASSERT_TRUE(jpeg);
  auto pixels = decode_tiff_rgb8(span_of(dng_256()));
  ASSERT_TRUE(pixels) << pixels.error();
  auto want = encode_jpeg_rgb8(*pixels, 90);
  ASSERT_TRUE(want);
  EXPECT_EQ(*jpeg, *want);
}

}  // namespace
}  // namespace tarvilo::testing
