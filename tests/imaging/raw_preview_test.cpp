// The display-preview entry: routing by extension, cache keys, the RAW
// branch (sibling JPEG, embedded preview, thresholds, orientation, DNG first
// image) and the hand-over to the developments.
#include "imaging/raw.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/siphash.h"
#include "imaging/codec_bridge.h"
#include "imaging/jpeg_segments.h"
#include "imaging/libraw_develop.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

// Each test asks raw_preview for the display file of a generated photo and judges the route by
// where the answer lies: in the photo folder it is the source or a sibling JPEG, in the cache
// folder a preview made for it. What was stored is then examined through its JPEG segments, by
// helpers that read out the orientation, the quantisation tables and the frame markers. The tables
// hold functions that build the photo bytes when the test runs. All calls start from these
// options, so no prune follows a production and the counts of cache files stay exact.
PreviewOptions no_prune() {
  PreviewOptions o;
  o.prune_after = false;
  return o;
}

class RawPreview : public ImagingTest {};

// The name decides, not the content: all five files hold the same JPEG. A name such as ".nef" has
// a stem and no extension, so it is not treated as a RAW file.
TEST_F(RawPreview, OtherFilesAreAnsweredUnchanged) {
  for (const char* name : {"a.jpg", "b.PNG", "c.webp", "noext", ".nef"}) {
    auto p = photo(name, jpeg_of(8, 8));
    auto got = raw_preview(p, no_prune());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, p);
  }
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(RawPreview, PreviewKeysDifferOnlyByTheOrientationTag) {
  auto p = photo("x.tif", fixtures::make_tiff({}));
  auto plain = preview_cache_key(p, false);
  auto oriented = preview_cache_key(p, true);
  ASSERT_TRUE(plain && oriented);
  EXPECT_NE(*plain, *oriented);
  // The key is SipHash-1-3 over path, 0xFF, (tag, 0xFF,) size, mtime.
  auto st = std::filesystem::status(p);
  (void)st;
  // The key is rebuilt by hand here. The order and the width of the writes belong to it: if one of
  // them changes, previews already in a cache folder are no longer found under their names.
  SipHasher13 h;
  h.write(p.native());
  h.write_u8(0xFF);
  struct stat s {};
  ASSERT_EQ(::stat(p.c_str(), &s), 0);
  h.write_u64(uint64_t(s.st_size));
  h.write_i64(s.st_mtim.tv_sec);
  h.write_u32(uint32_t(s.st_mtim.tv_nsec));
  EXPECT_EQ(plain->filename().string(), hex16(h.finish()) + ".jpg");
  // A missing file still has a key (its path only).
  EXPECT_TRUE(preview_cache_key(photos_ / "missing.tif", false));
}

TEST_F(RawPreview, TiffPreviewIsMadeOnceAndRekeyedWhenTouched) {
  auto p = photo("photo.TIF", fixtures::make_tiff({}));
  auto first = raw_preview(p, no_prune());
  ASSERT_TRUE(first) << first.error();
  // The upper-case extension takes the TIFF route as well, since the answer lies in the cache
  // folder instead of being the source.
  EXPECT_EQ(first->parent_path(), cache_dir());
  auto again = raw_preview(p, no_prune());
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  // Access time is left alone and the modification time set to a fixed value. Path and size stay
  // the same, so the new preview name can come from the time alone.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto touched = raw_preview(p, no_prune());
  ASSERT_TRUE(touched);
  EXPECT_NE(*touched, *first);
}

TEST_F(RawPreview, MissingSourceFailsWithTheFileSystemText) {
  auto got = raw_preview(photos_ / "gone.tiff", no_prune());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("No such file or directory"), std::string::npos) << got.error();
}

TEST_F(RawPreview, NonRegularFilesNamedLikePhotosFailInsteadOfHanging) {
  // A FIFO would block the open for ever while the photo's lock is held.
  for (const char* name : {"pipe.nef", "pipe.cr2", "pipe.tiff"}) {
    auto p = photos_ / name;
    // No process opens the writing end, so a plain blocking open for reading would not return. The
    // expected text is that of EINVAL, which means the file type is checked before any data is
    // awaited.
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
    auto got = raw_preview(p, no_prune());
    ASSERT_FALSE(got) << name;
    EXPECT_NE(got.error().find("Invalid argument (os error 22)"), std::string::npos) << got.error();
  }
}

