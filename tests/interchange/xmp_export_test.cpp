/*
 * Checks that a record is exported as XMP either to a separate .xmp file in the output folder or,
 * for JPEG photos, into the photo itself. Helpers split a JPEG into segments, add XMP segments and
 * count them, so tests can prepare a photo and then inspect what the export did to it. exiftool
 * and exiv2 read the results as well and must be installed. The failure tests rely on two phases:
 * targets are checked for the whole list first, and items are written after that.
 */
#include "nikon/xmp_export.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/fixtures.h"
#include "records/jpeg_mirror.h"
#include "records/jpeg_segments.h"
#include "tests/interchange/interchange_test_util.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;
using testing::spit;

std::string as_string(const fixtures::Bytes& b) { return std::string(b.begin(), b.end()); }

// The image comes from the fixture generator, with or without an Exif segment, because the export
// places its XMP relative to that segment.
std::string plain_jpeg(bool with_exif = true) {
  fixtures::JpegSpec spec;
  if (with_exif) spec.exif = fixtures::ExifSpec{};
  return as_string(fixtures::make_jpeg(spec));
}

// The photo's bytes from its start-of-scan marker on.
std::string image_data(const std::string& jpeg) {
  auto segs = split_jpeg_segments(jpeg);
  EXPECT_TRUE(segs);
  // 0xDA marks the start of scan. Its header and the compressed data after it are returned
  // together, so a re-encoded image would show up as a difference.
  for (const auto& s : *segs)
    if (s.marker == 0xDA) return s.payload + s.entropy;
  return {};
}

std::string with_xmp_segments(const std::string& jpeg, const std::vector<std::string>& packets) {
  auto segs = split_jpeg_segments(jpeg);
  EXPECT_TRUE(segs);
  // Skips the leading APP0 and APP1 segments, so the packets go in behind JFIF and Exif.
  size_t at = 0;
  while (at < segs->size() && (segs->at(at).marker == 0xE0 || segs->at(at).marker == 0xE1)) ++at;
  for (const auto& p : packets) {
    JpegSegment s;
    s.marker = 0xE1;
    // Exif uses marker 0xE1 too, so the signature in front of the packet is what makes the segment
    // XMP.
    s.payload = std::string(xmp_signature()) + p;
    // Moves the position on after each insertion, which keeps the packets in the order given.
    segs->insert(segs->begin() + static_cast<long>(at++), s);
  }
  auto bytes = join_jpeg_segments(*segs);
  EXPECT_TRUE(bytes);
  return *bytes;
}

// Used in failure messages to show the segment order. Markers are printed in decimal, so APP1
// appears as 225.
std::string marker_list(const std::string& jpeg) {
  std::string out;
  auto segs = split_jpeg_segments(jpeg);
  for (const auto& s : *segs) out += std::to_string(s.marker) + ":" + s.payload.substr(0, 4) + " ";
  return out;
}

size_t count_xmp_segments(const std::string& jpeg) {
  auto segs = split_jpeg_segments(jpeg);
  // The marker alone would count Exif as well, hence the signature test.
  size_t n = 0;
  for (const auto& s : *segs)
    if (s.marker == 0xE1 && std::string_view(s.payload).starts_with(xmp_signature())) ++n;
  return n;
}

nlohmann::json exiftool_xmp(const fs::path& p) {
  // Error output is dropped so that warnings can't mix with the JSON.
  auto out = testing::command_output("exiftool -j -XMP:all " + testing::quoted(p) + " 2>/dev/null");
  // Parses without exceptions: broken output gives a value that isn't an array, and the caller
  // then gets an empty object. exiftool returns an array with one object per file.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_array() || j.empty()) return nlohmann::json::object();
  return j[0];
}

// "Xmp.xmp.Rating 3" lines as exiv2 reads the XMP (its column padding
// reduced to one space).
std::string exiv2_values(const fs::path& p) {
  std::string raw = testing::command_output("exiv2 -PXkv " + testing::quoted(p) + " 2>&1");
  std::string out;
  for (char c : raw)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
  return out;
}

