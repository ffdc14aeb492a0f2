// Thumbnails of every supported kind, their description files, reuse and
// regeneration, colour information, and the command itself.
#include "imaging/thumbnails.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "cache/file_locks.h"
#include "commands/command_table.h"
#include "tests/support/fake_shell.h"
#include "core/json.h"
#include "imaging/codecs/codecs.h"
#include "imaging/commands.h"
#include "imaging/containers.h"
#include "imaging/raw.h"
#include "imaging/scaled_jpeg.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

const CacheLimits kLimits{2048, 30};

class Thumbnails : public ImagingTest {
 protected:
  // Calls the task directly, without the command layer, so a test sees the result or the error
  // text at once.
  Result<Thumbnail> thumb(const fs::path& p, bool regenerate = false) {
    return get_thumbnail_task(p.native(), kLimits, regenerate);
  }
  // Size of the PNG a thumbnail points at.
  std::pair<uint32_t, uint32_t> png_size(const Thumbnail& t) {
    auto img = codecs::decode_png(span_of(read_bytes(t.path)));
    // A PNG that cannot be decoded is reported here and then answered as 0 x 0, so the caller's
    // size comparison fails too instead of stopping the run.
    EXPECT_TRUE(img) << (img ? "" : img.error());
    return img ? std::pair{img->width, img->height} : std::pair{0u, 0u};
  }
};