TEST_F(RawPreview, HeifPreviewWhenAnEncoderExists) {
  if (!fixtures::heif_encoder_available(false)) GTEST_SKIP() << "no HEVC encoder";
  fixtures::HeifSpec spec;
  spec.width = 64;
  spec.height = 48;
  auto p = photo("photo.HEIC", fixtures::make_heif(spec));
  auto got = raw_preview(p, no_prune());
  ASSERT_TRUE(got) << got.error();
  auto jpeg = read_bytes(*got);
  // Ends the test on a shorter file, so the two index accesses below stay in range. FF D8 is the
  // start of a JPEG.
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
}

// ---- the RAW branch ---------------------------------------------------------

enum class Outcome { preview, sibling, developed_error };

// One photo for the RAW branch and the way it should be answered. The expected_jpeg function is
// called for the preview outcome alone, so rows that end in an error may leave it null.
struct RawCase {
  std::string name;
  std::string file_name;
  std::function<Bytes()> make;
  Outcome outcome;
  // For previews: the embedded JPEG expected byte for byte (before any
  // orientation segment), and the orientation stated afterwards (0: none).
  std::function<Bytes()> expected_jpeg;
  uint32_t stated = 0;
  friend void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }
};

// The static inside the function encodes the picture once, on first use, and the reference stays
// valid to the end of the run. The other accessors work the same way. Photo and expectation thus
// share the very same bytes, which the byte-for-byte comparison relies on.
const Bytes& jpeg_160() {
  static const Bytes j = jpeg_of(160, 120);
  return j;
}
// Together with the next picture this brackets the limit for Nikon files: 999 pixels wide is too
// small, 1000 is enough.
const Bytes& jpeg_999() {
  static const Bytes j = jpeg_of(999, 600);
  return j;
}
const Bytes& jpeg_1000() {
  static const Bytes j = jpeg_of(1000, 600);
  return j;
}
const Bytes& jpeg_640() {
  static const Bytes j = jpeg_of(640, 424);
  return j;
}
const Bytes& jpeg_1600() {
  static const Bytes j = jpeg_of(1600, 1064);
  return j;
}

// Declared here because the test below calls it and its definition follows further down.
uint32_t stated_orientation_of(const Bytes& jpeg);

class RawBranch : public ImagingTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawBranch, AnswersAsExpected) {
  const auto& c = GetParam();
  auto p = photo(c.file_name, c.make());
  auto got = raw_preview(p, no_prune());
  switch (c.outcome) {
    case Outcome::developed_error:
      ASSERT_FALSE(got) << *got;
      // The generated sensor data cannot be developed, so a row that reaches development is
      // recognised by this prefix.
      EXPECT_EQ(got.error().rfind("RAW decode: ", 0), 0u) << got.error();
      // A failed development must leave nothing behind that a later request could take for a
      // finished preview.
      EXPECT_TRUE(cache_files().empty());
      break;
    case Outcome::sibling:
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->parent_path(), photos_);
      EXPECT_TRUE(cache_files().empty());
      break;
    case Outcome::preview: {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->parent_path(), cache_dir());
      const Bytes stored = read_bytes(*got);
      const Bytes want = c.expected_jpeg();
      if (c.stated == 0) {
        EXPECT_EQ(stored, want) << "stored byte for byte";
      } else {
        // With an orientation stated, the stored file can hold a segment that the embedded JPEG
        // lacks, so whole files cannot be compared. The tails, which the parser keeps apart from
        // the list of segments, must still be equal.
        auto a = parse_jpeg_segments(span_of(stored));
        auto b = parse_jpeg_segments(span_of(want));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->tail, b->tail);
      }
      // Checked for both kinds of comparison; 0 means that no orientation tag is present.
      EXPECT_EQ(stated_orientation_of(stored), c.stated);
      break;
    }
  }
}

