// JPEG segments and the rating and label mirror, checked against real JPEGs
// from libjpeg and, where it is installed, against exiftool as an oracle.
#include "records/jpeg_mirror.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "commands/command.h"
#include "jpeg_fixture.h"
#include "records/jpeg_segments.h"
#include "records/record_commands.h"
#include "records/sidecar_store.h"
#include "xmp/rdf_properties.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using namespace tarvilo::testing;

struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

// A modification time with nanoseconds that a rewrite would never produce.
void set_mtime(const fs::path& p) {
  struct timespec t[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

std::string fresh_packet_payload(int rating, std::string_view word) {
  return xmp_payload(xmp_rating_label_packet(static_cast<uint8_t>(rating), word));
}

// exiftool's reading of the photo's XMP, or null when exiftool is missing.
Json exiftool_xmp(const fs::path& p) {
  std::string cmd = "exiftool -j -XMP:Rating -XMP:Label -XMP:Subject -XMP:CreatorTool '" + p.string() + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return nullptr;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (::pclose(f) != 0 || out.empty()) return nullptr;
  return Json::parse(out)[0];
}

// The packet of the one standard XMP segment, which must follow the Exif one.
std::string packet_of(const fs::path& p) {
  auto segs = read_jpeg_segments(p);
  if (!segs) return "unreadable";
  std::string found;
  for (size_t k = 0; k < segs->size(); ++k) {
    const auto& s = (*segs)[k];
    if (s.marker == 0xE1 && s.payload.starts_with(xmp_signature())) {
      if (!found.empty() || k == 0 || !(*segs)[k - 1].payload.starts_with("Exif")) return "misplaced";
      found = s.payload.substr(29);
    }
  }
  return found;
}

bool have_exiftool() { return std::system("exiftool -ver > /dev/null 2>&1") == 0; }

TEST(JpegSegments, SplitAndJoin) {
  std::string jpeg = encode_jpeg(32, 24);
  auto segs = split_jpeg_segments(jpeg);
  ASSERT_TRUE(segs) << segs.error();
  EXPECT_EQ(segs->front().marker, 0xE0) << "JFIF first";
  EXPECT_EQ(segs->back().marker, 0xDA);
  EXPECT_EQ(*join_jpeg_segments(*segs), jpeg);

  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: reads, and writes back the same bytes
  };
  std::string sos = from_sos(jpeg);
  std::string head = jpeg.substr(0, jpeg.size() - sos.size());
  const Case cases[] = {
      {"not a JPEG", "GIF89a....", "the file signature didn't match the expected signature"},
      {"empty", "", "the file signature didn't match the expected signature"},
      {"only SOI", "\xFF\xD8", "a truncated chunk was read"},
      {"header cut short", head.substr(0, head.size() - 5), "a truncated chunk was read"},
      {"length past the end", std::string("\xFF\xD8\xFF\xE1\x10\x00" "abc", 9), "a truncated chunk was read"},
      {"cut inside the image data", jpeg.substr(0, jpeg.size() - sos.size() / 2), ""},
      {"bytes after the end marker", jpeg + "TRAILING second image", ""},
      {"no scan, end marker", std::string("\xFF\xD8\xFF\xFE\x00\x04hi\xFF\xD9tail", 14), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = split_jpeg_segments(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*join_jpeg_segments(*r), c.bytes);
    }
  }
  // Fill bytes between segments are skipped and not written back.
  std::string filled = "\xFF\xD8\xFF\xFF\xFF" + jpeg.substr(2);
  auto f = split_jpeg_segments(filled);
  ASSERT_TRUE(f);
  EXPECT_EQ(*join_jpeg_segments(*f), jpeg);
}

TEST(JpegMirror, FreshPacketBytes) {
  EXPECT_EQ(xmp_rating_label_packet(0, "").size(), 333u);  // 332 fixed bytes and the digit
  EXPECT_EQ(fresh_packet_payload(0, "").size(), 362u);
  EXPECT_EQ(xmp_rating_label_packet(4, "Green"),
            "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
            "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
            "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"><xmp:Rating>4</xmp:Rating><xmp:Label>Green</xmp:Label>"
            "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>");
  EXPECT_EQ(xmp_label_word(std::string("purple")), "Purple");
  EXPECT_EQ(xmp_label_word(std::string("Red")), "");
  EXPECT_EQ(xmp_label_word(std::nullopt), "");
}

// Each case builds a photo from segments, mirrors a rating and label and
// compares the whole file with the bytes expected.
struct LayoutCase {
  const char* name;
  std::string before_segments;  // inserted after SOI before the mirror
  std::string after_segments;   // what must follow SOI afterwards
};

TEST(JpegMirror, SegmentLayouts) {
  std::string jpeg = encode_jpeg(40, 30);
  std::string exif = app_segment(0xE1, exif_payload());
  std::string new_xmp = app_segment(0xE1, fresh_packet_payload(4, "Green"));
  std::string short_sig = app_segment(0xE1, "http://ns.adobe.com/xap/1.0/");  // 28 bytes, no zero
  std::string ext_xmp = app_segment(0xE1, std::string("http://ns.adobe.com/xmp/extension/\0ABCDEF", 41));
  std::string comment = app_segment(0xFE, "a comment");
  std::string old_xmp = app_segment(0xE1, fresh_packet_payload(1, ""));
  const LayoutCase cases[] = {
      {"Exif first, no XMP: after the Exif segment", exif + comment, exif + new_xmp + comment},
      {"no Exif: first after SOI", comment, new_xmp + comment},
      {"a 28-byte signature without its zero byte stays", short_sig + exif, short_sig + exif + new_xmp},
      {"extended XMP stays", exif + ext_xmp, exif + new_xmp + ext_xmp},
  };
  {
    // Two standard packets become one in the first one's place (their merge
    // is tested below).
    fs::path photo = fresh_dir("layout") / "IMG_2.jpg";
    write_bytes(photo, insert_after_soi(jpeg, exif + old_xmp + comment + old_xmp));
    ASSERT_TRUE(mirror_rating_and_label(photo, 4, std::string("green")));
    auto segs = read_jpeg_segments(photo);
    ASSERT_TRUE(segs);
    ASSERT_GE(segs->size(), 4u);
    EXPECT_TRUE((*segs)[0].payload.starts_with("Exif"));
    EXPECT_TRUE((*segs)[1].payload.starts_with(xmp_signature()));
    EXPECT_EQ((*segs)[2].marker, 0xFE);
    EXPECT_TRUE((*segs)[3].payload.starts_with("JFIF"));
    EXPECT_EQ(std::count_if(segs->begin(), segs->end(),
                            [](const JpegSegment& g) { return g.payload.starts_with(xmp_signature()); }),
              1);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fresh_dir("layout");
    fs::path photo = dir / "IMG_1.jpg";
    write_bytes(photo, insert_after_soi(jpeg, c.before_segments));
    auto r = mirror_rating_and_label(photo, 4, std::string("green"));
    ASSERT_TRUE(r) << r.error();
    std::string got = read_bytes(photo);
    std::string want = insert_after_soi(jpeg, c.after_segments);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

TEST(JpegMirror, ExtensionsDecideWhatIsMirrored) {
  std::string jpeg = encode_jpeg(16, 16);
  struct Case {
    const char* name;
    bool mirrored;
  };
  const Case cases[] = {{"a.jpg", true}, {"b.JPEG", true}, {"c.Jpg", true}, {"d.png", false},
                        {"e", false},    {"f.jpgx", false}, {".jpg", false}};
  fs::path dir = fresh_dir("extensions");
  for (const auto& c : cases) {
    fs::path p = dir / c.name;
    write_bytes(p, jpeg);
    ASSERT_TRUE(mirror_rating_and_label(p, 2, std::nullopt)) << c.name;
    EXPECT_EQ(read_bytes(p) != jpeg, c.mirrored) << c.name;
  }
}

TEST(JpegMirror, KeepsTimePermissionsAndImageDataAndLeavesNoTemporary) {
  std::string jpeg = insert_after_soi(encode_jpeg(64, 48), app_segment(0xE1, exif_payload())) + "after EOI";
  fs::path dir = fresh_dir("keeps");
  fs::path photo = dir / "IMG_1.jpg";
  write_bytes(photo, jpeg);
  write_bytes(dir / "IMG_1.jpeg", "a neighbour with the same stem");
  write_bytes(dir / "IMG_1.lctmp", "a user's file");
  ::chmod(photo.c_str(), 0640);
  set_mtime(photo);
  ASSERT_TRUE(mirror_rating_and_label(photo, 9, std::string("red")));
  std::string after = read_bytes(photo);
  EXPECT_EQ(from_sos(after), from_sos(jpeg)) << "image data and trailing bytes unchanged";
  struct timespec t = mtime_of(photo);
  EXPECT_EQ(t.tv_sec, 1600000000);
  EXPECT_EQ(t.tv_nsec, 123456789);
  struct stat st {};
  ::stat(photo.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(folder_names(dir), (std::set<std::string>{"IMG_1.jpg", "IMG_1.jpeg", "IMG_1.lctmp"}));
  EXPECT_EQ(read_bytes(dir / "IMG_1.jpeg"), "a neighbour with the same stem");
  EXPECT_EQ(read_bytes(dir / "IMG_1.lctmp"), "a user's file");
  EXPECT_NE(after.find("<xmp:Rating>5</xmp:Rating><xmp:Label>Red</xmp:Label>"), std::string::npos)
      << "a rating above 5 is written as 5";
}

TEST(JpegMirror, FailuresLeaveThePhotoUnchanged) {
  fs::path dir = fresh_dir("failures");
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_start;
  };
  std::string jpeg = encode_jpeg(16, 16);
  std::string broken = app_segment(0xE1, xmp_payload("<x:xmpmeta><rdf:RDF>unclosed"));
  const Case cases[] = {
      {"not a JPEG", "plain text", "the file signature didn't match the expected signature"},
      {"cut ahead of the image data", jpeg.substr(0, 30), "a truncated chunk was read"},
      {"unparseable XMP", insert_after_soi(jpeg, broken),
       "写真のXMPを読み取れないため、評価とラベルを書き込めませんでした: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path photo = dir / "x.jpg";
    write_bytes(photo, c.bytes);
    set_mtime(photo);
    auto r = mirror_rating_and_label(photo, 3, std::string("blue"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().substr(0, c.error_start.size()), c.error_start);
    EXPECT_EQ(read_bytes(photo), c.bytes);
    EXPECT_EQ(mtime_of(photo).tv_nsec, 123456789);
    EXPECT_EQ(folder_names(dir), std::set<std::string>{"x.jpg"});
  }
  auto missing = mirror_rating_and_label(dir / "missing.jpg", 1, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A JPEG cut short inside its image data is mirrored, its data as read.
  std::string cut = jpeg.substr(0, jpeg.size() - 40);
  write_bytes(dir / "cut.jpg", cut);
  ASSERT_TRUE(mirror_rating_and_label(dir / "cut.jpg", 1, std::nullopt));
  EXPECT_EQ(from_sos(read_bytes(dir / "cut.jpg")), from_sos(cut));
}

// A packet written by another program keeps everything but rating and label.
TEST(JpegMirror, MergesIntoTheExistingPacket) {
  std::string packet = sample_packet(2, {"alps", "snow & ice"});
  std::string jpeg = insert_after_soi(encode_jpeg(48, 32),
                                      app_segment(0xE1, exif_payload()) + app_segment(0xE1, xmp_payload(packet)));
  fs::path dir = fresh_dir("merge");
  fs::path photo = dir / "DSC_7.jpg";
  write_bytes(photo, jpeg);
  ASSERT_TRUE(mirror_rating_and_label(photo, 4, std::string("yellow")));
  std::string got = packet_of(photo);
  // The description's start tag is rebuilt without the attribute; the new
  // properties follow it on their own lines; the rest is untouched.
  size_t tag_begin = packet.find("<rdf:Description");
  size_t tag_end = packet.find('>', tag_begin) + 1;
  std::string rebuilt =
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmp:CreatorTool=\"Other &amp; Co\">"
      "\n   <xmp:Rating>4</xmp:Rating>\n   <xmp:Label>Yellow</xmp:Label>";
  std::string want = packet.substr(0, tag_begin) + rebuilt + packet.substr(tag_end);
  EXPECT_EQ(got, want);
  // A second mirror edits the elements in place.
  ASSERT_TRUE(mirror_rating_and_label(photo, 1, std::nullopt));
  std::string again = packet_of(photo);
  std::string want2 = want;
  want2.replace(want2.find("<xmp:Rating>4<"), 14, "<xmp:Rating>1<");
  want2.replace(want2.find("<xmp:Label>Yellow</xmp:Label>"), 29, "<xmp:Label></xmp:Label>");
  EXPECT_EQ(again, want2);
  if (have_exiftool()) {
    Json x = exiftool_xmp(photo);
    ASSERT_FALSE(x.is_null());
    EXPECT_EQ(x["Rating"], 1);
    EXPECT_EQ(x["Subject"], (Json{"alps", "snow & ice"}));
    EXPECT_EQ(x["CreatorTool"], "Other & Co");
  }
}

// The whole road: save_sidecar changes a JPEG's rating, and exiftool reads the
// new rating and label with the keywords that were there before.
TEST(JpegMirror, SaveSidecarMirrorsIntoTheJpeg) {
  if (!have_exiftool()) GTEST_SKIP() << "exiftool is not installed";
  std::string jpeg = insert_after_soi(
      encode_jpeg(120, 80),
      app_segment(0xE1, exif_payload()) + app_segment(0xE1, xmp_payload(sample_packet(1, {"harbour", "boats"}))));
  fs::path dir = fresh_dir("save-mirror");
  fs::path photo = dir / "IMG_0420.jpg";
  write_bytes(photo, jpeg);
  set_mtime(photo);
  Json before = exiftool_xmp(photo);
  ASSERT_EQ(before["Rating"], 1);

  ManagedStates states;
  std::string window = "main";
  Json args{{"imagePath", photo.string()}, {"data", {{"rating", 4}, {"label", "purple"}, {"selectionStatus", "picked"}}}};
  CommandContext ctx{"save_sidecar", Args("save_sidecar", &args, &window, nullptr), window, &states, nullptr};
  auto r = save_sidecar_command(ctx);
  ASSERT_TRUE(r) << r.error();

  Json after = exiftool_xmp(photo);
  EXPECT_EQ(after["Rating"], 4);
  EXPECT_EQ(after["Label"], "Purple");
  EXPECT_EQ(after["Subject"], (Json{"harbour", "boats"}));
  EXPECT_EQ(from_sos(read_bytes(photo)), from_sos(jpeg));
  struct timespec t = mtime_of(photo);
  EXPECT_EQ(t.tv_sec, 1600000000);
  EXPECT_EQ(t.tv_nsec, 123456789);
  EXPECT_EQ(folder_names(dir), (std::set<std::string>{"IMG_0420.jpg", "tarvilo"}));
  EXPECT_EQ((*read_sidecar(photo))->rating, 4);
}

TEST(JpegMirror, SaveRunsTheMirrorOnlyOnAChange) {
  fs::path dir = fresh_dir("save-change");
  std::string jpeg = encode_jpeg(16, 16);
  fs::path photo = dir / "p.jpg";
  write_bytes(photo, jpeg);
  ManagedStates states;
  std::string window = "main";
  auto save = [&](const Json& data) {
    Json args{{"imagePath", photo.string()}, {"data", data}};
    CommandContext ctx{"save_sidecar", Args("save_sidecar", &args, &window, nullptr), window, &states, nullptr};
    return save_sidecar_command(ctx);
  };
  ASSERT_TRUE(save(Json{{"rating", 0}, {"selectionStatus", "picked"}}));
  EXPECT_EQ(read_bytes(photo), jpeg) << "rating 0, no label, no stored record: no mirror";
  ASSERT_TRUE(save(Json{{"rating", 3}}));
  EXPECT_NE(read_bytes(photo), jpeg);

  // A "JPEG" that is not one: the record is written, the mirror's error
  // answered, and the same rating again runs no mirror.
  fs::path fake = dir / "fake.jpg";
  write_bytes(fake, "not a jpeg");
  auto save_fake = [&](int rating) {
    Json args{{"imagePath", fake.string()}, {"data", {{"rating", rating}}}};
    CommandContext ctx{"save_sidecar", Args("save_sidecar", &args, &window, nullptr), window, &states, nullptr};
    return save_sidecar_command(ctx);
  };
  auto first = save_fake(2);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "the file signature didn't match the expected signature");
  EXPECT_EQ((*read_sidecar(fake))->rating, 2);
  EXPECT_TRUE(save_fake(2));
  EXPECT_EQ(read_bytes(fake), "not a jpeg");
}

}  // namespace
}  // namespace tarvilo

namespace tarvilo {
namespace {

TEST(JpegMirror, ALinkedPhotoIsRewrittenWhereItLies) {
  fs::path dir = testing::fresh_dir("linked");
  std::string jpeg = testing::encode_jpeg(16, 16);
  fs::create_directories(dir / "store");
  testing::write_bytes(dir / "store" / "real.jpg", jpeg);
  fs::create_symlink(dir / "store" / "real.jpg", dir / "link.jpg");
  ASSERT_TRUE(mirror_rating_and_label(dir / "link.jpg", 3, std::nullopt));
  EXPECT_TRUE(fs::is_symlink(dir / "link.jpg"));
  EXPECT_NE(testing::read_bytes(dir / "store" / "real.jpg"), jpeg);
}

}  // namespace
}  // namespace tarvilo

namespace tarvilo {
namespace {

using namespace tarvilo::testing;

const std::string kRdfOpen = "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
const std::string kXmpDecl = "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";

std::string wrap_packet(std::string_view body) {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" +
         std::string(body) + "</x:xmpmeta><?xpacket end=\"w\"?>";
}

// Rating and label as our own reader finds them in the photo's one packet.
std::pair<std::vector<std::optional<std::string>>, std::vector<std::optional<std::string>>> marks_of(
    const fs::path& photo) {
  auto segs = read_jpeg_segments(photo);
  std::string packet;
  int packets = 0;
  for (const auto& s : *segs)
    if (s.marker == 0xE1 && s.payload.starts_with(xmp_signature())) packet = s.payload.substr(29), ++packets;
  EXPECT_EQ(packets, 1);
  const std::vector<PropertySetting> keys = {{std::string(kXmpNs), "Rating", "xmp", std::nullopt},
                                             {std::string(kXmpNs), "Label", "xmp", std::nullopt}};
  auto v = description_property_values(packet, keys);
  if (!v) return {};
  return {(*v)[0], (*v)[1]};
}

using Values = std::vector<std::optional<std::string>>;

Result<Json> save(const fs::path& photo, const Json& data) {
  static ManagedStates states;
  std::string window = "main";
  Json args{{"imagePath", photo.string()}, {"data", data}};
  CommandContext ctx{"save_sidecar", Args("save_sidecar", &args, &window, nullptr), window, &states, nullptr};
  return save_sidecar_command(ctx);
}

// Packets that are valid XMP but were refused before: each is mirrored, and
// exiftool reads the new marks with what the packet held besides.
TEST(JpegMirror, ValidPacketsOfEveryShapeAreMirrored) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const std::string dc = "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
  const Case cases[] = {
      {"an empty rdf:RDF", xmp_payload(wrap_packet(kRdfOpen + "</rdf:RDF>"))},
      {"an empty rdf:RDF tag",
       xmp_payload(wrap_packet("<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>"))},
      {"xmp:Rating in two descriptions",
       xmp_payload(wrap_packet(kRdfOpen + "<rdf:Description rdf:about=\"\" " + kXmpDecl +
                               " xmp:Rating=\"1\"/><rdf:Description rdf:about=\"\" " + kXmpDecl + " " + dc +
                               "><xmp:Rating>2</xmp:Rating><xmp:Label>Red</xmp:Label>"
                               "<dc:subject><rdf:Bag><rdf:li>kept</rdf:li></rdf:Bag></dc:subject>"
                               "</rdf:Description></rdf:RDF>"))},
      {"zero bytes after the packet",
       xmp_payload(sample_packet(1, {"kept"}, 10) + std::string(300, '\0'))},
      {"no rdf:RDF at all", xmp_payload(wrap_packet(""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string jpeg = insert_after_soi(encode_jpeg(24, 16), app_segment(0xE1, exif_payload()) + app_segment(0xE1, c.payload));
    fs::path photo = fresh_dir("valid-shapes") / "P.jpg";
    write_bytes(photo, jpeg);
    auto r = mirror_rating_and_label(photo, 3, std::string("blue"));
    ASSERT_TRUE(r) << r.error();
    auto [ratings, labels] = marks_of(photo);
    EXPECT_EQ(ratings, (Values{"3"}));
    EXPECT_EQ(labels, (Values{"Blue"}));
    EXPECT_EQ(from_sos(read_bytes(photo)), from_sos(jpeg));
    if (have_exiftool()) {
      Json x = exiftool_xmp(photo);
      ASSERT_FALSE(x.is_null());
      EXPECT_EQ(x["Rating"], 3);
      EXPECT_EQ(x["Label"], "Blue");
      if (c.payload.find("kept") != std::string::npos) {
        EXPECT_EQ(x["Subject"], "kept");
      }
    }
  }
}

// A second standard packet's properties are merged into the one written:
// keywords found only there survive, its rating gives way to the record's.
TEST(JpegMirror, ASecondPacketIsMergedIntoTheFirst) {
  std::string first = sample_packet(2, {}, 100);
  std::string second = wrap_packet(
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"5\">"
      "<dc:subject><rdf:Bag><rdf:li>second only</rdf:li><rdf:li>night</rdf:li></rdf:Bag></dc:subject>"
      "</rdf:Description></rdf:RDF>");
  std::string jpeg = insert_after_soi(encode_jpeg(32, 24), app_segment(0xE1, exif_payload()) +
                                                               app_segment(0xE1, xmp_payload(first)) +
                                                               app_segment(0xE1, xmp_payload(second)));
  fs::path photo = fresh_dir("two-packets") / "DSC_2.jpg";
  write_bytes(photo, jpeg);
  ASSERT_TRUE(mirror_rating_and_label(photo, 3, std::string("purple")));
  auto [ratings, labels] = marks_of(photo);
  EXPECT_EQ(ratings, (Values{"3"}));
  EXPECT_EQ(labels, (Values{"Purple"}));
  std::string packet = packet_of(photo);
  EXPECT_NE(packet.find("<rdf:li>second only</rdf:li>"), std::string::npos) << packet;
  EXPECT_NE(packet.find("A title"), std::string::npos);
  EXPECT_EQ(from_sos(read_bytes(photo)), from_sos(jpeg));
  if (have_exiftool()) {
    Json x = exiftool_xmp(photo);
    ASSERT_FALSE(x.is_null());
    EXPECT_EQ(x["Rating"], 3);
    EXPECT_EQ(x["Label"], "Purple");
    EXPECT_EQ(x["Subject"], (Json{"second only", "night"}));
    EXPECT_EQ(x["CreatorTool"], "Other & Co");
  }
}

// The photo's own XMP decides whether a save rewrites it, not the record
// stored before.
TEST(JpegMirror, ThePhotosOwnXmpDecides) {
  std::string jpeg = encode_jpeg(24, 16);
  auto with_rating = [&](int rating) {
    return insert_after_soi(jpeg, app_segment(0xE1, exif_payload()) +
                                      app_segment(0xE1, xmp_payload(sample_packet(rating, {"k"}, 64))));
  };
  // A photo whose XMP disagrees with its record (a save cut short between
  // the record and the photo) is repaired by a save of the same marks.
  fs::path dir = fresh_dir("own-xmp");
  fs::path photo = dir / "A.jpg";
  write_bytes(photo, with_rating(1));
  Sidecar stored;
  stored.rating = 4;
  stored.label = "red";
  ASSERT_TRUE(write_sidecar(photo, stored));
  ASSERT_TRUE(save(photo, Json{{"rating", 4}, {"label", "red"}}));
  EXPECT_EQ(marks_of(photo).first, (Values{"4"}));
  EXPECT_EQ(marks_of(photo).second, (Values{"Red"}));

  // A photo rated 1 by the camera, no record, set to 0: it gets 0.
  fs::path camera = dir / "B.jpg";
  write_bytes(camera, with_rating(1));
  ASSERT_TRUE(save(camera, Json{{"rating", 0}}));
  EXPECT_EQ(marks_of(camera).first, (Values{"0"}));
  if (have_exiftool()) {
    EXPECT_EQ(exiftool_xmp(camera)["Rating"], 0);
  }

  // A photo that already agrees is not written at all.
  set_mtime(camera);
  std::string bytes = read_bytes(camera);
  struct stat before {};
  ::stat(camera.c_str(), &before);
  ASSERT_TRUE(save(camera, Json{{"rating", 0}, {"selectionStatus", "picked"}}));
  struct stat after {};
  ::stat(camera.c_str(), &after);
  EXPECT_EQ(read_bytes(camera), bytes);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // No XMP and nothing to state: left alone; a rating to state: written.
  fs::path plain = dir / "C.jpg";
  write_bytes(plain, jpeg);
  ASSERT_TRUE(save(plain, Json{{"rating", 0}}));
  EXPECT_EQ(read_bytes(plain), jpeg);
  ASSERT_TRUE(save(plain, Json{{"rating", 2}}));
  EXPECT_EQ(marks_of(plain).first, (Values{"2"}));
}

}  // namespace
}  // namespace tarvilo

namespace tarvilo {
namespace {

using namespace tarvilo::testing;

// A 250-byte name (83 Japanese characters and ".jpg"): its record file name
// is 255 bytes, and no temporary can carry the whole name.
TEST(JpegMirror, ALongPhotoNameIsSavedAndMirrored) {
  std::string name;
  for (int k = 0; k < 82; ++k) name += "写";
  name += "xx.jpg";
  ASSERT_EQ(name.size(), 252u);
  name.erase(name.size() - 6, 2);
  ASSERT_EQ(name.size(), 250u);
  fs::path dir = fresh_dir("long-name");
  fs::path photo = dir / name;
  std::string jpeg = encode_jpeg(16, 16);
  write_bytes(photo, jpeg);
  auto r = save(photo, Json{{"rating", 5}, {"label", "green"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*read_sidecar(photo))->rating, 5);
  EXPECT_EQ(marks_of(photo).first, (Values{"5"}));
  EXPECT_EQ(from_sos(read_bytes(photo)), from_sos(jpeg));
  EXPECT_EQ(folder_names(dir), (std::set<std::string>{name, "tarvilo"}));
  EXPECT_EQ(folder_names(dir / "tarvilo"), (std::set<std::string>{name + ".json"}));
}

// A temporary beside a photo whose writer still holds it belongs to a write
// under way: neither a save nor the sweep of a browsed folder touches it,
// however old. One whose writer is gone (a kill) goes with the next save that
// rewrites its photo or record, at once.
TEST(JpegMirror, TemporariesOfAWriteUnderWayStayAndAbandonedOnesGo) {
  fs::path dir = fresh_dir("fresh-temps");
  fs::path photo = dir / "a.jpg";
  write_bytes(photo, encode_jpeg(16, 16));
  ASSERT_TRUE(save(photo, Json{{"rating", 1}}));
  struct Held {
    int fd;
    explicit Held(const fs::path& p) : fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~Held() { ::close(fd); }
  };
  Held live_photo(dir / ".a.jpg.abcdefghij.lctmp");
  Held live_record(dir / "tarvilo" / ".a.jpg.json.abcdefghij.tmp");
  write_bytes(dir / ".a.jpg.klmnopqrst.lctmp", "left by a kill");
  write_bytes(dir / "tarvilo" / ".a.jpg.json.klmnopqrst.tmp", "left by a kill");
  ASSERT_TRUE(save(photo, Json{{"rating", 2}}));
  remove_stale_record_temporaries(dir);
  EXPECT_EQ(folder_names(dir), (std::set<std::string>{"a.jpg", ".a.jpg.abcdefghij.lctmp", "tarvilo"}));
  EXPECT_EQ(folder_names(dir / "tarvilo"), (std::set<std::string>{"a.jpg.json", ".a.jpg.json.abcdefghij.tmp"}));

  // The sweep of a browsed folder takes exactly our abandoned temporaries:
  // record ones in the data folder, JPEG ones beside the photos.
  write_bytes(dir / ".tarvilo.0123456789abcdef.lctmp", "x");
  write_bytes(dir / ".a.jpg.abcdefghij.tmp", "a user's file");
  write_bytes(dir / "tarvilo" / ".a.jpg.abcdefghij.lctmp", "a user's file");
  write_bytes(dir / "tarvilo" / ".tarvilo.0123456789abcdef.tmp", "x");
  remove_stale_record_temporaries(dir);
  EXPECT_EQ(folder_names(dir),
            (std::set<std::string>{"a.jpg", ".a.jpg.abcdefghij.tmp", ".a.jpg.abcdefghij.lctmp", "tarvilo"}));
  EXPECT_EQ(folder_names(dir / "tarvilo"),
            (std::set<std::string>{"a.jpg.json", ".a.jpg.abcdefghij.lctmp", ".a.jpg.json.abcdefghij.tmp"}));
}

// Every way a photo's XMP can state (or not) a rating and a label, against
// records with and without each: after a save exiftool reads the record's
// marks from the photo (a missing rating reading as 0, a missing label as
// none), and a photo that already agreed is left byte for byte.
TEST(JpegMirror, EveryPresentOrMissingMarkAgainstTheRecord) {
  if (!have_exiftool()) GTEST_SKIP() << "exiftool is not installed";
  const std::string desc_open = "<rdf:Description rdf:about=\"\" " + kXmpDecl + ">";
  auto packet = [&](std::string_view inner) {
    return xmp_payload(wrap_packet(kRdfOpen + desc_open + std::string(inner) + "</rdf:Description></rdf:RDF>"));
  };
  struct PhotoXmp {
    const char* name;
    std::string segment;  // empty: no XMP at all
    int rating;           // as a reader takes it: missing is 0
    const char* label;    // missing is none
  };
  const PhotoXmp photos[] = {
      {"no XMP", "", 0, ""},
      {"an empty description", app_segment(0xE1, packet("")), 0, ""},
      {"rating 2 only", app_segment(0xE1, packet("<xmp:Rating>2</xmp:Rating>")), 2, ""},
      {"label Green only", app_segment(0xE1, packet("<xmp:Label>Green</xmp:Label>")), 0, "Green"},
      {"rating 2 and label Green",
       app_segment(0xE1, packet("<xmp:Rating>2</xmp:Rating><xmp:Label>Green</xmp:Label>")), 2, "Green"},
  };
  struct Record {
    int rating;
    const char* label;  // nullptr: none
    const char* word;
  };
  const Record records[] = {{0, nullptr, ""}, {0, "red", "Red"}, {3, nullptr, ""}, {2, "green", "Green"}, {2, nullptr, ""},
                            {0, "green", "Green"}};
  const std::string jpeg = encode_jpeg(24, 16);
  for (const auto& ph : photos) {
    for (const auto& rec : records) {
      SCOPED_TRACE(std::string(ph.name) + " / record " + std::to_string(rec.rating) + " " + (rec.label ? rec.label : "none"));
      fs::path photo = fresh_dir("marks") / "M.jpg";
      const std::string before = insert_after_soi(jpeg, app_segment(0xE1, exif_payload()) + ph.segment);
      write_bytes(photo, before);
      Json data{{"rating", rec.rating}};
      if (rec.label) data["label"] = rec.label;
      auto r = save(photo, data);
      ASSERT_TRUE(r) << r.error();
      Json x = exiftool_xmp(photo);
      ASSERT_FALSE(x.is_null());
      EXPECT_EQ(x.value("Rating", 0), rec.rating);
      EXPECT_EQ(x.contains("Label") ? x["Label"].get<std::string>() : std::string(), rec.word);
      const bool agreed = ph.rating == rec.rating && std::string_view(ph.label) == rec.word;
      EXPECT_EQ(read_bytes(photo) == before, agreed);
      EXPECT_EQ(from_sos(read_bytes(photo)), from_sos(before));
    }
  }
}

// A sparse file: a real JPEG's head and scan start, then `size` bytes in all,
// the rest a hole (no disk blocks).
fs::path sparse_jpeg(const fs::path& dir, const std::string& head, uint64_t size) {
  fs::path p = dir / "x.jpg";
  write_bytes(p, head);
  EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  return p;
}

// A photo far larger than any camera writes: its record is saved, its
// rating and label are refused with one text, and the photo is untouched.
// A file whose head never reaches image data is refused the same way after
// a bounded read.
TEST(JpegMirror, APhotoPastTheSizeLimitKeepsItsRecordAndIsLeftAlone) {
  const std::string jpeg = encode_jpeg(16, 16);
  struct Case {
    const char* name;
    std::string head;
    uint64_t size;
  } cases[] = {
      {"3 GB of image data", jpeg, uint64_t{3} << 30},
      {"a head that never ends", std::string("\xFF\xD8", 2), uint64_t{200} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fresh_dir("huge");
    fs::path photo = sparse_jpeg(dir, c.head, c.size);
    set_mtime(photo);
    auto r = save(photo, Json{{"rating", 4}, {"label", "red"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "写真のファイルが大きすぎるため、評価とラベルを書き込めませんでした");
    EXPECT_EQ((*read_sidecar(photo))->rating, 4);
    struct stat st {};
    ASSERT_EQ(::stat(photo.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(folder_names(dir), (std::set<std::string>{"x.jpg", "tarvilo"}));
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The rewrite streams the image data: a child whose address space may grow
// by 48 MiB at most mirrors a 160 MiB photo (reading it whole would need
// twice that).
TEST(JpegMirror, ALargePhotoIsRewrittenWithoutHoldingItInMemory) {
  const std::string jpeg = insert_after_soi(encode_jpeg(16, 16), app_segment(0xE1, exif_payload()));
  fs::path dir = fresh_dir("streamed");
  const uint64_t size = uint64_t{160} << 20;
  fs::path photo = sparse_jpeg(dir, jpeg, size);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The address space as it is now, plus the allowance.
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (48ul << 20);
    ::setrlimit(RLIMIT_AS, &lim);
    std::_Exit(mirror_rating_and_label(photo, 5, std::string("blue")) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto [ratings, labels] = marks_of(photo);
  EXPECT_EQ(ratings, (Values{"5"}));
  EXPECT_EQ(labels, (Values{"Blue"}));
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  // The file grew by the one new segment; the image data follows as it was.
  const size_t grown = 4 + fresh_packet_payload(5, "Blue").size();
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size + grown);
  std::ifstream in(photo, std::ios::binary);
  std::string start(jpeg.size() + grown, '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  EXPECT_EQ(from_sos(start), from_sos(jpeg));
  EXPECT_EQ(folder_names(dir), (std::set<std::string>{"x.jpg"}));
}
#endif

}  // namespace
}  // namespace tarvilo