// The PNG's encoding settings: fast deflate (the zlib header's level field
// says "fastest") and the Sub filter on every row. Empty when they hold,
// else what differs.
std::string encoding_fault(const std::string& path) {
  auto chunks = parse_png_chunks(span_of(read_bytes(path)));
  if (!chunks || chunks->empty() || chunks->front().type_text() != "IHDR") return "no IHDR";
  const auto& ihdr = chunks->front().data;
  auto be32 = [&](size_t i) {
    // PNG numbers are big-endian. In IHDR the width starts at byte 0 and the height at byte 4;
    // byte 8 is the bit depth and byte 9 the colour type.
    return uint32_t(ihdr[i]) << 24 | uint32_t(ihdr[i + 1]) << 16 | uint32_t(ihdr[i + 2]) << 8 | ihdr[i + 3];
  };
  const uint32_t w = be32(0), h = be32(4);
  // Samples per pixel by PNG colour type: grey, RGB, grey with alpha, RGBA. Palette pictures have
  // no entry, so at() throws on them.
  const std::map<uint8_t, size_t> channels = {{0, 1}, {2, 3}, {4, 2}, {6, 4}};
  const size_t row = size_t(w) * channels.at(ihdr[9]) * (ihdr[8] / 8);
  Bytes z;
  // The IDAT chunks are pieces of one zlib stream and can be inflated only after they are joined
  // in file order.
  for (const auto& c : *chunks)
    if (c.type_text() == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  if (z.size() < 2) return "no image data";
  // The top two bits of the second zlib header byte hold the level, and 0 marks the fastest.
  if ((z[1] >> 6) != 0) return "deflate level field " + std::to_string(z[1] >> 6);
  // Each row carries one filter byte ahead of its samples. A 640 x 427 RGB picture therefore
  // inflates to 427 * 1921 = 820267 bytes.
  Bytes raw(size_t(h) * (row + 1));
  uLongf got = raw.size();
  // The buffer has exactly the expected size: a longer stream makes uncompress() fail, and a
  // shorter one shows in got.
  if (uncompress(raw.data(), &got, z.data(), uLong(z.size())) != Z_OK || got != raw.size()) return "bad image data";
  for (uint32_t y = 0; y < h; ++y) {
    // The filter byte leads its row, and the value 1 stands for Sub.
    const uint8_t filter = raw[size_t(y) * (row + 1)];
    if (filter != 1) return "row " + std::to_string(y) + " filter " + std::to_string(filter);
  }
  return "";
}

// Encoding 24 megapixels is slow, so each orientation is made once and kept for the whole run. Key
// 0 stands for no orientation, as EXIF values start at 1. The reference stays good when other
// entries are added, since std::map does not move its elements.
const Bytes& jpeg_6000(std::optional<uint16_t> orientation) {
  static std::map<int, Bytes> cache;
  auto& b = cache[orientation.value_or(0)];
  if (b.empty()) b = jpeg_of(6000, 4000, orientation, 40);
  return b;
}

// ---- every supported kind -----------------------------------------------

struct KindCase {
  std::string name;
  std::string file_name;
  // A function and not the bytes, so that the picture is encoded when its case runs and not while
  // the table is being registered.
  std::function<Bytes()> make;
  uint32_t png_w, png_h;       // the thumbnail picture
  uint32_t rec_w, rec_h;       // the record: the source in display orientation
  bool needs_heif = false, needs_avif = false;
  // Lets the test framework print the case by its name instead of dumping the object's bytes.
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
};

class KindTable : public Thumbnails, public ::testing::WithParamInterface<KindCase> {};

TEST_P(KindTable, SizedAsSpecified) {
  const auto& c = GetParam();
  // The encoder check comes before make() is called, because the fixture could not be built
  // without the encoder.
  if (c.needs_heif && !fixtures::heif_encoder_available(false)) GTEST_SKIP() << "no HEVC encoder";
  if (c.needs_avif && !fixtures::heif_encoder_available(true)) GTEST_SKIP() << "no AV1 encoder";
  auto p = photo(c.file_name, c.make());
  auto t = thumb(p);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(fs::path(t->path).parent_path(), cache_dir());
  // rfind() with position 0 looks at the start of the string alone, so this is a test for the
  // prefix.
  EXPECT_EQ(fs::path(t->path).filename().string().rfind("thumb-", 0), 0u);
  // The record holds the size of the source as displayed, while the PNG may be smaller: a 6000 x
  // 4000 photo keeps those numbers beside a 640 x 427 picture.
  EXPECT_EQ(t->width, c.rec_w);
  EXPECT_EQ(t->height, c.rec_h);
  EXPECT_EQ(png_size(*t), std::pair(c.png_w, c.png_h));
  EXPECT_EQ(encoding_fault(t->path), "");
  // The description beside it says the same, compactly.
  auto desc = read_file(fs::path(t->path).replace_extension("json"));
  ASSERT_TRUE(desc);
  // The text is compared byte for byte, which fixes the order of the keys and the absence of
  // blanks. dump() quotes and escapes the path as JSON requires.
  EXPECT_EQ(*desc, "{\"path\":" + Json(t->path).dump() + ",\"width\":" + std::to_string(c.rec_w) +
                       ",\"height\":" + std::to_string(c.rec_h) + "}");
}

fixtures::PngSpec png_spec(uint32_t w, uint32_t h, int ch, int depth) {
  fixtures::PngSpec s;
  s.width = w;
  s.height = h;
  s.channels = ch;
  s.bit_depth = depth;
  return s;
}

// The long edge is brought down to 640 and the other side rounded: 4000 * 640 / 6000 = 426.7 gives
// 427, and 300 * 640 / 900 = 213.3 gives 213. Pictures of 640 or less keep their size.
// Orientations 6 and 8 swap the sides in both the PNG and the record. The content decides the
// kind, so a PNG named liar.jpg works. For the NEF the larger embedded JPEG is used, 1200 x 800,
// and turned by the orientation of the RAW file.
INSTANTIATE_TEST_SUITE_P(
    Table, KindTable,
    ::testing::Values(
        KindCase{"jpeg_6000", "big.jpg", [] { return jpeg_6000(std::nullopt); }, 640, 427, 6000, 4000},
        KindCase{"jpeg_6000_orientation_6", "turned.JPG", [] { return jpeg_6000(uint16_t(6)); }, 427, 640, 4000, 6000},
        KindCase{"jpeg_640_kept", "a.jpeg", [] { return jpeg_of(640, 480); }, 640, 480, 640, 480},
        KindCase{"jpeg_641_reduced", "b.jpg", [] { return jpeg_of(641, 100); }, 640, 100, 641, 100},
        KindCase{"jpeg_orientation_8", "c.jpg", [] { return jpeg_of(300, 200, uint16_t(8)); }, 200, 300, 200, 300},
        KindCase{"jpeg_grey", "g.jpg",
                 [] {
                   fixtures::JpegSpec s;
                   s.width = 800;
                   s.height = 600;
                   s.color = fixtures::JpegColor::grey;
                   return fixtures::make_jpeg(s);
                 },
                 640, 480, 800, 600},
        KindCase{"png_rgb8", "p.png", [] { return fixtures::make_png(png_spec(1280, 720, 3, 8)); }, 640, 360, 1280,
                 720},
        KindCase{"png_grey16", "p16.png", [] { return fixtures::make_png(png_spec(700, 70, 1, 16)); }, 640, 64, 700,
                 70},
        KindCase{"png_rgba", "pa.png", [] { return fixtures::make_png(png_spec(100, 50, 4, 8)); }, 100, 50, 100, 50},
        KindCase{"png_named_jpg", "liar.jpg", [] { return fixtures::make_png(png_spec(90, 60, 3, 8)); }, 90, 60, 90,
                 60},
        KindCase{"webp", "w.webp",
                 [] {
                   fixtures::WebpSpec s;
                   s.width = 900;
                   s.height = 300;
                   return fixtures::make_webp(s);
                 },
                 640, 213, 900, 300},
        KindCase{"tiff_8", "t.tif",
                 [] {
                   fixtures::TiffSpec s;
                   s.width = 1000;
                   s.height = 500;
                   return fixtures::make_tiff(s);
                 },
                 640, 320, 1000, 500},
        KindCase{"tiff_16_orientation_6", "t16.TIFF",
                 [] {
                   fixtures::TiffSpec s;
                   s.width = 80;
                   s.height = 40;
                   s.bit_depth = 16;
                   s.exif.orientation = 6;
                   return fixtures::make_tiff(s);
                 },
                 // The TIFF preview is a JPEG without orientation: upright as stored.
                 80, 40, 80, 40},
        KindCase{"nef_embedded_orientation_6", "n.nef",
                 [] { return fixtures::make_nef(oriented(6), {jpeg_of(160, 120), jpeg_of(1200, 800)}); }, 427, 640,
                 800, 1200},
        KindCase{"cr2_small_preview", "c.CR2", [] { return fixtures::make_cr2({}, {jpeg_of(160, 120)}); }, 160, 120,
                 160, 120},
        KindCase{"dng_cfa_developed", "d.dng", [] { return fixtures::make_dng_cfa(96, 64, {}); }, 96, 64, 96, 64},
        KindCase{"heic", "h.heic",
                 [] {
                   fixtures::HeifSpec s;
                   s.width = 64;
                   s.height = 48;
                   return fixtures::make_heif(s);
                 },
                 64, 48, 64, 48, true, false},
        KindCase{"heic_10bit_alpha", "h10.HEIF",
                 [] {
                   fixtures::HeifSpec s;
                   s.width = 64;
                   s.height = 48;
                   s.bit_depth = 10;
                   s.alpha = true;
                   return fixtures::make_heif(s);
                 },
                 64, 48, 64, 48, true, false},
        KindCase{"avif", "a.avif",
                 [] {
                   fixtures::HeifSpec s;
                   s.width = 64;
                   s.height = 48;
                   s.avif = true;
                   return fixtures::make_heif(s);
                 },
                 64, 48, 64, 48, false, true}),
    [](const auto& info) { return info.param.name; });

// LibRaw decides the developed size of the CFA DNG; the thumbnail must
// match whatever it is.
TEST_F(Thumbnails, DevelopedDngMatchesItsDevelopment) {
  auto p = photo("d.dng", fixtures::make_dng_cfa(96, 64, {}));
  auto t = thumb(p);
  ASSERT_TRUE(t) << t.error();
  // png_size() answers 0 x 0 on failure, so a record of zeros would match it below; this line
  // rules that out.
  EXPECT_GT(t->width, 0u);
  EXPECT_EQ(png_size(*t), std::pair(t->width, t->height));
}

// ---- scaled decoding ---------------------------------------------------------

struct ScaleCase {
  // The target is the length that the longer side of the decoded picture must still reach.
  uint32_t w, h, target, out_w, out_h;
};

// The decoder can reduce by 2, 4 or 8 while it reads, and takes the strongest step that still
// covers the target. For 6000 and a target of 640, an eighth gives 750, which is enough; for 800
// it is too small, so a quarter gives 1500. 1000 halved is 500, below 640, so that picture is
// decoded in full, while 1280 halved meets 640 exactly.
TEST(DecodeJpegScaled, PicksTheSmallestCoveringScale) {
  const std::vector<ScaleCase> table = {{6000, 4000, 640, 750, 500},   {6000, 4000, 800, 1500, 1000},
                                        {6000, 4000, 1024, 1500, 1000}, {6000, 4000, 4000, 6000, 4000},
                                        {1000, 800, 640, 1000, 800},    {1280, 960, 640, 640, 480}};
  for (const auto& c : table) {
    const Bytes j = c.w == 6000 ? jpeg_6000(std::nullopt) : jpeg_of(c.w, c.h);
    auto img = decode_jpeg_scaled(span_of(j), c.target);
    ASSERT_TRUE(img) << c.w << " " << c.target;
    EXPECT_EQ(img->width, c.out_w) << c.w << " " << c.target;
    EXPECT_EQ(img->height, c.out_h) << c.w << " " << c.target;
    // The result is tightly packed RGB, three bytes a pixel.
    EXPECT_EQ(img->pixels.size(), size_t(c.out_w) * c.out_h * 3);
  }
}

TEST(DecodeJpegScaled, NonJpegBytesGiveNothing) {
  EXPECT_FALSE(decode_jpeg_scaled({}, 640));
  const Bytes png = fixtures::make_png({});
  EXPECT_FALSE(decode_jpeg_scaled(span_of(png), 640));
  const Bytes whole = jpeg_of(64, 64);
  // The first two bytes are just the start marker, so the data looks like a JPEG but has no header
  // to read.
  const Bytes cut(whole.begin(), whole.begin() + 2);
  EXPECT_FALSE(decode_jpeg_scaled(span_of(cut), 640));
}

// What each reader makes of files that are whole, damaged or of another
// colour model: the scaled decoder gives up wherever the full-size decoder
// should judge, and the soundness check refuses anything libjpeg repairs.
Bytes with_stray_bytes_before_scan(Bytes b) {
  // The search begins behind the two bytes of the start-of-image marker.
  for (size_t i = 2; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      // The bytes go in front of the FF DA marker, between two segments, where libjpeg skips what
      // it does not know and counts a warning. The loop ends after the first insertion, so one
      // scan is disturbed.
      b.insert(b.begin() + ptrdiff_t(i), {0x12, 0x34, 0x56});
      break;
    }
  }
  return b;
}