// A NEF with a 999 pixel JPEG goes to development, while a CR2 is content with 160. The largest
// JPEG wins where there are two. An orientation found in the RAW file is added to a JPEG that has
// none, but a JPEG stating 1 keeps it even if the RAW file says 6.
INSTANTIATE_TEST_SUITE_P(
    Table, RawBranch,
    ::testing::Values(
        RawCase{"nef_largest_of_two", "a.nef", [] { return fixtures::make_nef({}, {jpeg_640(), jpeg_1600()}); },
                Outcome::preview, [] { return jpeg_1600(); }, 0},
        RawCase{"nef_orientation_6_added", "b.NEF",
                [] { return fixtures::make_nef(oriented(6), {jpeg_640(), jpeg_1600()}); }, Outcome::preview,
                [] { return jpeg_1600(); }, 6},
        RawCase{"nef_jpeg_states_1_kept", "c.nef",
                [] { return fixtures::make_nef(oriented(6), {jpeg_of(1200, 800, uint16_t(1))}); }, Outcome::preview,
                [] { return jpeg_of(1200, 800, uint16_t(1)); }, 1},
        RawCase{"nef_threshold_1000_met", "d.nef", [] { return fixtures::make_nef({}, {jpeg_1000()}); },
                Outcome::preview, [] { return jpeg_1000(); }, 0},
        RawCase{"nef_threshold_999_develops", "e.nef", [] { return fixtures::make_nef({}, {jpeg_999()}); },
                Outcome::developed_error, nullptr, 0},
        RawCase{"nrw_only_160_develops", "f.nrw", [] { return fixtures::make_nef({}, {jpeg_160()}); },
                Outcome::developed_error, nullptr, 0},
        RawCase{"cr2_uses_160", "g.cr2", [] { return fixtures::make_cr2({}, {jpeg_160()}); }, Outcome::preview,
                [] { return jpeg_160(); }, 0},
        RawCase{"arw_orientation_8", "h.ARW", [] { return fixtures::make_arw(oriented(8), {jpeg_640()}); },
                Outcome::preview, [] { return jpeg_640(); }, 8},
        // A first image too large to re-encode: the embedded JPEGs are
        // searched in the bytes already read, with the generic threshold.
        RawCase{"dng_oversized_first_image_uses_embedded", "j.DNG",
                [] { return fixtures::make_dng_rgb_first(2049, 8, oriented(3), {jpeg_160()}); }, Outcome::preview,
                [] { return jpeg_160(); }, 3}),
    [](const auto& info) { return info.param.name; });

// The DNG row above: the first image wins over a larger embedded JPEG and is
// re-encoded, so it is checked by size rather than bytes.
TEST_F(RawPreview, DngFirstImageWinsOverEmbeddedJpegs) {
  // The embedded JPEG is 1600 pixels wide and the first image 256, so the width of the result
  // tells which of them was used.
  auto p = photo("i.dng", fixtures::make_dng_rgb_first(256, 171, {}, {jpeg_1600()}));
  auto got = raw_preview(p, no_prune());
  ASSERT_TRUE(got) << got.error();
  auto parsed = parse_jpeg_segments(span_of(read_bytes(*got)));
  ASSERT_TRUE(parsed);
  // Without this flag a file with no frame header would pass, as the check inside the loop would
  // not run.
  bool seen = false;
  for (const auto& s : parsed->segments)
    if (is_sof_marker(s.marker)) {
      seen = true;
      // A frame header holds one byte of precision, two of height and two of width, high byte
      // first. The width is thus at 3 and 4: 0x01 and 0x00 give 256.
      EXPECT_EQ((s.content[3] << 8) | s.content[4], 256);
    }
  EXPECT_TRUE(seen);
}

// ---- how produced previews are encoded ------------------------------------

// The quantisation tables of a JPEG: they tell the quality libjpeg encoded
// it at, whatever the picture.
Bytes quant_tables(const Bytes& jpeg) {
  // Marker 0xDB defines quantisation tables. Their contents are joined in file order, and data
  // that cannot be parsed gives an empty result.
  Bytes out;
  auto parsed = parse_jpeg_segments(span_of(jpeg));
  if (parsed)
    for (const auto& s : parsed->segments)
      if (s.marker == 0xDB) out.insert(out.end(), s.content.begin(), s.content.end());
  return out;
}

// Returning the list rather than a single marker lets the caller check the number of frames along
// with their type. Data that does not parse gives an empty list, which cannot equal the expected
// one.
std::vector<uint8_t> frame_markers(const Bytes& jpeg) {
  std::vector<uint8_t> out;
  auto parsed = parse_jpeg_segments(span_of(jpeg));
  if (parsed)
    for (const auto& s : parsed->segments)
      if (is_sof_marker(s.marker)) out.push_back(s.marker);
  return out;
}

// A source file and the JPEG quality its preview should have. The needs_heif flag marks rows whose
// photo can be built only where an HEVC encoder is present.
struct EncodingCase {
  std::string name;
  std::string file_name;
  std::function<Bytes()> make;
  int quality;
  bool needs_heif = false;
  friend void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }
};

