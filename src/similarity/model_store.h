// The models folder, the downloadable model's file and its verified
// download over HTTPS.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace tarvilo::similarity {

struct ModelSpec {
  std::string id;         // "dinov2Small"
  std::string file_name;  // in the models folder
  std::string url;        // https address (a build setting)
  std::string sha256;     // 64 lower-case hex digits, or empty: not checked (a build setting)
  uint64_t size = 0;      // bytes (a build setting)
};
// The DINOv2-small row, from the build's settings.
const ModelSpec& dinov2_small_spec();

// Set once at start; later calls change nothing. Does not create the folder.
void init_models_dir(const std::filesystem::path& folder);
std::optional<std::filesystem::path> models_dir();

// The model file when it has exactly the expected size.
std::optional<std::filesystem::path> find_downloaded_model(const ModelSpec& spec);

// The fixed limits of a download; tests shorten them and name their own
// certificate authority (the program always uses the system's store).
struct DownloadSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds head_timeout{60'000};
  std::chrono::milliseconds body_timeout{1'800'000};
  long max_redirects = 10;
  std::string ca_file;
};

// The blocking body of one download: the file under its final name once its
// size (and, when the build sets one, its SHA-256) matched, or one error
// text. Progress is whole percentages 1..100, strictly increasing.
Status download_ai_model_task(const ModelSpec& spec, const std::function<void(uint8_t)>& progress,
                              const std::atomic<bool>& cancel, const DownloadSettings& settings = {});

// Where the download command fetches a model: the build's address with the
// system's certificate store. Tests send the real command to a loopback
// server with a certificate authority of their own (the size and digest stay
// the build's); the program never sets a route.
struct DownloadRoute {
  std::string url;
  std::string ca_file;
};
void route_downloads_for_tests(std::optional<DownloadRoute> route);
struct DownloadPlan {
  ModelSpec spec;
  DownloadSettings settings;
};
DownloadPlan download_plan(const ModelSpec& spec);

}  // namespace tarvilo::similarity