struct JpegVariantCase {
  const char* name;
  std::function<Bytes()> make;
  // The expected verdicts of decode_jpeg_scaled(), jpeg_decodes_cleanly() and
  // codecs::decode_jpeg(), in this order.
  bool scaled, clean, full;
};

TEST(DecodeJpegScaled, VariantsOfOneFile) {
  // Builds a 96 x 64 JPEG in the given colour model. The size is small, yet large enough to be
  // reduced by four.
  const auto spec = [](fixtures::JpegColor color, bool progressive = false) {
    fixtures::JpegSpec s;
    s.width = 96;
    s.height = 64;
    s.color = color;
    s.progressive = progressive;
    return fixtures::make_jpeg(s);
  };
  const auto whole = [] { return jpeg_of(96, 64); };
  const std::vector<JpegVariantCase> table = {
      {"whole", whole, true, true, true},
      {"progressive", [&] { return spec(fixtures::JpegColor::rgb, true); }, true, true, true},
      {"grey", [&] { return spec(fixtures::JpegColor::grey); }, true, true, true},
      {"cmyk", [&] { return spec(fixtures::JpegColor::cmyk); }, false, true, true},
      {"ycck", [&] { return spec(fixtures::JpegColor::ycck); }, false, true, true},
      // The picture data is all there; only the closing marker is missing.
      {"no end marker", [&] { Bytes b = whole(); b.resize(b.size() - 2); return b; }, false, false, false},
      {"cut in the scan", [&] { Bytes b = whole(); b.resize(b.size() / 2); return b; }, false, false, false},
      // Stray bytes before the start of scan: libjpeg warns and reads on.
      {"stray bytes", [&] { return with_stray_bytes_before_scan(whole()); }, true, false, true},
  };
  for (const auto& c : table) {
    const Bytes b = c.make();
    // With a target of 24 the quarter scale fits exactly, 96 / 4 = 24 and 64 / 4 = 16; an eighth
    // would give 12 and fall short.
    auto scaled = decode_jpeg_scaled(span_of(b), 24);
    EXPECT_EQ(scaled.has_value(), c.scaled) << c.name;
    if (scaled) {
      // Grey and progressive files must come out in the same size and as three channels too.
      EXPECT_EQ(std::pair(scaled->width, scaled->height), std::pair(24u, 16u)) << c.name;
      EXPECT_EQ(scaled->pixels.size(), size_t(24) * 16 * 3) << c.name;
    }
    EXPECT_EQ(jpeg_decodes_cleanly(span_of(b)), c.clean) << c.name;
    // The stray bytes tell the readers apart: both decoders accept the file, and the soundness
    // check alone refuses it. For CMYK and YCCK it is the scaled decoder that declines.
    EXPECT_EQ(codecs::decode_jpeg(span_of(b)).has_value(), c.full) << c.name;
  }
}

