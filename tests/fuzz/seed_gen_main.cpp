// Writes the seeds the fuzz targets need beyond the photo corpus of
// tarvilo_fixture_gen: update packages, signatures and manifests made with a
// fixed key, and JPEG files carrying an XMP packet.
//   tarvilo_fuzz_seed_gen <folder>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/analysis_photos.h"
#include "fixtures/fixtures.h"
#include "fuzz/fixed_key.h"
#include "records/jpeg_mirror.h"

namespace {

namespace fs = std::filesystem;
using tarvilo::fixtures::Bytes;
using tarvilo::fixtures::write_file;

// Builds small inputs in memory and writes them under one output folder, grouped into subfolders
// such as tarball, minisign and nikon. main checks the argument, then runs the three write_*
// functions in turn; they share no state, so their order does not matter. Text goes through
// bytes_of, which keeps zero bytes, before write_file stores it.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

void write_updater_seeds(const fs::path& dir) {
  using tarvilo::testing::TarEntry;
  // Folders come before their contents, so the archive can be unpacked front to back. The 700-byte
  // text exceeds one 512-byte tar block and takes two, 1024 bytes with padding. For the symbolic
  // link, type '2', data is the target.
  const std::vector<TarEntry> tree = {
      {.name = "tarvilo/", .type = '5', .mode = 0755},
      {.name = "tarvilo/bin/", .type = '5', .mode = 0755},
      {.name = "tarvilo/bin/tarvilo", .data = "#!/bin/sh\necho new\n", .mode = 0755},
      {.name = "tarvilo/share/readme.txt", .data = std::string(700, 'r')},
      {.name = "tarvilo/bin/current", .type = '2', .data = "tarvilo"},
  };
  const std::string tar = tarvilo::testing::tar_bytes(tree);
  write_file(dir / "tarball" / "tree.tar", bytes_of(tar));
  write_file(dir / "tarball" / "tree.tar.gz", bytes_of(tarvilo::testing::gzip(tar)));
  write_file(dir / "tarball" / "empty.tar.gz", bytes_of(tarvilo::testing::tar_gz({})));

  const auto key = tarvilo::fuzz::fixed_key();
  const std::string& data = tarvilo::fuzz::kSignedData;
  const std::string sig = key.sign(data);
  write_file(dir / "minisign" / "prehashed.b64", bytes_of(sig));
  write_file(dir / "minisign" / "prehashed.sig", bytes_of(*tarvilo::updater::base64_decode(sig)));
  write_file(dir / "minisign" / "legacy.sig", bytes_of(*tarvilo::updater::base64_decode(key.sign(data, false))));
  write_file(dir / "minisign" / "public_key.b64", bytes_of(key.public_key_setting()));
  write_file(dir / "minisign" / "public_key.txt", bytes_of(*tarvilo::updater::base64_decode(key.public_key_setting())));

  // The signature is spliced in unescaped, which works because base64 has no quote, backslash or
  // control character.
  const std::string manifest = R"({"version": "0.4.0", "notes": "Faster previews", "pub_date": "2026-01-02T03:04:05Z",
 "platforms": {"linux-x86_64": {"url": "https://tarvilo.invalid/tarvilo-0.4.0.tar.gz", "signature": ")" +
                               sig + R"("}, "darwin-aarch64": {"url": "x", "signature": "y"}}})";
  write_file(dir / "manifest" / "offer.json", bytes_of(manifest));
  write_file(dir / "manifest" / "same.json", bytes_of(R"({"version":"0.3.1","platforms":{}})"));
}

// A JPEG with an XMP packet in an APP1 segment right after the start of image.
Bytes jpeg_with_xmp(const std::string& packet) {
  Bytes jpeg = tarvilo::fixtures::make_jpeg({.width = 16, .height = 16, .quality = 50});
  std::string payload(tarvilo::xmp_signature());
  payload += packet;
  // The length field is big-endian and counts its own two bytes but not the FF E1 marker. A
  // 300-byte payload gives 302 = 0x012E, stored as 01 2E. Two bytes hold at most 65535, so the
  // payload must stay within 65533 bytes.
  Bytes segment = {0xFF, 0xE1, static_cast<uint8_t>((payload.size() + 2) >> 8),
                   static_cast<uint8_t>((payload.size() + 2) & 0xFF)};
  segment.insert(segment.end(), payload.begin(), payload.end());
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

void write_jpeg_seeds(const fs::path& dir) {
  write_file(dir / "jpeg" / "plain.jpg", tarvilo::fixtures::make_jpeg({.width = 16, .height = 16, .quality = 50}));
  write_file(dir / "jpeg" / "rating.jpg", jpeg_with_xmp(tarvilo::xmp_rating_label_packet(3, "Red")));
  // Rating is an attribute and Label a child element, so one packet holds both ways RDF can write
  // a simple property.
  write_file(dir / "jpeg" / "description.jpg",
             jpeg_with_xmp(R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>)"
                           R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                           R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="2">)"
                           R"(<xmp:Label>Blue</xmp:Label></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>)"));
}

// Nikon files with the maker note the AF-point reader walks, and EXIF blocks
// with fields of every type the display forms read.
void write_analysis_seeds(const fs::path& dir) {
  namespace fx = tarvilo::fixtures;
  const Bytes small = fx::make_jpeg({.width = 16, .height = 16, .quality = 50});
  write_file(dir / "nikon" / "d750.jpg", fx::nikon_af_jpeg({.primary_point = 1}, 16, 16));
  write_file(dir / "nikon" / "d800_big_endian.nef",
             fx::nikon_af_nef({.model = "NIKON D800", .primary_point = 46, .note_order = tarvilo::exif::ByteOrder::big,
                               .file_order = tarvilo::exif::ByteOrder::big},
                              small));
  write_file(dir / "nikon" / "note.bin", fx::nikon_maker_note({.primary_point = 49}));
  tarvilo::exif::WriterIfd ifd0, sub;
  // The explicit length 4 keeps the inner zero byte; without it the string would end after "A".
  ifd0.add(fx::ascii_entry(tarvilo::exif::kTagMake, std::string("A\0B\0", 4)));
  // One negative fraction and one with a zero denominator, which has no finite value to display.
  sub.add(fx::srational_entry(37380, {{-2, 3}, {1, 0}}));
  // 10/2500 is left unreduced; its value is 1/250.
  sub.add_rational(33434, {{10, 2500}});
  sub.add_rational(42034, {{24, 1}, {70, 1}, {28, 10}, {28, 10}});
  sub.add_short(37385, {0x41});
  // An unknown date in EXIF style: the separators stay and the digits are spaces. The 19
  // characters plus the zero byte make the 20 the field requires. Adding '\0' as a char appends
  // it, where a "\0" literal would append nothing.
  sub.add(fx::ascii_entry(tarvilo::exif::kTagDateTimeOriginal, std::string("    :  :     :  :  ") + '\0'));
  write_file(dir / "exif_summary" / "fields.jpg", fx::jpeg_with_exif(fx::exif_block_of(ifd0, sub), 16, 16));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  try {
    write_updater_seeds(argv[1]);
    write_jpeg_seeds(argv[1]);
    write_analysis_seeds(argv[1]);
  } catch (const std::exception& e) {
    // Files written before the exception stay in the folder.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