Sidecar record(uint8_t rating, std::optional<std::string> label) {
  Sidecar s;
  s.rating = rating;
  s.label = std::move(label);
  return s;
}

TEST(XmpExportText, GoldenLines) {
  // The rating of 3 doesn't show in the expected text: a rejected photo gets xmp:Rating -1
  // instead.
  Sidecar s = record(3, "blue");
  s.selection_status = "rejected";
  s.develop.exposure = 0.35f;
  // Halves are rounded away from zero, 12.5 to 13 and -12.5 to -13. The shadows value of -0.4
  // rounds to zero and keeps its sign, giving -0, while exposure keeps two decimals.
  s.develop.contrast = 12.5f;
  s.develop.highlights = -12.5f;
  s.develop.shadows = -0.4f;
  s.develop.saturation = 7;
  std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" xmlns:tq=\"http://ns.tarvilo.app/xmp/1.0/\">\n"
      "   <xmp:CreatorTool>Tarvilo</xmp:CreatorTool><xmp:Rating>-1</xmp:Rating><xmp:Label>Blue</xmp:Label>\n"
      "   <crs:ProcessVersion>11.0</crs:ProcessVersion><crs:HasSettings>True</crs:HasSettings>\n"
      "   <crs:Exposure2012>0.35</crs:Exposure2012><crs:Contrast2012>13</crs:Contrast2012>\n"
      "   <crs:Highlights2012>-13</crs:Highlights2012><crs:Shadows2012>-0</crs:Shadows2012>"
      "<crs:Saturation>7</crs:Saturation>\n"
      "   <tq:Edits>" +
      escape_xml_text(sidecar_to_json(s)) +
      "</tq:Edits>\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n";
  EXPECT_EQ(xmp_export_text(s), expected);
  // The pick mark itself survives in tq:Edits, where the record is stored as JSON with its quotes
  // escaped for XML.
  EXPECT_NE(xmp_export_text(s).find("&quot;selectionStatus&quot;:&quot;rejected&quot;"), std::string::npos);
}

TEST(XmpExport, NamingTable) {
  ScratchDir dir;
  fs::create_directories(dir / "out");
  // Raw formats such as NEF and cr3 have their extension replaced, and a.b.cr3 loses just the last
  // part. Other types get .xmp appended, so scan.tif becomes scan.tif.xmp. A leading dot doesn't
  // start an extension.
  struct Case {
    std::string name;
    std::optional<std::string> target;  // under out/, nullopt: embedded in the photo
  } cases[] = {
      {"DSC_0001.NEF", "DSC_0001.xmp"}, {"scan.tif", "scan.tif.xmp"}, {"photo.JPG", std::nullopt},
      {"x.jpeg", std::nullopt},         {"a.b.cr3", "a.b.xmp"},       {"noext", "noext.xmp"},
      {".hidden", ".hidden.xmp"},       {"pic.PNG", "pic.PNG.xmp"},
  };
  std::vector<XmpExportItem> items;
  for (const auto& c : cases) {
    // A JPEG has to be a real one, as its segments are parsed; for the other types any content
    // will do.
    spit(dir / c.name, c.target ? std::string("data") : plain_jpeg());
    items.push_back({dir / c.name, record(2, "red")});
  }
  auto n = export_xmp_task(items, dir / "out");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, items.size());
  for (const auto& c : cases) {
    if (c.target) {
      EXPECT_TRUE(fs::is_regular_file(dir / "out" / *c.target)) << c.name;
    } else {
      EXPECT_EQ(count_xmp_segments(slurp(dir / c.name)), 1u) << c.name;
    }
  }
  // Eight photos minus the two JPEGs leaves six files, so no .xmp file was written for a JPEG.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 6);
}