// ---- CMYK -------------------------------------------------------------------

TEST_F(Thumbnails, CmykJpegAnswersItsOwnPath) {
  fixtures::JpegSpec s;
  s.width = 700;
  s.height = 500;
  s.color = fixtures::JpegColor::cmyk;
  s.exif = oriented(6);
  auto p = photo("print.jpg", fixtures::make_jpeg(s));
  // The second round shows that a repeated request gives the same answer, although no thumbnail
  // was stored for it.
  for (int i = 0; i < 2; ++i) {
    auto t = thumb(p);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->path, p.string());
    // The record is still in display orientation: orientation 6 turns 700 x 500 into 500 x 700.
    EXPECT_EQ(t->width, 500u);
    EXPECT_EQ(t->height, 700u);
  }
  // Nothing with the thumbnail prefix may be left in the cache folder, neither a picture nor a
  // description.
  for (const auto& f : cache_files()) EXPECT_EQ(f.rfind("thumb-", 0), std::string::npos) << f;
}

// ---- reuse, regeneration, invalid descriptions ------------------------------

TEST_F(Thumbnails, ReusesAValidPairAndRegeneratesOnRequest) {
  auto p = photo("x.jpg", jpeg_of(320, 200));
  auto first = thumb(p);
  ASSERT_TRUE(first);
  // Reuse does not look at the picture: a replaced PNG is answered as is.
  fixtures::write_file(first->path, Bytes{1, 2, 3});
  auto reused = thumb(p);
  ASSERT_TRUE(reused);
  // Getting the three bytes back proves that the PNG was not made again.
  EXPECT_EQ(read_bytes(reused->path), (Bytes{1, 2, 3}));
  // A description with extra keys is valid and reused as it stands...
  const fs::path desc = fs::path(first->path).replace_extension("json");
  const std::string extra = "{\"extra\":1,\"path\":" + Json(first->path).dump() + ",\"width\":320,\"height\":200}";
  fixtures::write_file(desc, Bytes(extra.begin(), extra.end()));
  ASSERT_TRUE(thumb(p));
  // The description keeps its extra key, so reuse does not rewrite the file either.
  EXPECT_EQ(*read_file(desc), extra);
  // ...and regenerate rewrites both files.
  auto redone = thumb(p, true);
  ASSERT_TRUE(redone);
  // 320 x 200 is below the limit of 640, so the new PNG has the size of the photo.
  EXPECT_EQ(png_size(*redone), std::pair(320u, 200u));
  EXPECT_EQ(*read_file(desc), thumbnail_text(*redone));
}