class PreviewEncoding : public ImagingTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(PreviewEncoding, BaselineJpegOfItsQuality) {
  const auto& c = GetParam();
  // Must come before c.make(), which would need the missing encoder to build the photo.
  if (c.needs_heif && !fixtures::heif_encoder_available(false)) GTEST_SKIP() << "no HEVC encoder";
  auto got = raw_preview(photo(c.file_name, c.make()), no_prune());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->parent_path(), cache_dir());
  const Bytes stored = read_bytes(*got);
  // One black pixel is enough as a reference, since the tables follow from the quality and not
  // from the picture.
  auto reference = encode_jpeg_rgb8(Rgb8Image{1, 1, {0, 0, 0}}, c.quality);
  ASSERT_TRUE(reference);
  EXPECT_EQ(quant_tables(stored), quant_tables(*reference));
  // 0xC0 is the baseline frame marker; a progressive file would show 0xC2. Comparing with a list
  // of one also rules out a second frame.
  EXPECT_EQ(frame_markers(stored), std::vector<uint8_t>{0xC0}) << "one baseline frame";
}

// Previews converted from TIFF, HEIC or a LibRaw development are expected at quality 75, the
// re-encoded first image of a DNG at 90.
INSTANTIATE_TEST_SUITE_P(
    Table, PreviewEncoding,
    ::testing::Values(EncodingCase{"tiff_8", "t.tif", [] { return fixtures::make_tiff({}); }, 75},
                      EncodingCase{"tiff_16", "t.TIFF",
                                   [] {
                                     fixtures::TiffSpec s;
                                     s.bit_depth = 16;
                                     return fixtures::make_tiff(s);
                                   },
                                   75},
                      EncodingCase{"heic", "h.heic", [] { return fixtures::make_heif({}); }, 75, true},
                      EncodingCase{"dng_first_image", "f.dng",
                                   [] { return fixtures::make_dng_rgb_first(256, 171, {}); }, 90},
                      EncodingCase{"dng_developed", "d.dng", [] { return fixtures::make_dng_cfa(48, 32, {}); }, 75}),
    [](const auto& info) { return info.param.name; });

// Answers the orientation that the JPEG itself states, or 0 when there is no EXIF segment, when it
// cannot be parsed or when the tag is absent. The TIFF data is opened 6 bytes into the segment,
// behind the "Exif" identifier and its two NULs, and the first directory is searched for the tag
// before the value is passed on.
uint32_t stated_orientation_of(const Bytes& jpeg) {
  auto parsed = parse_jpeg_segments(span_of(jpeg));
  if (!parsed) return 0;
  auto idx = find_exif_segment(*parsed);
  if (!idx) return 0;
  const auto& c = parsed->segments[*idx].content;
  auto o = exif::read_exif_orientation(span_of(jpeg));
  (void)c;
  // read_exif_orientation answers 1 for "none"; tell the two apart.
  auto reader = exif::TiffReader::open(std::span<const uint8_t>(c.data() + 6, c.size() - 6));
  if (!reader) return 0;
  auto ifd0 = reader->read_ifd(reader->first_ifd_offset());
  if (!ifd0 || !ifd0->find(exif::kTagOrientation)) return 0;
  return o;
}

// The value "*jpeg" in expected is a marker, not a file name: the test then works out the answer
// from the folder listing.
struct SiblingCase {
  std::string name;
  std::vector<std::string> beside;  // JPEG names written next to photo.NEF
  std::string expected;             // "" = no sibling (embedded preview used)
  friend void PrintTo(const SiblingCase& c, std::ostream* os) { *os << c.name; }
};

class SiblingTable : public ImagingTest, public ::testing::WithParamInterface<SiblingCase> {};

TEST_P(SiblingTable, PrefersTheSameStemJpeg) {
  const auto& c = GetParam();
  auto raw = photo("photo.NEF", fixtures::make_nef({}, {jpeg_1600()}));
  // The siblings are tiny beside the 1600 pixel embedded JPEG, so a match shows that being a
  // sibling counts for more than size.
  for (const auto& n : c.beside) photo(n, jpeg_of(16, 16));
  auto got = raw_preview(raw, no_prune());
  ASSERT_TRUE(got) << got.error();
  if (c.expected.empty()) {
    EXPECT_EQ(got->parent_path(), cache_dir());
  } else if (c.expected == "*jpeg") {
    // The ".jpeg" listed last wins.
    std::optional<fs::path> last;
    // The order of a directory listing is unspecified, so the winner cannot be written into the
    // table. The test lists the same unchanged folder and keeps the last match, the rule it
    // expects of raw_preview.
    for (const auto& e : fs::directory_iterator(photos_))
      if (ascii_iequals(path_extension(e.path()).value_or(""), "jpeg")) last = photos_ / e.path().filename();
    ASSERT_TRUE(last);
    EXPECT_EQ(*got, *last);
  } else {
    EXPECT_EQ(*got, photos_ / c.expected);
  }
}

