/*
 * Runs write_nksc and export_nksc_task on stub photos in scratch folders and checks the documents,
 * backups, warnings and errors that come out. The stubs hold no image data, so the image size and
 * auto white balance come from injected NkscQueries, which some tests replace to fail on demand or
 * to change a file in the middle of a write. Results are looked up beside the photo, edit files
 * under NKSC_PARAM and backups under tarvilo/nksc-backups. The template and rating packet are
 * pinned byte for byte first, because later tests build their inputs and expected documents from
 * the same functions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/base64.h"
#include "nikon/nksc_edits.h"
#include "nikon/nksc_export.h"
#include "records/sidecar_store.h"
#include "xmp/xml_scanner.h"
#include "tests/interchange/interchange_test_util.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;
using testing::spit;

// Stands in for reading a real image: the answers don't depend on the path, so a stub photo of a
// few bytes is enough. With no arguments the size is 6000 by 4000.
NkscQueries fixed_queries(uint32_t w = 6000, uint32_t h = 4000) {
  NkscQueries q;
  // Captures by value, because the query is called after this function has returned and its
  // parameters are gone.
  q.full_size = [=](const fs::path&) -> Result<std::pair<uint32_t, uint32_t>> { return std::make_pair(w, h); };
  q.auto_white_balance = [](const fs::path&) -> Result<std::pair<uint32_t, double>> {
    return std::make_pair(uint32_t{5000}, 1.5);
  };
  return q;
}

// Label number 1 with the name Red, and a rating of 3. GoldenRatingPacket shows the packet this
// gives, and many tests use it as the value that differs from an empty NkscRatingLabel.
NkscRatingLabel red3() { return NkscRatingLabel{std::make_pair(1u, std::string("Red")), 3}; }

// Keeps the photo's own extension in the name: DSC_0001.NEF maps to NKSC_PARAM/DSC_0001.NEF.nksc,
// so photos that differ only in extension get separate files.
fs::path nksc_of(const fs::path& photo) { return photo.parent_path() / "NKSC_PARAM" / (photo.filename().string() + ".nksc"); }

// The rdf:value content of a document, decoded.
std::string packet_in(const std::string& doc) {
  // The opening tag is 11 characters long, so a lands on the first character of the value. The
  // document must hold an rdf:value element, since the search results are used unchecked.
  size_t a = doc.find("<rdf:value>") + 11;
  size_t b = doc.find("</rdf:value>");
  auto p = decode_rating_label_packet(doc.substr(a, b - a));
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value. On
  // a failed decode the caller gets an empty string and carries on.
  EXPECT_TRUE(p) << p.error();
  return p ? *p : "";
}

// Counts every directory entry, so a temporary left in the backup folder would raise the number
// too.
size_t backups_in(const fs::path& folder) {
  fs::path dir = folder / "tarvilo" / "nksc-backups";
  // A directory_iterator on a missing folder throws, and the folder is missing until a first
  // backup is made.
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Pins the document down to indentation and line ends. The spelling core-sidear-tags is part of
// the compared bytes, and the escapes before the id are the UTF-8 byte order mark. ENC marks where
// the encoded packet goes.
TEST(NkscTemplate, GoldenBytes) {
  std::string want =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 5.5.0\">\n"
      "   <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "      <rdf:Description rdf:about=\"core-sidear-tags/1.0\"\n"
      "            xmlns:sdc=\"http://ns.nikon.com/sdc/1.0/\"\n"
      "            xmlns:ast=\"http://ns.nikon.com/asteroid/1.0/\"\n"
      "            xmlns:astype=\"http://ns.nikon.com/asteroid/types/1.0/\">\n"
      "         <sdc:about>nikon sidecar/1.0</sdc:about>\n"
      "         <sdc:version>1.1.0</sdc:version>\n"
      "         <ast:about>core-asteroid-tags</ast:about>\n"
      "         <ast:version>11.0.0.3000</ast:version>\n"
      "         <ast:XMLPackets rdf:parseType=\"Resource\">\n"
      "            <rdf:value>ENC</rdf:value>\n"
      "            <astype:Type>Binary</astype:Type>\n"
      "         </ast:XMLPackets>\n"
      "      </rdf:Description>\n"
      "   </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>\n";
  EXPECT_EQ(nksc_template("ENC"), want);
  // The inner packet is one line without a final newline, and its rdf:Description closes itself.
  // Setting properties therefore has to open that element, as the next test shows.
  EXPECT_EQ(empty_rating_label_packet(),
            "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
            "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\"/>"
            "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>");
}

TEST(NkscPacket, GoldenRatingPacket) {
  // Starts from the empty packet, so the expected text shows what is added: three namespace
  // declarations on rdf:Description, then the properties in a fixed order. A rating of 3 appears
  // twice, as 3 in xmp:Rating and as 50 in MicrosoftPhoto:Rating.
  auto p = set_rating_label_properties(empty_rating_label_packet(), red3());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p,
            "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
            "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
            "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
            "xmlns:MicrosoftPhoto=\"http://ns.microsoft.com/photo/1.0/\"><photoshop:Urgency>1</photoshop:Urgency>"
            "<xmp:Label>Red</xmp:Label><xmp:Rating>3</xmp:Rating><MicrosoftPhoto:Rating>50</MicrosoftPhoto:Rating>"
            "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>");
  // Encoded independently (Python's base64, 76-character lines).
  EXPECT_EQ(encode_rating_label_packet(*p),
      "PD94cGFja2V0IGJlZ2luPSLvu78iIGlkPSJXNU0wTXBDZWhpSHpyZVN6TlRjemtjOWQiPz48eDp4&#xA;bXBtZXRhIHhtbG5zOng"
      "9ImFkb2JlOm5zOm1ldGEvIj48cmRmOlJERiB4bWxuczpyZGY9Imh0dHA6&#xA;Ly93d3cudzMub3JnLzE5OTkvMDIvMjItcmRmLX"
      "N5bnRheC1ucyMiPjxyZGY6RGVzY3JpcHRpb24g&#xA;cmRmOmFib3V0PSIiIHhtbG5zOnBob3Rvc2hvcD0iaHR0cDovL25zLmFkb"
      "2JlLmNvbS9waG90b3No&#xA;b3AvMS4wLyIgeG1sbnM6eG1wPSJodHRwOi8vbnMuYWRvYmUuY29tL3hhcC8xLjAvIiB4bWxuczpN"
      "&#xA;aWNyb3NvZnRQaG90bz0iaHR0cDovL25zLm1pY3Jvc29mdC5jb20vcGhvdG8vMS4wLyI+PHBob3Rv&#xA;c2hvcDpVcmdlbm"
      "N5PjE8L3Bob3Rvc2hvcDpVcmdlbmN5Pjx4bXA6TGFiZWw+UmVkPC94bXA6TGFi&#xA;ZWw+PHhtcDpSYXRpbmc+MzwveG1wOlJhd"
      "GluZz48TWljcm9zb2Z0UGhvdG86UmF0aW5nPjUwPC9N&#xA;aWNyb3NvZnRQaG90bzpSYXRpbmc+PC9yZGY6RGVzY3JpcHRpb24+"
      "PC9yZGY6UkRGPjwveDp4bXBt&#xA;ZXRhPjw/eHBhY2tldCBlbmQ9InciPz4=");
}

TEST(NkscPacket, DecodingTable) {
  std::string text = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  // The text is 37 bytes, so its base64 form is 52 characters and ends in two equals signs.
  // Cutting one off gives 51 and adding one gives 53, neither a multiple of four, which is why
  // those rows must fail.
  std::string b = encode_base64(text);
  // Accepted rows differ in white space alone, whether raw, as character references or as the
  // ideographic space. For QR==, the R has the bits 010001 and just the first two belong to the
  // byte, so the 1 at the end is left over and the row is refused. An unknown entity fails before
  // any base64 is looked at, and bytes that decode well but aren't UTF-8 fail after it.
  struct Case {
    std::string raw;
    bool ok;
  } cases[] = {
      {encode_rating_label_packet(text), true},
      {"\n  " + b.substr(0, 10) + "\r\n\t" + b.substr(10) + "  \n", true},
      {b.substr(0, 8) + "&#xA;&#x20;" + b.substr(8), true},
      {b.substr(0, 8) + "\xE3\x80\x80" + b.substr(8), true},  // ideographic space
      {b.substr(0, b.size() - 1), false},                      // cut
      {b + "=", false},
      {"QQ=", false},
      {"QR==", false},  // non-zero trailing bits
      {"Q===", false},
      {"A=AA", false},
      {"&bogus;" + b, false},
      {encode_base64("\xFF\xFE"), false},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto r = decode_rating_label_packet(c.raw);
    EXPECT_EQ(r.has_value(), c.ok) << c.raw;
    // The second test keeps a row that wrongly fails from being dereferenced; the mismatch is
    // already reported above.
    if (c.ok && r) {
      EXPECT_EQ(*r, text);
    }
  }
  // Pins the fixed start of the message; what follows the colon is left open.
  EXPECT_TRUE(decode_rating_label_packet("QR==").error().starts_with("NKSCの評価・ラベル情報を読み込めません: "));
}

TEST(WriteNksc, NewFileFromTheTemplateThenNothingTheSecondTime) {
  ScratchDir dir;
  fs::path photo = dir / "DSC_0001.NEF";
  spit(photo, "nef");
  Sidecar rec;
  rec.rating = 3;
  rec.label = "red";
  // The rating and label in the packet come from the second argument. The record adds no
  // development or geometry here, which is why no NineEdits element is expected below.
  auto w = write_nksc(photo, red3(), rec, fixed_queries());
  ASSERT_TRUE(w) << w.error();
  // On success the result is a list of warnings, so an empty one means that the whole record could
  // be converted.
  EXPECT_TRUE(w->empty());
  std::string doc = slurp(nksc_of(photo));
  auto packet = set_rating_label_properties(empty_rating_label_packet(), red3());
  // A new file is exactly the template around the encoded packet, with nothing else added.
  EXPECT_EQ(doc, nksc_template(encode_rating_label_packet(*packet)));
  EXPECT_EQ(doc.find("NineEdits"), std::string::npos);

  struct stat before {};
  ::stat(nksc_of(photo).c_str(), &before);
  auto again = write_nksc(photo, red3(), rec, fixed_queries());
  ASSERT_TRUE(again) << again.error();
  struct stat after {};
  ::stat(nksc_of(photo).c_str(), &after);
  // Equal content alone couldn't tell a skipped write from a rewrite. A file replaced through a
  // temporary and a rename would normally have another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(backups_in(dir.path), 0u);
  // An export that changes nothing must not even create the data folder.
  EXPECT_FALSE(fs::exists(dir / "tarvilo"));
}

TEST(WriteNksc, LabelNamesFromOutsideAreEscaped) {
  ScratchDir dir;
  fs::path photo = dir / "E.NEF";
  spit(photo, "nef");
  // Holds the five characters that XML reserves, and the packet must carry each as an entity.
  NkscRatingLabel rl{std::make_pair(1u, std::string("R&<\"'>")), 1};
  ASSERT_TRUE(write_nksc(photo, rl, Sidecar{}, fixed_queries()));
  // packet_in undoes the base64 layer and leaves the packet's own XML escapes alone, so they can
  // be searched for as written.
  std::string p = packet_in(slurp(nksc_of(photo)));
  EXPECT_NE(p.find("<xmp:Label>R&amp;&lt;&quot;&apos;&gt;</xmp:Label>"), std::string::npos) << p;
}

TEST(WriteNksc, AFullRecordIsWrittenOnceToo) {
  ScratchDir dir;
  fs::path photo = dir / "F.NEF";
  spit(photo, "nef");
  // Sets Nikon development values, rotation, orientation and crop together, so that the edit
  // history is built from all of them.
  Sidecar rec;
  rec.rating = 5;
  rec.develop.nikon = NikonDevelop{0.7f, 4096, 32, 3, 4};
  rec.transform.rotation = -3.5f;
  rec.transform.orientation_rotation = 270;
  rec.transform.crop = CropRect{0.1f, 0.2f, 0.5f, 0.5f};
  rec.transform.fill_rotation = false;
  auto first = write_nksc(photo, red3(), rec, fixed_queries());
  ASSERT_TRUE(first) << first.error();
  std::string doc = slurp(nksc_of(photo));
  EXPECT_NE(doc.find("nik::Crop"), std::string::npos);
  EXPECT_NE(doc.find("nikon::PictureControl"), std::string::npos);
  auto second = write_nksc(photo, red3(), rec, fixed_queries());
  ASSERT_TRUE(second) << second.error();
  // The same record must give the same bytes, so nothing in the history may depend on the time or
  // on chance. Otherwise each export would replace the file and add a backup.
  EXPECT_EQ(slurp(nksc_of(photo)), doc);
  EXPECT_EQ(backups_in(dir.path), 0u);
  // The history inside reads back as XML whose root is userData.
  size_t a = doc.find("<nine:NineEdits>") + 16;
  // The history is stored as escaped XML text inside the element, so it needs one unescape before
  // it can be parsed. The 16 above is the length of the opening tag, which must stand without
  // attributes for the search to find it.
  auto history = parse_edit_xml(*xml::unescape_xml(doc.substr(a, doc.find("</nine:NineEdits>") - a)));
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ((*history)[0].name, "userData");
}

TEST(WriteNksc, ExiftoolReadsTheFileAndItsRatingPacket) {
  // Reads the result with exiftool and exiv2 instead of the project's own parser, so both programs
  // must be installed for this test.
  ScratchDir dir;
  fs::path photo = dir / "X.NEF";
  spit(photo, "nef");
  Sidecar rec;
  rec.develop.nikon = NikonDevelop{0.7f, 512, 2, 3, 4};
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{std::make_pair(1u, std::string("Red")), 4}, rec, fixed_queries()));
  // exiftool picks its reader by extension.
  fs::copy_file(nksc_of(photo), dir / "copy.xmp");
  std::string out = testing::command_output("exiftool -j -XMP:all " + testing::quoted(dir / "copy.xmp"));
  // Rating and Label sit in the base64 packet, not in the outer document, so finding them shows
  // that exiftool decoded the packet as well.
  EXPECT_NE(out.find("\"Rating\": 4"), std::string::npos) << out;
  EXPECT_NE(out.find("\"Label\": \"Red\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"XMLPacketsType\": \"Binary\""), std::string::npos) << out;
  // Error output is merged in, so that a failure message shows why exiv2 could not read the file.
  std::string exiv2 = testing::command_output("exiv2 -PXkv " + testing::quoted(dir / "copy.xmp") + " 2>&1");
  EXPECT_NE(exiv2.find("Xmp.nine.NineEdits"), std::string::npos) << exiv2;
}

TEST(WriteNksc, DefaultRecordHoldsOnlyTheMicrosoftRating) {
  ScratchDir dir;
  fs::path photo = dir / "a.nrw";
  spit(photo, "nrw");
  // An empty NkscRatingLabel and a default record: the packet still gets a Microsoft rating of 0,
  // while xmp:Rating and the label properties are left out rather than written as zero.
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{}, Sidecar{}, fixed_queries()));
  std::string p = packet_in(slurp(nksc_of(photo)));
  EXPECT_NE(p.find("<MicrosoftPhoto:Rating>0</MicrosoftPhoto:Rating>"), std::string::npos) << p;
  // The prefix matters in this search: plain Rating would also match the MicrosoftPhoto property.
  EXPECT_EQ(p.find("xmp:Rating"), std::string::npos) << p;
  EXPECT_EQ(p.find("Urgency"), std::string::npos) << p;
}

TEST(WriteNksc, ChangesBackUpTheOldFileOncePerContent) {
  ScratchDir dir;
  fs::path photo = dir / "DSC_0002.NEF";
  spit(photo, "nef");
  Sidecar rec;
  // Creates the file. There is no older content yet, so the first backup comes from the next
  // write.
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{std::nullopt, 1}, rec, fixed_queries()));
  std::string first = slurp(nksc_of(photo));
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{std::nullopt, 2}, rec, fixed_queries()));
  std::string second = slurp(nksc_of(photo));
  EXPECT_EQ(backups_in(dir.path), 1u);
  // The backup name is derived from the old content as well as the file name. That is how a
  // content that was saved before is recognised and not saved twice.
  fs::path backup = dir / "tarvilo" / "nksc-backups" / backup_file_name("DSC_0002.NEF.nksc", first);
  EXPECT_EQ(slurp(backup), first);
  // The parts after the file name have fixed lengths of 1, 16 and 4 characters. Here that makes 17
  // + 21 = 38.
  EXPECT_EQ(backup.filename().string().size(), std::string("DSC_0002.NEF.nksc").size() + 1 + 16 + 4);
  // Outside the packet every byte stays.
  size_t a = first.find("<rdf:value>"), b = first.find("</rdf:value>");
  EXPECT_EQ(second.substr(0, a), first.substr(0, a));
  // The end tag is searched for again in the second document, because a packet with another rating
  // may have another length.
  EXPECT_EQ(second.substr(second.find("</rdf:value>")), first.substr(b));
  // Back to the first content: its backup exists already, the second one is added.
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{std::nullopt, 1}, rec, fixed_queries()));
  EXPECT_EQ(slurp(nksc_of(photo)), first);
  EXPECT_EQ(backups_in(dir.path), 2u);
  // Replaces the first content, whose backup exists from the first change, so the count stays at
  // 2.
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{std::nullopt, 2}, rec, fixed_queries()));
  EXPECT_EQ(backups_in(dir.path), 2u);
}

TEST(WriteNksc, LegacyDataFolderIsMigratedBeforeTheBackup) {
  ScratchDir dir;
  fs::path photo = dir / "L.NEF";
  spit(photo, "nef");
  fs::create_directories(dir / "lenscradle");
  // Puts a file into the older data folder, lenscradle, to show that its contents move along to
  // tarvilo.
  spit(dir / "lenscradle" / "L.NEF.json", "{}");
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{std::nullopt, 1}, Sidecar{}, fixed_queries()));
  // This write finds an older NKSC with other content and so has to make a backup, which must end
  // up in the same tarvilo folder as the migrated file.
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{std::nullopt, 2}, Sidecar{}, fixed_queries()));
  EXPECT_TRUE(fs::exists(dir / "tarvilo" / "L.NEF.json"));
  EXPECT_EQ(backups_in(dir.path), 1u);
}

TEST(WriteNksc, AFileChangedBetweenReadAndWriteIsLeftAlone) {
  ScratchDir dir;
  fs::path photo = dir / "C.NEF";
  spit(photo, "nef");
  Sidecar crop;
  // A crop makes the export ask for the image size, and that gives the test a moment to act in the
  // middle of write_nksc.
  crop.transform.crop = CropRect{0, 0, 1, 1};
  const std::string theirs = "NX Studio saved this";
  // The size query runs between the read and the write: NX Studio saves then.
  for (bool existed : {false, true}) {
    if (existed) {
      ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{}, Sidecar{}, fixed_queries()));
    }
    // First round: no file at the time of reading, and one appears. Second round: a file was read,
    // and its content is then replaced. Both must count as a change.
    NkscQueries q = fixed_queries();
    q.full_size = [&](const fs::path&) -> Result<std::pair<uint32_t, uint32_t>> {
      fs::create_directories(nksc_of(photo).parent_path());
      spit(nksc_of(photo), theirs);
      // Answers with a valid size, so the failure can't come from the query itself.
      return std::make_pair(6000u, 4000u);
    };
    auto r = write_nksc(photo, red3(), crop, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "読み取り後にNKSCが変更されました。NX Studioでの保存を確認してから再実行してください");
    EXPECT_EQ(slurp(nksc_of(photo)), theirs);
    // A refused write must also take its own temporary away, or it would lie beside the other
    // program's file.
    EXPECT_FALSE(fs::exists(temp_path_for(nksc_of(photo).parent_path(), "C.NEF.nksc")));
    // The text left there isn't XML, so the next round's setup write would fail on it.
    fs::remove(nksc_of(photo));
  }
}

// A temporary left under the fixed name by a killed export (its writer's
// lock is free) no longer blocks the photo: the next export reclaims it and
// succeeds. One whose writer still holds it is never touched.
TEST(WriteNksc, ATemporaryLeftByAKilledExportIsReclaimed) {
  ScratchDir dir;
  fs::path photo = dir / "T.NEF";
  spit(photo, "nef");
  fs::create_directories(dir / "NKSC_PARAM");
  fs::path tmp = temp_path_for(dir / "NKSC_PARAM", "T.NEF.nksc");
  // The temporary has a fixed name in the target's own folder, which is what lets a later export
  // find one left behind. T.NEF.nksc becomes .T.NEF.nksc.tarvilo-tmp.
  EXPECT_EQ(tmp.filename(), ".T.NEF.nksc.tarvilo-tmp");
  // Written and closed without a lock, just as a process that was killed leaves it, since the
  // system drops its locks.
  spit(tmp, "left by a crash");
  auto r = write_nksc(photo, red3(), Sidecar{}, fixed_queries());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(packet_in(slurp(nksc_of(photo))).find("Red") != std::string::npos, true);

  // The same for the backup's temporary in the data folder.
  fs::path backups = dir / "tarvilo" / "nksc-backups";
  // The backup's name depends on the content about to be replaced, so it has to be read before the
  // next write. From it the test can work out the temporary's name in advance.
  std::string old_doc = slurp(nksc_of(photo));
  fs::path backup_tmp = temp_path_for(backups, backup_file_name("T.NEF.nksc", old_doc));
  spit(backup_tmp, "half a backup");
  // An empty label differs from red3, so the file changes and a backup is due.
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{}, Sidecar{}, fixed_queries()));
  EXPECT_FALSE(fs::exists(backup_tmp));
  EXPECT_EQ(slurp(backups / backup_file_name("T.NEF.nksc", old_doc)), old_doc);

  // A write under way elsewhere keeps its temporary; this export fails.
  spit(tmp, "being written");
  // flock belongs to the open file description, not to the process. A second open inside
  // write_nksc therefore meets this lock as if another program held it.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the test fail at once instead of hanging if the lock is taken.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The file holds the empty label by now, so red3 needs a real write and reaches the temporary.
  auto busy = write_nksc(photo, red3(), Sidecar{}, fixed_queries());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().starts_with("File exists")) << busy.error();
  EXPECT_EQ(slurp(tmp), "being written");
  ::close(fd);
}

TEST(WriteNksc, ErrorsOfThePhotoAndTheFile) {
  ScratchDir dir;
  spit(dir / "P.NEF", "nef");
  fs::create_directories(dir / "NKSC_PARAM");
  // Puts body in place as the existing edit file, exports over it and returns the error text, or
  // ok on success. No expected message starts with ok, so an unexpected success fails the row.
  auto with_file = [&](const std::string& body) {
    spit(dir / "NKSC_PARAM" / "P.NEF.nksc", body);
    auto r = write_nksc(dir / "P.NEF", red3(), Sidecar{}, fixed_queries());
    return r ? std::string("ok") : r.error();
  };
  auto good_value = encode_rating_label_packet(empty_rating_label_packet());
  std::string doc = nksc_template(good_value);
  // Changes the first occurrence in a fresh copy of the valid document. The searched text must
  // occur in it, because the position isn't checked.
  auto replace = [&](std::string from, std::string to) {
    std::string d = doc;
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  // Each row breaks the document in one way and so shows which check answers. !!!! is fine as XML
  // text and fails in the packet decoder, whereas &nbsp; isn't defined in plain XML and already
  // fails the parser. A second XMLPackets counts even when nested in the first. The XMLPackets row
  // builds its text twice, because the end tag, 17 characters long, must be located in the text
  // that is already changed.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"\xFF\xFE", "NKSCがUTF-8ではありません"},
      {"", "NKSCのXMLを解析できません: ルート要素がありません"},
      {doc.substr(0, doc.find("   </rdf:RDF>")), "NKSCのXMLを解析できません: 終了タグがありません"},
      {doc.substr(0, doc.size() / 2), "NKSCのXMLを解析できません: "},
      {doc + "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>", "NKSCのXMLを解析できません: ルート要素が複数あります"},
      {doc + "stray", "NKSCのXMLを解析できません: ルート要素の外に文字列があります"},
      {replace("<ast:XMLPackets rdf:parseType=\"Resource\">", "<ast:Other>").replace(
           replace("<ast:XMLPackets rdf:parseType=\"Resource\">", "<ast:Other>").find("</ast:XMLPackets>"), 17,
           "</ast:Other>"),
       "NKSCに評価・ラベルの格納先（XMLPackets）がありません"},
      {replace("<astype:Type>", "<ast:XMLPackets/><astype:Type>"), "NKSCに評価・ラベルの格納先が複数あります"},
      {replace("</rdf:value>", "</rdf:value><rdf:value>" + good_value + "</rdf:value>"),
       "NKSCに評価・ラベルの格納先が複数あります"},
      {replace(good_value, "!!!!"), "NKSCの評価・ラベル情報を読み込めません: "},
      {replace(good_value, "&nbsp;"), "NKSCのXMLを解析できません: "},
      {replace("</rdf:Description>", "<nine:NineEdits xmlns:nine=\"http://ns.nikon.com/nine/1.0/\"/></rdf:Description>"),
       "NKSCのNineEditsが空です"},
      {replace("</rdf:Description>",
               "<nine:NineEdits xmlns:nine=\"http://ns.nikon.com/nine/1.0/\">&lt;userData/&gt;</nine:NineEdits>"
               "<nine:NineEdits xmlns:nine=\"http://ns.nikon.com/nine/1.0/\">&lt;userData/&gt;</nine:NineEdits>"
               "</rdf:Description>"),
       "NKSCにNineEditsが複数あります"},
      {replace("</rdf:Description>",
               "<nine:NineEdits xmlns:nine=\"http://ns.nikon.com/nine/1.0/\">&lt;other/&gt;</nine:NineEdits>"
               "</rdf:Description>"),
       "NX Studioの現像XMLに userData がありません"},
  };
  for (const auto& c : cases) {
    std::string got = with_file(c.body);
    // Compares the start alone, since some of the messages go on with details after the colon.
    EXPECT_TRUE(got.starts_with(c.error)) << got << "\nwanted: " << c.error;
  }
  EXPECT_EQ(write_nksc(dir / "missing.NEF", red3(), Sidecar{}, fixed_queries()).error(), "画像が存在しません");
}

TEST(WriteNksc, HistoryIsRewrittenOnlyWhenItHasToBe) {
  ScratchDir dir;
  fs::path photo = dir / "H.NEF";
  spit(photo, "nef");
  std::string base = nksc_template(encode_rating_label_packet(empty_rating_label_packet()));
  // Inserts an escaped history as a NineEdits element in front of the closing rdf:Description. The
  // search text includes that line's indentation, so the new element gets a line of its own.
  auto with_history = [&](const std::string& history) {
    std::string d = base;
    std::string edits = "<nine:NineEdits xmlns:nine=\"http://ns.nikon.com/nine/1.0/\">" + escape_xml_text(history) +
                        "</nine:NineEdits>";
    d.insert(d.find("      </rdf:Description>"), "         " + edits + "\n");
    return d;
  };
  fs::create_directories(dir / "NKSC_PARAM");
  fs::path file = nksc_of(photo);

  // Only other filters: the history stays as it was.
  std::string other = "<userData><filter id=\"nikon::Other\"><active>true</active></filter></userData>";
  spit(file, with_history(other));
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{}, Sidecar{}, fixed_queries()));
  // Looks for the same escaped text, so even a rewrite with equal meaning but other formatting
  // would fail.
  EXPECT_NE(slurp(file).find(escape_xml_text(other)), std::string::npos);

  // A white-balance filter brings the history back to the camera's settings.
  std::string wb = "<userData><filter id=\"nikon::WhiteBalance\"><active>true</active></filter></userData>";
  spit(file, with_history(wb));
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{}, Sidecar{}, fixed_queries()));
  std::string after = slurp(file);
  // The record has no Nikon development values, so a white-balance filter in the old history no
  // longer matches it and must go.
  EXPECT_EQ(after.find("nikon::WhiteBalance"), std::string::npos);
  EXPECT_NE(after.find("nikon::ExposureSettings"), std::string::npos);
  EXPECT_NE(after.find("<nine:Trim>/////////////////////w==</nine:Trim>"), std::string::npos);

  // A new history gets about and version.
  fs::remove(file);
  Sidecar rot;
  // Exactly 10 degrees is still within the range and is converted; 10.5 below is not.
  rot.transform.rotation = 10;
  ASSERT_TRUE(write_nksc(photo, NkscRatingLabel{}, rot, fixed_queries()));
  std::string fresh = slurp(file);
  EXPECT_NE(fresh.find("<nine:about>nine-tags</nine:about>"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("<nine:version>2.0.0</nine:version>"), std::string::npos);
  EXPECT_NE(fresh.find("nine:Trim"), std::string::npos);
  EXPECT_NE(fresh.find("nik::Straighten"), std::string::npos);

  // Above 10 degrees: a warning, no Trim, no size query for the crop.
  fs::remove(file);
  rot.transform.rotation = 10.5f;
  // Normally a crop needs the image size. Here the tilt is out of range, and the crop is dropped
  // together with it.
  rot.transform.crop = CropRect{0.1f, 0.1f, 0.5f, 0.5f};
  NkscQueries q = fixed_queries();
  bool asked = false;
  // Both records the call and fails, so an unwanted query would show in the flag and in the
  // result.
  q.full_size = [&](const fs::path&) -> Result<std::pair<uint32_t, uint32_t>> {
    asked = true;
    return fail("no");
  };
  auto w = write_nksc(photo, NkscRatingLabel{}, rot, q);
  ASSERT_TRUE(w) << w.error();
  EXPECT_FALSE(asked);
  EXPECT_EQ(slurp(file).find("nine:Trim"), std::string::npos);
  // Crop, tilt and rotation are given up together and reported in a single warning, and the export
  // still succeeds.
  ASSERT_EQ(w->size(), 1u);
  EXPECT_EQ((*w)[0], "クロップ・傾き・回転：傾きがNX Studioの範囲（±10度）を超えているため変換しません");
}

TEST(WriteNksc, QueriesAreAskedOnlyWhenUsedAndTheirErrorsFail) {
  ScratchDir dir;
  fs::path photo = dir / "Q.NEF";
  spit(photo, "nef");
  NkscQueries failing;
  failing.full_size = [](const fs::path&) -> Result<std::pair<uint32_t, uint32_t>> { return fail("size failed"); };
  failing.auto_white_balance = [](const fs::path&) -> Result<std::pair<uint32_t, double>> { return fail("wb failed"); };
  Sidecar wb;
  wb.develop.nikon = NikonDevelop{};
  // With this value the export needs the auto white balance, so the failing query is reached and
  // its message comes back unchanged.
  wb.develop.nikon->white_balance = 4096;
  EXPECT_EQ(write_nksc(photo, red3(), wb, failing).error(), "wb failed");
  Sidecar crop;
  // Covers the whole frame and still counts as a crop, so the size is asked for.
  crop.transform.crop = CropRect{0, 0, 1, 1};
  EXPECT_EQ(write_nksc(photo, red3(), crop, failing).error(), "size failed");
  // Both failures happen before anything is written, so no edit file may exist yet.
  EXPECT_FALSE(fs::exists(nksc_of(photo)));
  // A default record uses neither query, so even queries that would fail don't stop it.
  EXPECT_TRUE(write_nksc(photo, red3(), Sidecar{}, failing));
}

// ---- Label names --------------------------------------------------------

enum class PlistForm { Xml, Binary };

// Takes over root and frees it, so a tree can be written once and not used afterwards.
void write_plist(const fs::path& p, plist_t root, PlistForm form) {
  char* data = nullptr;
  uint32_t len = 0;
  if (form == PlistForm::Xml)
    plist_to_xml(root, &data, &len);
  else
    plist_to_bin(root, &data, &len);
  fs::create_directories(p.parent_path());
  // Passes the length explicitly, because the binary form contains zero bytes that would end a C
  // string.
  spit(p, std::string(data, len));
  std::free(data);
  plist_free(root);
}

// Dictionaries and arrays take over the nodes put into them, so the caller has just the returned
// root to free.
plist_t languages(const char* first) {
  plist_t d = plist_new_dict();
  plist_t a = plist_new_array();
  plist_array_append_item(a, plist_new_string(first));
  plist_dict_set_item(d, "AppleLanguages", a);
  return d;
}

// Nests the settings as XMP, then LabelName. A null node leaves its key out. Name 4 is always
// Moss, so the fourth result tells whether custom names are in force at all, separately from name
// 1.
plist_t nx_labels(plist_t use_default, plist_t one) {
  plist_t names = plist_new_dict();
  if (use_default) plist_dict_set_item(names, "UseDefaultLabel", use_default);
  if (one) plist_dict_set_item(names, "1", one);
  plist_dict_set_item(names, "4", plist_new_string("Moss"));
  plist_t xmp = plist_new_dict();
  plist_dict_set_item(xmp, "LabelName", names);
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "XMP", xmp);
  return root;
}

TEST(LabelNames, PreferenceFilesAndLocale) {
  for (PlistForm form : {PlistForm::Xml, PlistForm::Binary}) {
    ScratchDir home;
    fs::path prefs = home / "Library" / "Preferences";
    // Nothing there: the locale decides.
    EXPECT_EQ(nksc_label_names(home.path, "ja_JP.UTF-8")[0], "レッド");
    EXPECT_EQ(nksc_label_names(home.path, "en_US.UTF-8")[0], "Red");
    // Without a home folder there are no preference files to read, and an empty locale falls back
    // to English.
    EXPECT_EQ(nksc_label_names(std::nullopt, "")[8], "Pink");

    write_plist(prefs / ".GlobalPreferences.plist", languages("ja-JP"), form);
    // The preference file wins over the locale, which says English here.
    EXPECT_EQ(nksc_label_names(home.path, "en_US")[0], "レッド");
    EXPECT_EQ(nksc_label_names(home.path, "en_US")[8], "ピンク");
    write_plist(prefs / ".GlobalPreferences.plist", languages("en-JP"), form);
    // It's the language part that decides: en-JP has Japan as its region and still gives English
    // names, even with a Japanese locale.
    EXPECT_EQ(nksc_label_names(home.path, "ja_JP")[0], "Red");
    write_plist(prefs / ".GlobalPreferences.plist", languages("j"), form);
    // A lone j isn't taken for Japanese. The file still has the last word, so the result is
    // English and not the locale's Japanese.
    EXPECT_EQ(nksc_label_names(home.path, "ja_JP")[0], "Red");

    fs::path nx = prefs / "com.nikon.NkFramework.Common.plist";
    // Custom names apply when UseDefaultLabel is a false boolean or the integer 0. A true or
    // non-zero value, a missing key or the string false keeps the default names. In the last row
    // name 1 is a number, so that entry alone falls back to Red while Moss stays. The nodes are
    // built anew for each plist form, because write_plist frees them.
    struct Case {
      plist_t use_default;
      plist_t one;
      std::string red, green;
    } cases[] = {
        {plist_new_bool(0), plist_new_string("Crimson"), "Crimson", "Moss"},
        {plist_new_uint(0), plist_new_string("Crimson"), "Crimson", "Moss"},
        {plist_new_bool(1), plist_new_string("Crimson"), "Red", "Green"},
        {plist_new_uint(2), plist_new_string("Crimson"), "Red", "Green"},
        {nullptr, plist_new_string("Crimson"), "Red", "Green"},
        {plist_new_string("false"), plist_new_string("Crimson"), "Red", "Green"},
        {plist_new_bool(0), plist_new_uint(5), "Red", "Moss"},
    };
    for (auto& c : cases) {
      write_plist(nx, nx_labels(c.use_default, c.one), form);
      auto names = nksc_label_names(home.path, "");
      EXPECT_EQ(names[0], c.red);
      // Names are stored by label number minus one, so index 3 belongs to key 4.
      EXPECT_EQ(names[3], c.green);
    }
    spit(nx, "not a property list");
    // A file that can't be parsed counts as no setting rather than as an error.
    EXPECT_EQ(nksc_label_names(home.path, "")[0], "Red");
  }
}

TEST(LabelNames, RecordLabelsToNumbers) {
  NkscLabelNames names = nksc_label_names(std::nullopt, "");
  // A number of 0 stands for no label. Pink ends up there although the names include Pink at index
  // 8, because it isn't accepted as a record label.
  struct Case {
    std::optional<std::string> label;
    uint32_t number;
  } cases[] = {{"red", 1}, {"yellow", 3}, {"green", 4}, {"blue", 6}, {"purple", 7}, {std::nullopt, 0}, {"pink", 0}};
  for (const auto& c : cases) {
    Sidecar s;
    s.label = c.label;
    s.rating = 4;
    auto rl = nksc_rating_label(s, names);
    EXPECT_EQ(rl.rating, 4);
    if (c.number) {
      ASSERT_TRUE(rl.label);
      EXPECT_EQ(rl.label->first, c.number);
      EXPECT_EQ(rl.label->second, names[c.number - 1]);
    } else {
      EXPECT_FALSE(rl.label);
    }
  }
}

// ---- The export loop ----------------------------------------------------

TEST(ExportNksc, ItemsSkippedFailedSavedAndWarned) {
  ScratchDir dir;
  spit(dir / "a.NRW", "nrw");
  spit(dir / "b.nef", "nef");
  spit(dir / "c.jpg", "jpg");
  spit(dir / "noext", "x");
  Sidecar picked;
  picked.rating = 2;
  picked.selection_status = "picked";
  // Of the six items two succeed, two are skipped for their type and two fail, and the loop goes
  // on after each failure. The uppercase NRW and lowercase nef show that case doesn't matter.
  std::vector<NkscExportItem> items = {
      {dir / "a.NRW", std::nullopt}, {dir / "c.jpg", picked},         {dir / "b.nef", picked},
      {dir / "noext", std::nullopt}, {dir / "gone.NEF", picked},      {dir / "gone2.NEF", std::nullopt},
  };
  auto r = export_nksc_task(items, fixed_queries());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->succeeded, 2u);
  ASSERT_EQ(r->skipped.size(), 2u);
  EXPECT_EQ(r->skipped[0], dir / "c.jpg");
  EXPECT_EQ(r->skipped[1], dir / "noext");
  ASSERT_EQ(r->failures.size(), 2u);
  // The two missing photos fail at different steps. With a record given, saving it fails first;
  // without one, write_nksc reports the missing image.
  EXPECT_EQ(r->failures[0].message, "image not found: " + (dir / "gone.NEF").string());
  EXPECT_FALSE(r->failures[0].sidecar_saved);
  EXPECT_EQ(r->failures[1].message, "画像が存在しません");
  EXPECT_FALSE(r->failures[1].sidecar_saved);
  // c.jpg is marked as picked as well, but a skipped item gives no warning.
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].image, dir / "b.nef");
  EXPECT_EQ(r->warnings[0].items, std::vector<std::string>{"採用・除外（NX Studioに対応する項目がありません）"});
  EXPECT_FALSE(fs::exists(dir / "NKSC_PARAM" / "c.jpg.nksc"));
  auto stored = read_sidecar(dir / "b.nef");
  // Two layers: whether reading worked, and whether a record exists. Both must hold before the
  // double dereference below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).rating, 2);

  // Saved, then the edit file fails: sidecarSaved is true.
  fs::create_directories(dir / "NKSC_PARAM");
  spit(dir / "NKSC_PARAM" / "b.nef.nksc", "<broken");
  // The record is saved before the edit file is parsed, so a failure at the second step must tell
  // the caller that the first one took effect.
  auto again = export_nksc_task({{dir / "b.nef", picked}}, fixed_queries());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->failures.size(), 1u);
  EXPECT_TRUE(again->failures[0].sidecar_saved);

  // An empty list is a success with nothing done, not an error.
  EXPECT_EQ(export_nksc_task({}, fixed_queries())->succeeded, 0u);
}

TEST(ExportNksc, ASecondExportWaitsForTheFirst) {
  ScratchDir dir;
  spit(dir / "one.NEF", "nef");
  spit(dir / "two.NEF", "nef");
  // Both records have a crop, so each export runs through the size query, where the overlap is
  // measured. The photos differ, so the waiting can't come from a clash over one file.
  Sidecar crop;
  crop.transform.crop = CropRect{0, 0, 1, 1};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  NkscQueries q = fixed_queries();
  q.full_size = [&](const fs::path&) -> Result<std::pair<uint32_t, uint32_t>> {
    // fetch_add returns the value before the addition, so anything but 0 means that the other
    // export is inside at the same moment.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    inside.fetch_sub(1);
    return std::make_pair(6000u, 4000u);
  };
  Result<NkscExportResult> a, b;
  std::thread first([&] { a = export_nksc_task({{dir / "one.NEF", crop}}, q); });
  // Gives the first export a head start of 30 ms. Its query lasts 150 ms, so the second normally
  // starts while the first is still busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::thread second([&] { b = export_nksc_task({{dir / "two.NEF", crop}}, q); });
  first.join();
  second.join();
  EXPECT_FALSE(overlapped);
  // The results are written by the threads and may be read just because both were joined.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->succeeded, 1u);
  EXPECT_EQ(b->succeeded, 1u);
}

}  // namespace
}  // namespace tarvilo