// The names of the files renamed into `dir` since `watch` began.
std::vector<std::string> renamed_into(int watch) {
  std::vector<std::string> names;
  // The kernel writes whole inotify_event records into this buffer, so it must be aligned for that
  // type.
  alignas(inotify_event) char buffer[64 * 1024];
  // The watch does not block: once no event is waiting, read() returns -1 and the loop ends. A
  // call therefore empties the queue, and the next one sees just what happened since.
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->len > 0) names.emplace_back(event->name);
      // Records differ in length, as the name follows the fixed part and len counts its padding as
      // well.
      at += sizeof(inotify_event) + event->len;
    }
  }
  return names;
}

// Requests to make one thumbnail anew that arrive while it is being made (a
// window retrying every cell of a torn picture at once) share one production:
// one new PNG is renamed into place, and every request answers it.
TEST_F(Thumbnails, RegenerateRequestsInFlightShareOneProduction) {
  auto p = photo("x.jpg", jpeg_of(320, 200));
  auto first = thumb(p);
  ASSERT_TRUE(first);
  const fs::path png = first->path;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch starts after the first thumbnail is finished, so that file's own rename is not
  // counted.
  ASSERT_GE(inotify_add_watch(watch, png.parent_path().c_str(), IN_MOVED_TO), 0);
  // The vector has its full size from the start, because each thread writes to its own element and
  // a reallocation would move them. The initial error would show up below if a thread gave no
  // answer.
  std::vector<Result<Thumbnail>> answers(8, fail("none"));
  {
    auto held = acquire_cache_file_lock(cache_file_locks(), png.native());
    ASSERT_TRUE(held);
    std::optional<CacheFileLock::Guard> in_progress;
    // Holding the lock of the PNG's path makes this test look like a production in progress, and
    // the requests have to wait behind it.
    in_progress.emplace(*(*held)->lock());
    std::vector<std::thread> threads;
    for (auto& answer : answers) threads.emplace_back([&] { answer = thumb(p, true); });
    while (held->use_count() < 9) std::this_thread::yield();
    // The count of 9 is this test's own handle and one for each of the eight requests, so they
    // have now all arrived. Releasing the lock earlier could let one request finish before another
    // began, and two productions would then be correct.
    in_progress.reset();
    // The threads can end only after the lock is released, so joining them before the reset would
    // wait forever.
    for (auto& t : threads) t.join();
  }
  // Other files may be renamed into the folder as well, so the PNG's name alone is counted.
  const std::string name = png.filename().string();
  const auto together = renamed_into(watch);
  EXPECT_EQ(std::count(together.begin(), together.end(), name), 1);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->path, png.string());
  }
  // A request made afterwards makes it anew.
  ASSERT_TRUE(thumb(p, true));
  // The earlier call emptied the queue, so a count of one here belongs to the request just made.
  const auto later = renamed_into(watch);
  ::close(watch);
  EXPECT_EQ(std::count(later.begin(), later.end(), name), 1);
}

struct BadDescription {
  std::string name;
  std::function<std::string(const Thumbnail&)> text;  // nullopt-like "" removes it
  friend void PrintTo(const BadDescription& c, std::ostream* os) { *os << c.name; }
};

class InvalidDescriptions : public Thumbnails, public ::testing::WithParamInterface<BadDescription> {};

