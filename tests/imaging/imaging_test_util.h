// Shared set-up of the imaging tests: every test gets its own photo folder
// and its own cache folder (through XDG_CACHE_HOME, which cache_root reads
// while start-up has not fixed a folder).
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cache/cache_root.h"
#include "core/atomic_file.h"
#include "fixtures/fixtures.h"

namespace tarvilo::testing {

namespace fs = std::filesystem;
using fixtures::Bytes;

class ImagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = fixtures::temp_dir(name);
    photos_ = root_ / "photos";
    fs::create_directories(photos_);
    setenv("XDG_CACHE_HOME", (root_ / "xdg-cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path photo(const std::string& name, const Bytes& bytes) const {
    auto p = photos_ / name;
    fixtures::write_file(p, bytes);
    return p;
  }
  fs::path cache_dir() const { return cache_root(); }
  // Names of the files in the cache folder (none when it does not exist).
  std::vector<std::string> cache_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(cache_dir(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_, photos_;
};

inline Bytes read_bytes(const fs::path& p) {
  auto s = read_file(p);
  if (!s) return {};
  return Bytes(s->begin(), s->end());
}

inline std::span<const uint8_t> span_of(const Bytes& b) { return {b.data(), b.size()}; }

inline Bytes jpeg_of(uint32_t w, uint32_t h, std::optional<uint16_t> orientation = std::nullopt, int quality = 60) {
  fixtures::JpegSpec spec;
  spec.width = w;
  spec.height = h;
  spec.quality = quality;
  if (orientation) {
    fixtures::ExifSpec e;
    e.orientation = orientation;
    spec.exif = e;
  }
  return fixtures::make_jpeg(spec);
}

inline fixtures::ExifSpec oriented(uint16_t o) {
  fixtures::ExifSpec e;
  e.orientation = o;
  return e;
}

}  // namespace tarvilo::testing
