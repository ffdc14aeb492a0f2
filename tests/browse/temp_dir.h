#pragma once
#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tarvilo::testing {

// The browse commands take and answer paths as text, so this folder hands
// out its paths as text too.
class TempDir {
 public:
  const std::filesystem::path& path() const { return dir_.path; }
  std::string str() const { return dir_.path.string(); }
  std::string operator/(const std::string& rel) const { return (dir_.path / rel).string(); }

 private:
  ScratchDir dir_{"tarvilo-browse-"};
};

}  // namespace tarvilo::testing