TEST(XmpExport, PhaseOneFailuresWriteNothing) {
  ScratchDir dir;
  fs::create_directories(dir / "out");
  spit(dir / "a.NEF", "n");
  spit(dir / "a.NRW", "n");
  spit(dir / "b.NEF", "n");
  std::string jpeg = plain_jpeg();
  spit(dir / "p.jpg", jpeg);
  // A JPEG first, then two photos that both map to a.xmp.
  std::vector<XmpExportItem> items = {{dir / "p.jpg", record(5, "red")},
                                      {dir / "b.NEF", record(1, std::nullopt)},
                                      {dir / "a.NEF", record(1, std::nullopt)},
                                      {dir / "a.NRW", record(1, std::nullopt)}};
  // The clash is in the last two items, while the JPEG and b.NEF before them are fine. If checking
  // and writing were done item by item, both would have been changed by then.
  auto r = export_xmp_task(items, dir / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "同名の出力ファイルがあります。別の出力先を選択してください: " + (dir / "out" / "a.xmp").string());
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  EXPECT_EQ(slurp(dir / "p.jpg"), jpeg);

  // An existing file is never overwritten.
  spit(dir / "out" / "b.xmp", "mine");
  // Here the name clashes with a file on disk rather than with another item of the list.
  auto again = export_xmp_task({{dir / "b.NEF", record(1, std::nullopt)}}, dir / "out");
  ASSERT_FALSE(again);
  EXPECT_EQ(slurp(dir / "out" / "b.xmp"), "mine");

  // A folder in place of a photo is reported like a missing image, and a missing output folder is
  // an error rather than being created.
  struct Case {
    std::vector<XmpExportItem> items;
    fs::path out;
    std::string error;
  } cases[] = {
      {{{dir / "missing.NEF", std::nullopt}}, dir / "out", "画像が存在しません: " + (dir / "missing.NEF").string()},
      {{{dir / "out", std::nullopt}}, dir / "out", "画像が存在しません: " + (dir / "out").string()},
      {{{dir / "b.NEF", std::nullopt}}, dir / "nowhere", "出力先フォルダが存在しません"},
  };
  for (const auto& c : cases) {
    auto e = export_xmp_task(c.items, c.out);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), c.error);
  }
}

TEST(XmpExport, StoredRecordOrDefault) {
  ScratchDir dir;
  spit(dir / "a.NEF", "n");
  // No record is passed and none is stored for the photo, so the defaults are exported: rating 0,
  // an empty label and zero settings.
  auto n = export_xmp_task({{dir / "a.NEF", std::nullopt}}, dir.path);
  ASSERT_TRUE(n) << n.error();
  std::string text = slurp(dir / "a.xmp");
  EXPECT_NE(text.find("<xmp:Rating>0</xmp:Rating><xmp:Label></xmp:Label>"), std::string::npos);
  EXPECT_NE(text.find("<crs:Contrast2012>0</crs:Contrast2012>"), std::string::npos);
}