TEST_P(InvalidDescriptions, LeadToANewThumbnail) {
  auto p = photo("x.jpg", jpeg_of(320, 200));
  auto first = thumb(p);
  ASSERT_TRUE(first);
  const fs::path desc = fs::path(first->path).replace_extension("json");
  // The text is built from the real thumbnail, so each case can spoil one thing and leave the rest
  // believable.
  const std::string text = GetParam().text(*first);
  if (text.empty()) {
    fs::remove(desc);
  } else {
    fixtures::write_file(desc, Bytes(text.begin(), text.end()));
  }
  // With three bytes in place of the picture, a PNG that decodes below must be a new one.
  fixtures::write_file(first->path, Bytes{1, 2, 3});
  auto again = thumb(p);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->width, 320u);
  EXPECT_EQ(png_size(*again), std::pair(320u, 200u)) << "the picture was made again";
}

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidDescriptions,
    ::testing::Values(
        BadDescription{"missing", [](const Thumbnail&) { return std::string(); }},
        BadDescription{"other_path",
                       [](const Thumbnail& t) { return thumbnail_text({t.path + "x", t.width, t.height}); }},
        BadDescription{"zero_width", [](const Thumbnail& t) { return thumbnail_text({t.path, 0, t.height}); }},
        BadDescription{"duplicate_key",
                       [](const Thumbnail& t) {
                         // Many JSON readers keep one of two equal keys without a word. Here both
                         // widths are valid numbers, so the repetition itself has to be refused.
                         return "{\"path\":" + Json(t.path).dump() + ",\"width\":1,\"width\":2,\"height\":3}";
                       }},
        BadDescription{"wrong_type",
                       [](const Thumbnail& t) {
                         // The width is the right number but written as a string, and it is not
                         // converted.
                         return "{\"path\":" + Json(t.path).dump() + ",\"width\":\"320\",\"height\":200}";
                       }},
        BadDescription{"trailing_text", [](const Thumbnail& t) { return thumbnail_text(t) + " x"; }},
        BadDescription{"not_json", [](const Thumbnail&) { return std::string("{"); }}),
    [](const auto& info) { return info.param.name; });

TEST(ThumbnailDescription, ExtraKeysAndBlanksAreAccepted) {
  // Blanks around the object are allowed, unlike the trailing x of the invalid cases.
  auto t = parse_thumbnail(" {\"extra\":[1],\"path\":\"/a.png\",\"width\":3,\"height\":4}\n ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a.png");
  EXPECT_EQ(t->width, 3u);
  EXPECT_FALSE(parse_thumbnail("{\"path\":\"/a\",\"width\":3,\"height\":-4}"));
  EXPECT_FALSE(parse_thumbnail("{\"path\":\"/a\",\"width\":3.5,\"height\":4}"));
  // 4294967296 is 2^32, one more than 32 bits can hold; cut down to that size it would turn into
  // 0.
  EXPECT_FALSE(parse_thumbnail("{\"path\":\"/a\",\"width\":4294967296,\"height\":4}"));
}

TEST_F(Thumbnails, TouchingThePhotoMakesANewPair) {
  auto p = photo("x.png", fixtures::make_png({}));
  auto first = thumb(p);
  ASSERT_TRUE(first);
  // The access time is left alone and the modification time changes, while the content of the
  // photo stays the same.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto second = thumb(p);
  ASSERT_TRUE(second);
  // The cache name depends on the modification time, so a touched photo gets a new name. The old
  // picture is not removed by this request.
  EXPECT_NE(first->path, second->path);
  EXPECT_TRUE(fs::exists(first->path));
}

TEST_F(Thumbnails, UnknownContentIsRefused) {
  // 300 equal bytes match no known signature, and the .jpg name does not help.
  auto p = photo("mystery.jpg", Bytes(300, 0x42));
  auto t = thumb(p);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "The image format could not be determined");
}

TEST_F(Thumbnails, MissingPhotoIsAnOsError) {
  auto t = thumb(photos_ / "gone.jpg");
  ASSERT_FALSE(t);
  // The number is ENOENT, and the message is the system's own text for it.
  EXPECT_EQ(t.error(), "No such file or directory (os error 2)");
}

// A torn display preview stays broken until asked with regenerate, which
// treats it as missing.
TEST_F(Thumbnails, RegenerateReplacesATornPreview) {
  auto p = photo("t.tif", fixtures::make_tiff({}));
  PreviewOptions o;
  o.prune_after = false;
  auto preview = raw_preview(p, o);
  ASSERT_TRUE(preview);
  fixtures::write_file(*preview, Bytes{});
  // The thumbnail of a TIFF is made from its display preview, so an empty preview makes the plain
  // request fail even though the TIFF is whole.
  EXPECT_FALSE(thumb(p));
  auto t = thumb(p, true);
  ASSERT_TRUE(t) << t.error();
  // 64 x 48 is the size of the default TIFF fixture, which shows that the preview was made anew
  // from the source.
  EXPECT_EQ(png_size(*t), std::pair(64u, 48u));
}

