// Shared set-up of the similarity tests: a photo folder and a cache folder
// of the test's own, and small helpers to write generated photos.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "scenes.h"
#include "similarity/core.h"

namespace tarvilo::testing {

namespace fs = std::filesystem;

class SimilarityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = fixtures::temp_dir("similarity-" + name);
    photos_ = root_ / "photos";
    fs::create_directories(photos_);
    setenv("XDG_CACHE_HOME", (root_ / "xdg-cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    auto p = photos_ / name;
    fixtures::write_file(p, bytes);
    return p;
  }
  // A generated scene as a JPEG.
  fs::path scene(const std::string& name, uint64_t seed, const SceneShot& shot = {}, uint32_t w = 320,
                 uint32_t h = 240, int quality = 90) const {
    return write(name, scene_jpeg(render_scene(seed, w, h, shot), quality));
  }

  fs::path root_, photos_;
};

// Collects what a reporter sends, from any thread.
struct ProgressLog {
  std::mutex m;
  std::vector<int> sent;
  similarity::ProgressReporter::Callback callback() {
    return [this](uint8_t p) {
      std::lock_guard lock(m);
      sent.push_back(p);
    };
  }
};

}  // namespace tarvilo::testing
