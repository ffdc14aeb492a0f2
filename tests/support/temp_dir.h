// A fresh folder for one test under the system temporary folder, removed with
// everything in it at the end, so tests never share or leave files.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvilo::testing {

struct ScratchDir {
  std::filesystem::path path;

  explicit ScratchDir(std::string_view prefix = "tarvilo-test-") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + tmpl);
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path / rel; }
};

}  // namespace tarvilo::testing
