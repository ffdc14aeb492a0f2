// Test JPEGs: real baseline JPEGs encoded with libjpeg, with metadata
// segments (Exif, XMP) inserted by hand so each test controls their bytes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"

namespace tarvilo::testing {

// A w x h baseline JPEG with a gradient; starts with SOI and JFIF APP0.
std::string encode_jpeg(int width, int height, int quality = 90);

// A JPEG whose entropy-coded data is noise, so its size follows w x h
// (about 10 MB at 2600 x 2600, quality 100).
std::string encode_noise_jpeg(int width, int height, int quality);

// One APPn segment (FF En, length, payload).
std::string app_segment(uint8_t marker, std::string_view payload);
// Inserts segments directly after the start-of-image marker.
std::string insert_after_soi(std::string_view jpeg, std::string_view segments);

// "Exif\0\0" + a little-endian TIFF header with an empty IFD0.
std::string exif_payload();
// Standard XMP payload: signature + packet.
std::string xmp_payload(std::string_view packet);
// A multi-line packet as other programs write it: xmp:Rating as an
// attribute, dc:subject keywords, a title, and padding before the trailer.
std::string sample_packet(int rating, const std::vector<std::string>& keywords, int padding = 2048);

// Bytes from the first start-of-scan marker (FF DA) on.
std::string from_sos(std::string_view jpeg);

// This run's temporary folder (removed when the tests end) and a fresh empty
// folder inside it.
std::filesystem::path test_base();
std::filesystem::path fresh_dir(std::string_view name);

}  // namespace tarvilo::testing
