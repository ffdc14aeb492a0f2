// Shared set-up of the similarity tests: generated photos in a folder of
// the test's own, and a recorder of progress.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "imaging/imaging_test_util.h"
#include "scenes.h"
#include "similarity/core.h"
#include "similarity/model_store.h"

namespace tarvilo::testing {

namespace fs = std::filesystem;

// The imaging tests' set-up: a photo folder and a cache folder of the
// test's own (the analysis input writes previews into the cache).
class SimilarityTest : public ImagingTest {
 protected:
  fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) const { return photo(name, bytes); }
  // A generated scene as a JPEG.
  fs::path scene(const std::string& name, uint64_t seed, const SceneShot& shot = {}, uint32_t w = 320,
                 uint32_t h = 240, int quality = 90) const {
    return write(name, scene_jpeg(render_scene(seed, w, h, shot), quality));
  }
};

// The models folder of the test process: set once, as at start, by whichever
// test asks first.
inline const fs::path& test_models_folder() {
  static const fs::path dir = [] {
    similarity::init_models_dir(fixtures::temp_dir("model-download") / "models");
    return *similarity::models_dir();
  }();
  return dir;
}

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
