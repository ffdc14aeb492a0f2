// bench_nikon [corpus folder]
//
// develop_nikon_preview of a generated 24-megapixel NEF-like file (6048 x
// 4024, 14-bit-range mosaic with texture), as a preview (long side 2048) and
// at full resolution, and of the same scene as a portrait stored sideways
// (orientation 6: our answer is the render turned upright, as dcraw_emu's is), against dcraw_emu of the same file with comparable
// settings: camera white balance, sRGB output, half size for the preview,
// AHD interpolation for the full development. Every figure is the median of
// five rounds in which ours, the helper alone and dcraw_emu take turns; our
// cache folder is emptied before each run so every run develops. Ours includes the helper's start, the pixel transfer through a
// file and the PNG written to the cache; dcraw_emu writes a PPM. Last, the
// quarter turn alone (what a portrait pays twice on its first development)
// against a plain pixel-by-pixel turn.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/nikon_raw.h"
#include "imaging/image_ops.h"
#include "nikon/bridge.h"
#include "nikon/commands.h"

namespace fs = std::filesystem;
using namespace tarvilo;

namespace {

constexpr int kRuns = 5;

// Runs the contestants in turn, kRuns rounds, so a change of the machine's
// load during the benchmark affects each of them alike; answers the medians.
std::vector<double> interleaved_medians(const std::vector<std::function<bool()>>& runs,
                                        const std::function<void()>& prepare) {
  std::vector<std::vector<double>> ms(runs.size());
  for (int round = 0; round < kRuns; ++round)
    for (size_t i = 0; i < runs.size(); ++i) {
      prepare();
      const auto t0 = std::chrono::steady_clock::now();
      if (!runs[i]()) {
        std::fprintf(stderr, "run failed\n");
        std::exit(1);
      }
      ms[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  std::vector<double> out;
  for (auto& v : ms) {
    std::sort(v.begin(), v.end());
    out.push_back(v[v.size() / 2]);
  }
  return out;
}

// A quarter turn one pixel at a time in source order, what a turn costs
// without tiling or threads, for the turn-alone rows.
codecs::Image plain_clockwise(const codecs::Image& in) {
  codecs::Image out = in;
  std::swap(out.width, out.height);
  const size_t px = in.channels * in.bytes_per_sample();
  for (uint32_t y = 0; y < in.height; ++y)
    for (uint32_t x = 0; x < in.width; ++x)
      std::memcpy(out.pixels.data() + (size_t(x) * out.width + (in.height - 1 - y)) * px,
                  in.pixels.data() + (size_t(y) * in.width + x) * px, px);
  return out;
}

// apply_orientation (6) of a 24-megapixel RGB picture against the plain turn.
void print_turn_rows() {
  std::printf("\n%-36s %10s %12s\n", "quarter turn of 6048 x 4024 RGB", "ours (ms)", "plain (ms)");
  for (uint8_t depth : {uint8_t(8), uint8_t(16)}) {
    codecs::Image img;
    img.width = 6048;
    img.height = 4024;
    img.channels = 3;
    img.bit_depth = depth;
    img.pixels.assign(img.row_bytes() * img.height, 7);
    size_t sink = 0;
    auto m = interleaved_medians({[&] { sink += apply_orientation(img, 6).pixels[0]; return true; },
                                  [&] { sink += plain_clockwise(img).pixels[0]; return true; }},
                                 [] {});
    std::printf("%-36s %10.0f %12.0f%s\n", depth == 8 ? "8-bit" : "16-bit", m[0], m[1], sink == 1 ? " " : "");
  }
}

bool shell_ok(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path corpus = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/tarvilo-bench-nikon");
  fs::create_directories(corpus);
  const fs::path nef = corpus / "DSC_24MP.NEF";
  if (!fs::exists(nef)) {
    std::printf("generating %s\n", nef.c_str());
    fixtures::write_file(nef, fixtures::make_nikon_raw({.width = 6048, .height = 4024, .noise = 0.04f}));
  }
  const fs::path portrait = corpus / "DSC_24MP_portrait.NEF";
  if (!fs::exists(portrait)) {
    std::printf("generating %s\n", portrait.c_str());
    fixtures::write_file(portrait, fixtures::make_nikon_raw(
                                       {.width = 4024, .height = 6048, .orientation = 6, .noise = 0.04f}));
  }
  if (!shell_ok("command -v dcraw_emu >/dev/null")) {
    std::fprintf(stderr, "dcraw_emu is missing (Debian package libraw-bin)\n");
    return 1;
  }
  const fs::path cache = corpus / "xdg-cache";
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  replace_nikon_sdk_dir_for_tests(TARVILO_NIKON_SDK_DIR);
  const auto empty_cache = [&] {
    std::error_code ec;
    fs::remove_all(cache, ec);
  };
  const auto ours = [&](const fs::path& file, bool full) {
    return [&file, full] {
      auto r = develop_nikon_preview_task(file, NikonDevelop{}, std::nullopt, full);
      if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
      return bool(r);
    };
  };
  const fs::path out = corpus / "dcraw_emu.ppm";
  const auto quoted = [](const fs::path& file) { return "'" + file.string() + "'"; };
  const auto peer_preview = [&](const fs::path& file) {
    return "dcraw_emu -w -o 1 -h -Z '" + out.string() + "' " + quoted(file);
  };
  const auto peer_full = [&](const fs::path& file) {
    return "dcraw_emu -w -o 1 -q 3 -Z '" + out.string() + "' " + quoted(file);
  };

  (void)ours(nef, false)();  // warm the page cache and the helper's libraries
  (void)ours(portrait, false)();
  // The helper alone (spawn, kit, pixel file), to show what the bridge adds.
  const fs::path sdk = TARVILO_NIKON_SDK_DIR;
  const auto helper = [&](const fs::path& file, const char* word) {
    return "'" + nikon_helper_program(sdk).string() + "' " + word + " " + quoted(file) + " '" +
           (corpus / "px.rgb").string() +
           "' '" + nikon_profile_path(sdk).string() + "' 0 1 1 1 1 >/dev/null";
  };
  struct Row {
    std::string name;
    double ours, helper, peer;
  };
  std::vector<Row> rows;
  for (const fs::path& file : {nef, portrait})
    for (bool full : {false, true}) {
      const std::string peer = full ? peer_full(file) : peer_preview(file);
      const char* word = full ? "render" : "preview";
      auto m = interleaved_medians({ours(file, full), [&] { return shell_ok(helper(file, word)); },
                                    [&] { return shell_ok(peer); }},
                                   empty_cache);
      rows.push_back({std::string(file == portrait ? "portrait, " : "") +
                          (full ? "full resolution (8-bit)" : "preview (long side 2048)"),
                      m[0], m[1], m[2]});
    }
  std::printf("\n%-36s %10s %12s %15s %7s\n", "develop_nikon_preview", "ours (ms)", "helper (ms)", "dcraw_emu (ms)",
              "ratio");
  for (const Row& r : rows)
    std::printf("%-36s %10.0f %12.0f %15.0f %7.2f\n", r.name.c_str(), r.ours, r.helper, r.peer, r.ours / r.peer);
  print_turn_rows();
  std::printf("\npeer commands:\n  %s\n  %s\n", peer_preview(nef).c_str(), peer_full(nef).c_str());
  return 0;
}
