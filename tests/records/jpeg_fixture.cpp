/*
 * Builds JPEG byte strings in memory and hands out scratch folders to put them in. A photo starts
 * as pixels compressed by libjpeg; payload builders supply metadata bytes, app_segment frames them
 * with marker and length, and insert_after_soi splices the framed segments in ahead of those
 * libjpeg wrote. from_sos goes the other way and cuts out the image data, so that it can be
 * compared before and after a rewrite. The byte builders share no state; the folder functions
 * share one base directory per process.
 */
#include "jpeg_fixture.h"

#include <jpeglib.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace tarvilo::testing {

namespace {

std::string encode(int width, int height, int quality, bool noise) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // libjpeg's standard handler exits the process on a fatal error, so no call below returns a
  // failure to check.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  // The fixed seed gives the same noise, and so the same pixels, on every run.
  std::mt19937 rng(42);
  while (cinfo.next_scanline < cinfo.image_height) {
    int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      unsigned char* px = &row[static_cast<size_t>(x) * 3];
      if (noise) {
        uint32_t r = rng();
        px[0] = static_cast<unsigned char>(r);
        px[1] = static_cast<unsigned char>(r >> 8);
        px[2] = static_cast<unsigned char>(r >> 16);
      } else {
        // Scales x to 0..255 across the row: at width 16, x = 1 gives 17 and x = 15 gives 255. A
        // width of 1 divides by 1 instead of 0.
        px[0] = static_cast<unsigned char>(x * 255 / (width > 1 ? width - 1 : 1));
        px[1] = static_cast<unsigned char>(y * 255 / (height > 1 ? height - 1 : 1));
        px[2] = 128;
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // mem and size are final only after jpeg_finish_compress. Destroying the compressor doesn't
  // release the buffer, hence the separate free.
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&cinfo);
  free(mem);
  return out;
}

}  // namespace

std::string encode_jpeg(int width, int height, int quality) { return encode(width, height, quality, false); }
std::string encode_noise_jpeg(int width, int height, int quality) { return encode(width, height, quality, true); }

std::string app_segment(uint8_t marker, std::string_view payload) {
  // The 16-bit length field counts its own two bytes, so 65533 + 2 = 65535 is the most it can
  // hold. A 20-byte payload is stored as 22, bytes 00 16.
  if (payload.size() > 65533) throw std::runtime_error("segment too large");
  std::string s;
  s += '\xFF';
  s += static_cast<char>(marker);
  size_t len = payload.size() + 2;
  s += static_cast<char>(len >> 8);
  s += static_cast<char>(len & 0xFF);
  s += payload;
  return s;
}

// Needs at least the two marker bytes: on shorter input substr(2) throws std::out_of_range.
std::string insert_after_soi(std::string_view jpeg, std::string_view segments) {
  std::string out(jpeg.substr(0, 2));
  out += segments;
  out += jpeg.substr(2);
  return out;
}

// The explicit length keeps the embedded zero bytes, which would otherwise end the string after
// "Exif": 6 + 8 + 2 + 4 = 20.
std::string exif_payload() {
  // "Exif\0\0", then TIFF: "II", 42, offset 8; IFD0 with no entries, no next IFD.
  return std::string("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20);
}

std::string xmp_payload(std::string_view packet) {
  std::string p = "http://ns.adobe.com/xap/1.0/";
  // The zero byte is part of the signature, making it 29 bytes; the packet starts right after it.
  p += '\0';
  p += packet;
  return p;
}

std::string sample_packet(int rating, const std::vector<std::string>& keywords, int padding) {
  std::ostringstream o;
  o << "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Test 1.0\">\n"
    << " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    << "  <rdf:Description rdf:about=\"\"\n"
    << "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    << "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    << "    xmp:Rating=\"" << rating << "\"\n"
    << "    xmp:CreatorTool=\"Other &amp; Co\">\n"
    << "   <dc:title>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">A title</rdf:li>\n    </rdf:Alt>\n"
    << "   </dc:title>\n"
    << "   <dc:subject>\n    <rdf:Bag>\n";
  for (const auto& k : keywords) o << "     <rdf:li>" << k << "</rdf:li>\n";
  o << "    </rdf:Bag>\n   </dc:subject>\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n";
  o << std::string(static_cast<size_t>(padding), ' ') << "\n<?xpacket end=\"w\"?>";
  return o.str();
}

std::string from_sos(std::string_view jpeg) {
  // Walk the segments to the first SOS; a plain search could hit FF DA
  // inside a metadata payload.
  size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    auto marker = static_cast<uint8_t>(jpeg[i + 1]);
    if (marker == 0xDA) return std::string(jpeg.substr(i));
    size_t len = (static_cast<uint8_t>(jpeg[i + 2]) << 8) | static_cast<uint8_t>(jpeg[i + 3]);
    // The length excludes the two marker bytes: a segment at 2 with length 16 puts the next one at
    // 20. This relies on segments lying back to back, without fill bytes. If no SOS turns up, the
    // result is empty.
    i += 2 + len;
  }
  return {};
}

std::filesystem::path test_base() {
  // Made on first use; removed when the test binary exits.
  static ScratchDir base{"tarvilo-records-"};
  return base.path;
}

// Deletes whatever an earlier call left under the same name, so a loop can reuse one name per
// case, but files from the previous round are gone.
std::filesystem::path fresh_dir(std::string_view name) {
  auto base = test_base();
  auto p = base / std::string(name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace tarvilo::testing