// A photo cut short inside its picture data is thumbnailed as libjpeg and
// the web view show it: the rows that arrived, then grey. A torn preview of
// the cache's own, cut the same way, still fails so that it is made anew.
TEST_F(Thumbnails, TruncatedPhotoShowsWhatIsReadable) {
  fixtures::JpegSpec spec;
  spec.width = 1280;
  spec.height = 960;
  // One solid colour makes the check simple: a row that arrived is this red, whatever its
  // position.
  spec.solid = std::array<uint8_t, 4>{200, 30, 30, 255};
  const Bytes whole = fixtures::make_jpeg(spec);
  const Bytes cut(whole.begin(), whole.begin() + ptrdiff_t(whole.size() / 2));
  auto t = thumb(photo("cut.jpg", cut));
  ASSERT_TRUE(t) << t.error();
  // The size comes from the header, which the cut left intact, so the record names the full
  // picture.
  EXPECT_EQ(t->width, 1280u);
  EXPECT_EQ(t->height, 960u);
  auto img = codecs::decode_png(span_of(read_bytes(t->path)));
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->channels, 3);
  // The step of three bytes relies on the channel count checked just above.
  auto pixel = [&](uint32_t x, uint32_t y) { return &img->pixels[(size_t(y) * img->width + x) * 3]; };
  const uint8_t* top = pixel(img->width / 2, 2);
  // The tolerance of 8 leaves room for JPEG loss and for the reduction to 640.
  EXPECT_NEAR(top[0], 200, 8);
  EXPECT_NEAR(top[1], 30, 8);
  const uint8_t* bottom = pixel(img->width / 2, img->height - 3);
  // Blocks that never arrived decode from zero coefficients, which is 128 in luminance and both
  // colour components, a neutral mid-grey.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(bottom[c], 128, 8) << "channel " << c;

  // The same cut on a display preview in the cache folder.
  auto raw = photo("cut.tif", fixtures::make_tiff({.width = 1280, .height = 960}));
  PreviewOptions o;
  o.prune_after = false;
  auto preview = raw_preview(raw, o);
  ASSERT_TRUE(preview);
  const Bytes good = read_bytes(*preview);
  fixtures::write_file(*preview, Bytes(good.begin(), good.begin() + ptrdiff_t(good.size() / 2)));
  // The damage is the same as above, but a cached preview can be made again from the TIFF, so the
  // half picture is not accepted.
  EXPECT_FALSE(thumb(raw));
  auto again = thumb(raw, true);
  ASSERT_TRUE(again) << again.error();
}

// ---- colour information -----------------------------------------------------

std::vector<std::string> chunk_types(const std::string& path) {
  // A file that cannot be parsed gives an empty list, which the size check in the caller then
  // catches.
  std::vector<std::string> out;
  auto chunks = parse_png_chunks(span_of(read_bytes(path)));
  if (chunks)
    for (const auto& c : *chunks) out.push_back(c.type_text());
  return out;
}

TEST_F(Thumbnails, PngColourChunksFollowIhdr) {
  fixtures::PngSpec s;
  s.srgb_chunk = true;
  // 0.45455 is 1 / 2.2, the usual gamma that goes with sRGB.
  s.gamma = 0.45455;
  auto t = thumb(photo("c.png", fixtures::make_png(s)));
  ASSERT_TRUE(t) << t.error();
  auto types = chunk_types(t->path);
  // Stops the test before the fixed indexes below could reach past the end.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "IHDR");
  EXPECT_EQ(types[1], "sRGB");
  EXPECT_EQ(types[2], "gAMA");
}

TEST_F(Thumbnails, IccProfilesAreCarriedOver) {
  // The same profile goes into three containers, so one comparison serves them all. The JPEG is
  // 900 wide and is reduced, which shows that the profile survives scaling.
  const Bytes icc = fixtures::srgb_icc_profile();
  fixtures::JpegSpec j;
  j.width = 900;
  j.height = 600;
  j.icc = icc;
  fixtures::PngSpec p;
  p.icc = icc;
  fixtures::WebpSpec w;
  w.icc = icc;
  const std::vector<std::pair<std::string, Bytes>> sources = {
      {"icc.jpg", fixtures::make_jpeg(j)}, {"icc.png", fixtures::make_png(p)}, {"icc.webp", fixtures::make_webp(w)}};
  for (const auto& [name, bytes] : sources) {
    auto t = thumb(photo(name, bytes));
    ASSERT_TRUE(t) << name << ": " << t.error();
    auto chunks = parse_png_chunks(span_of(read_bytes(t->path)));
    ASSERT_TRUE(chunks);
    // Stays without a value if there is no iCCP chunk, so a lost profile is told apart from a
    // changed one.
    std::optional<std::vector<uint8_t>> got;
    for (const auto& c : *chunks)
      if (c.type_text() == "iCCP") got = png_iccp_profile(c);
    ASSERT_TRUE(got) << name;
    // The chunk holds the profile compressed, so the unpacked bytes are compared with the source.
    EXPECT_EQ(*got, icc) << name;
  }
  // A source without a profile gives none.
  auto plain = thumb(photo("plain.jpg", jpeg_of(20, 20)));
  ASSERT_TRUE(plain);
  auto types = chunk_types(plain->path);
  EXPECT_EQ(std::count(types.begin(), types.end(), "iCCP"), 0);
}

