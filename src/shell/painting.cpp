#include "shell/painting.h"

#include <glib.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace tarvilo {

namespace fs = std::filesystem;

bool has_gpu_render_node(const fs::path& dri) {
  std::error_code ec;
  for (fs::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

// Without a render node WebKit's GL painting runs on Mesa's software
// rasteriser: scrolling a grid of thumbnails then paints at about half the
// frame rate of WebKit's own CPU painting and holds two to three times the
// memory. The web processes inherit this environment.
void choose_page_painting() {
  constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  if (g_getenv(kCpuPainting) != nullptr) return;
  if (has_gpu_render_node("/dev/dri")) return;
  g_setenv(kCpuPainting, "1", FALSE);
}

}  // namespace tarvilo