// Stems are compared whole and without regard to case: "PHOTO" matches, whereas "photo2" and
// "phot" do not, and the embedded preview is used. A .jpg is preferred to a .jpeg.
INSTANTIATE_TEST_SUITE_P(
    Table, SiblingTable,
    ::testing::Values(SiblingCase{"jpg_over_jpeg", {"photo.JPG", "photo.jpeg"}, "photo.JPG"},
                      SiblingCase{"case_insensitive_stem", {"PHOTO.jpg"}, "PHOTO.jpg"},
                      // Either .jpeg may be answered: the one listed last.
                      SiblingCase{"only_jpegs", {"photo.jpeg", "PHOTO.JPEG"}, "*jpeg"},
                      SiblingCase{"other_stem_ignored", {"photo2.jpg", "phot.jpg"}, ""},
                      SiblingCase{"no_sibling", {}, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(RawPreview, ContextMapIsTrustedWithoutListing) {
  auto raw = photo("photo.nef", fixtures::make_nef({}, {jpeg_1600()}));
  auto sibling = photo("photo.jpg", jpeg_of(16, 16));
  // Empty on purpose: photo.jpg lies beside the RAW file, yet the map has no entry for it. The
  // options keep just a pointer, so the context has to outlive the calls that use it.
  AnalysisContext empty;
  PreviewOptions o = no_prune();
  o.context = &empty;
  auto got = raw_preview(raw, o);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->parent_path(), cache_dir()) << "no entry: the folder is not listed";
  AnalysisContext mapped;
  // Now the map is filled from the list of RAW files. The embedded preview made by the first call
  // is already in the cache, and the sibling still has to win.
  mapped.sibling_jpegs = map_raw_to_sibling_jpeg({raw});
  o.context = &mapped;
  got = raw_preview(raw, o);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sibling);
}

TEST_F(RawPreview, ConcurrentRequestsProduceOnePreview) {
  auto raw = photo("burst.cr2", fixtures::make_cr2({}, {jpeg_1600()}));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and nothing is moved
  // meanwhile.
  std::vector<Result<std::filesystem::path>> results(12);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = raw_preview(raw, no_prune()); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *results[0]);
  }
  // Equal paths alone would not show leftovers. A count of one also means that no temporary file
  // stayed in the cache folder.
  EXPECT_EQ(cache_files().size(), 1u);
}

TEST_F(RawPreview, RevalidationReplacesTornPreviews) {
  auto raw = photo("torn.cr2", fixtures::make_cr2({}, {jpeg_1600()}));
  auto first = raw_preview(raw, no_prune());
  ASSERT_TRUE(first);
  const Bytes whole = read_bytes(*first);
  // Two kinds of damage: an empty file and one cut after 300 bytes, which still begins like a
  // proper JPEG.
  for (const Bytes& broken : {Bytes{}, Bytes(whole.begin(), whole.begin() + 300)}) {
    fixtures::write_file(*first, broken);
    auto kept = raw_preview(raw, no_prune());
    ASSERT_TRUE(kept);
    EXPECT_EQ(read_bytes(*kept), broken) << "without revalidation an existing file is valid";
    PreviewOptions o = no_prune();
    // By default an existing cache file is taken as it is. This option makes raw_preview check the
    // content and produce the preview again if it is incomplete.
    o.revalidate = true;
    auto redone = raw_preview(raw, o);
    ASSERT_TRUE(redone) << redone.error();
    // The name depends on the source and not on what the cache file holds, so the repaired preview
    // replaces the broken one in place.
    EXPECT_EQ(*redone, *first);
    // The source states no orientation, so the stored preview has to equal the embedded JPEG
    // exactly.
    EXPECT_EQ(read_bytes(*redone), jpeg_1600());
  }
}

}  // namespace
}  // namespace tarvilo::testing