// ---- malformed inputs ---------------------------------------------------------

TEST_F(Thumbnails, EveryMalformedFixtureAnswersAnErrorText) {
  const std::map<fixtures::Kind, std::string> ext = {
      {fixtures::Kind::jpeg, "jpg"}, {fixtures::Kind::png, "png"},   {fixtures::Kind::tiff, "tif"},
      {fixtures::Kind::webp, "webp"}, {fixtures::Kind::heif, "heic"}, {fixtures::Kind::avif, "avif"}};
  for (const auto& c : fixtures::malformed_cases()) {
    auto it = ext.find(c.kind);
    if (it == ext.end()) continue;  // EXIF blocks are not pictures
    // A four-component JPEG is answered with its own path before anything
    // is decoded: the web view shows the file itself.
    if (c.name == "jpeg_cmyk_truncated") continue;
    // A photo cut inside its scan shows what is readable (below).
    if (c.name == "jpeg_truncated_scan") continue;
    auto p = photo(c.name + "." + it->second, c.bytes);
    auto t = thumb(p);
    // EXPECT and not ASSERT, so that one wrong case does not hide the ones after it; the name and
    // the fault tell which it was.
    EXPECT_FALSE(t) << c.name << " (" << c.fault << ") gave a thumbnail";
    if (!t) {
      EXPECT_FALSE(t.error().empty()) << c.name;
    }
  }
}

// A JPEG whose EXIF block is broken still gets its thumbnail (orientation 1).
TEST_F(Thumbnails, BrokenExifBlocksOnlyLoseTheOrientation) {
  for (const auto& c : fixtures::malformed_cases()) {
    if (c.kind != fixtures::Kind::exif) continue;
    fixtures::JpegSpec s;
    s.width = 30;
    s.height = 20;
    // The broken block goes into a sound JPEG as it is, so the metadata is the sole thing wrong
    // with the file.
    s.exif_raw = c.bytes;
    auto t = thumb(photo(c.name + ".jpg", fixtures::make_jpeg(s)));
    ASSERT_TRUE(t) << c.name << ": " << t.error();
    // An orientation that swapped the sides would have made the width 20.
    EXPECT_EQ(t->width, 30u) << c.name;
  }
}

// ---- the command ----------------------------------------------------------------

struct Answer {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m; it stays empty until the reply arrives, which may happen on another thread.
  std::optional<Result<Json>> got;
};

TEST_F(Thumbnails, CommandAnswersTheRecord) {
  FakeShell shell{{"main"}};
  Dispatcher d;
  d.shell = &shell;
  d.states.manage(std::make_shared<CacheConfig>());
  register_imaging_commands(d.table);
  auto p = photo("cmd.jpg", jpeg_of(1000, 500));
  auto call = [&](Json args) {
    // The reply shares ownership of the answer, so a reply that comes after the wait has given up
    // still writes to live memory.
    auto answer = std::make_shared<Answer>();
    Request r{"get_thumbnail", std::move(args), "main", Reply([answer](Result<Json> a) {
                std::lock_guard lock(answer->m);
                answer->got = std::move(a);
                answer->cv.notify_all();
              })};
    // Dispatching reports that the command was found; the result itself comes through the reply.
    EXPECT_TRUE(dispatch_command(d, r));
    std::unique_lock lock(answer->m);
    // The predicate covers a reply that came before the wait began as well as spurious wake-ups.
    // After 60 seconds the call gives up, and the next line turns that into an error.
    answer->cv.wait_for(lock, std::chrono::seconds(60), [&] { return answer->got.has_value(); });
    return answer->got.value_or(fail("no answer"));
  };
  auto ok = call(Json{{"imagePath", p.string()}, {"regenerate", false}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["width"], 1000);
  EXPECT_EQ((*ok)["height"], 500);
  // The first key is checked because the record keeps its keys in the order of the description
  // file.
  EXPECT_EQ(ok->begin().key(), "path");
  // Leaving out regenerate is an error and does not count as false. The command is still
  // dispatched, and the fault arrives as the reply.
  auto missing = call(Json{{"imagePath", p.string()}});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

}  // namespace
}  // namespace tarvilo::testing