TEST(XmpExport, JpegKeepsItsOtherXmpInOneSegment) {
  ScratchDir dir;
  std::string original = plain_jpeg();
  // Has the xpacket wrapper, a rating to be replaced, and a subject list and a HasExtendedXMP
  // attribute that must both survive.
  std::string first =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
      "xmpNote:HasExtendedXMP=\"0123456789ABCDEF0123456789ABCDEF\">"
      "<xmp:Rating>1</xmp:Rating>"
      "<dc:subject><rdf:Bag><rdf:li>harbour</rdf:li><rdf:li>boats &amp; nets</rdf:li></rdf:Bag></dc:subject>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
  // Comes without the wrapper and holds its property as an attribute instead of an element, so
  // merging has to handle both forms.
  std::string second =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" "
      "photoshop:Headline=\"Evening tide\"/></rdf:RDF></x:xmpmeta>";
  std::string photo = with_xmp_segments(original, {first, second});
  ASSERT_EQ(count_xmp_segments(photo), 2u);
  spit(dir / "p.jpg", photo);

  // The folder unused doesn't exist. That is no error here, because a list of JPEGs needs no
  // output folder.
  auto n = export_xmp_task({{dir / "p.jpg", record(3, "green")}}, dir / "unused");
  ASSERT_TRUE(n) << n.error();
  std::string after = slurp(dir / "p.jpg");
  EXPECT_EQ(count_xmp_segments(after), 1u);
  EXPECT_EQ(image_data(after), image_data(photo));
  auto segs = split_jpeg_segments(after);
  ASSERT_TRUE(segs);
  // JFIF and Exif stay first, the XMP right after them.
  EXPECT_TRUE(std::string_view((*segs)[0].payload).starts_with(std::string_view("JFIF\0", 5))) << marker_list(after);
  // The length is given because the literals contain zero bytes, where a plain string_view would
  // end.
  EXPECT_TRUE(std::string_view((*segs)[1].payload).starts_with(std::string_view("Exif\0\0", 6))) << marker_list(after);
  EXPECT_TRUE(std::string_view((*segs)[2].payload).starts_with(xmp_signature())) << marker_list(after);

  auto tool = exiftool_xmp(dir / "p.jpg");
  // The new rating replaces the 1 from the first packet, while the properties checked below come
  // from both old packets.
  EXPECT_EQ(tool["Rating"], 3);
  EXPECT_EQ(tool["Label"], "Green");
  EXPECT_EQ(tool["Subject"], nlohmann::json::array({"harbour", "boats & nets"}));
  EXPECT_EQ(tool["Headline"], "Evening tide");
  EXPECT_EQ(tool["HasExtendedXMP"], "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(tool["CreatorTool"], "Tarvilo");
  std::string exiv2 = exiv2_values(dir / "p.jpg");
  EXPECT_NE(exiv2.find("Xmp.xmp.Rating 3"), std::string::npos) << exiv2;
  EXPECT_NE(exiv2.find("Xmp.xmp.Label Green"), std::string::npos) << exiv2;
  EXPECT_NE(exiv2.find("harbour"), std::string::npos) << exiv2;
}

TEST(XmpExport, NewSegmentFollowsJfifAndExif) {
  ScratchDir dir;
  // The number of leading segments is also the index where the XMP must stand: 2 with Exif, 1
  // without.
  struct Case {
    bool exif;
    std::vector<std::string> leading;
  } cases[] = {{true, {"JFIF", "Exif"}}, {false, {"JFIF"}}};
  for (const auto& c : cases) {
    std::string photo = plain_jpeg(c.exif);
    spit(dir / "p.jpeg", photo);
    ASSERT_TRUE(export_xmp_task({{dir / "p.jpeg", record(4, "purple")}}, dir.path));
    std::string after = slurp(dir / "p.jpeg");
    auto out = split_jpeg_segments(after);
    ASSERT_TRUE(out);
    for (size_t i = 0; i < c.leading.size(); ++i)
      EXPECT_TRUE(std::string_view((*out)[i].payload).starts_with(c.leading[i])) << marker_list(after);
    EXPECT_TRUE(std::string_view((*out)[c.leading.size()].payload).starts_with(xmp_signature())) << marker_list(after);
    auto tool = exiftool_xmp(dir / "p.jpeg");
    EXPECT_EQ(tool["Rating"], 4);
    EXPECT_EQ(tool["Label"], "Purple");
    std::string raw = testing::command_output("exiv2 -pX " + testing::quoted(dir / "p.jpeg") + " 2>&1");
    // This photo had no XMP before, so the raw packet is searched for the very text that the
    // export writes, with both elements side by side.
    EXPECT_NE(raw.find("<xmp:Rating>4</xmp:Rating><xmp:Label>Purple</xmp:Label>"), std::string::npos) << raw;
    EXPECT_EQ(image_data(after), image_data(photo));
  }
}

TEST(XmpExport, SidecarFilesReadByExiftoolAndExiv2) {
  ScratchDir dir;
  spit(dir / "DSC_0001.NEF", "n");
  Sidecar s = record(5, "yellow");
  s.develop.exposure = -1;
  // Contains the five characters reserved in XML, and the double quote needs escaping in JSON as
  // well.
  s.selection_status = "a<b>&\"'";
  ASSERT_TRUE(export_xmp_task({{dir / "DSC_0001.NEF", s}}, dir.path));
  auto tool = exiftool_xmp(dir / "DSC_0001.xmp");
  EXPECT_EQ(tool["Rating"], 5);
  EXPECT_EQ(tool["Label"], "Yellow");
  EXPECT_EQ(tool["Exposure2012"], -1);
  std::string exiv2 = exiv2_values(dir / "DSC_0001.xmp");
  EXPECT_NE(exiv2.find("Xmp.xmp.Rating 5"), std::string::npos) << exiv2;
  EXPECT_NE(exiv2.find("Xmp.xmp.Label Yellow"), std::string::npos) << exiv2;
  // exiv2 undoes the XML escapes alone, so the JSON backslash before the double quote is still
  // there.
  EXPECT_NE(exiv2.find("a<b>&\\\"'"), std::string::npos) << exiv2;
}

// The record's pick mark is free text, so it pads the XMP text to a size.
Sidecar record_of_text_size(size_t size) {
  Sidecar s = record(1, std::nullopt);
  // Measures the text without a pick mark and fills up the rest. Each p adds one byte, as it needs
  // no escape. The size must not be below this base, because the subtraction is unsigned.
  size_t base = xmp_export_text(s).size();
  s.selection_status = std::string(size - base, 'p');
  EXPECT_EQ(xmp_export_text(s).size(), size);
  return s;
}

TEST(XmpExport, SegmentSizeBoundary) {
  ScratchDir dir;
  std::string jpeg = plain_jpeg();
  spit(dir / "fits.jpg", jpeg);
  // A JPEG segment's length field holds at most 65535 and counts its own 2 bytes. The XMP
  // signature takes 29 more, which leaves 65535 - 2 - 29 = 65504 bytes of text.
  ASSERT_TRUE(export_xmp_task({{dir / "fits.jpg", record_of_text_size(65504)}}, dir.path));
  EXPECT_EQ(exiftool_xmp(dir / "fits.jpg")["Rating"], 1);

  spit(dir / "a.tif", "t");
  spit(dir / "big.jpg", jpeg);
  // One byte more than fits. The size isn't caught by the checks up front, so a.tif is written
  // before big.jpg fails.
  auto r = export_xmp_task({{dir / "a.tif", record(1, std::nullopt)}, {dir / "big.jpg", record_of_text_size(65505)}},
                           dir.path);
  ASSERT_FALSE(r);
  // The message starts with the number of items already written, because their output stays in
  // place.
  EXPECT_EQ(r.error(), "1 件出力済み。" + (dir / "big.jpg").string() + ": XMPがJPEGのAPP1セグメント上限を超えています");
  EXPECT_TRUE(fs::exists(dir / "a.tif.xmp"));
  EXPECT_EQ(slurp(dir / "big.jpg"), jpeg);
}

TEST(XmpExport, SecondExportOfAJpegKeepsOneSegment) {
  ScratchDir dir;
  spit(dir / "p.jpg", plain_jpeg(false));
  ASSERT_TRUE(export_xmp_task({{dir / "p.jpg", record(2, "red")}}, dir.path));
  ASSERT_TRUE(export_xmp_task({{dir / "p.jpg", record(4, std::nullopt)}}, dir.path));
  std::string after = slurp(dir / "p.jpg");
  EXPECT_EQ(count_xmp_segments(after), 1u);
  auto tool = exiftool_xmp(dir / "p.jpg");
  EXPECT_EQ(tool["Rating"], 4);
  // The second record has no label, so the Red of the first export must be gone. A missing tag and
  // an empty one are both accepted.
  EXPECT_FALSE(tool.contains("Label") && tool["Label"] != "");
}

TEST(XmpExport, UnreadableJpegXmpFailsAndKeepsThePhoto) {
  ScratchDir dir;
  // The packet has the right signature but is broken XML, so it can't be merged. Failing is the
  // way to keep it from being overwritten.
  std::string photo = with_xmp_segments(plain_jpeg(), {"<x:xmpmeta><unclosed>"});
  spit(dir / "p.jpg", photo);
  auto r = export_xmp_task({{dir / "p.jpg", record(2, "red")}}, dir.path);
  ASSERT_FALSE(r);
  // A count of 0 shows that the failure came while writing and not in the checks before it.
  EXPECT_TRUE(r.error().starts_with("0 件出力済み。")) << r.error();
  EXPECT_EQ(slurp(dir / "p.jpg"), photo);
}

}  // namespace
}  // namespace tarvilo
