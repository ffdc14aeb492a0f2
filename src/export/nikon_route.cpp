#include "export/nikon_route.h"

#include "core/atomic_file.h"
#include "nikon/bridge.h"
#include "nikon/renders.h"

namespace tarvilo {

namespace fs = std::filesystem;

Result<IccBytes> nikon_icc_profile() {
  auto dir = nikon_sdk_dir();
  if (!dir) return fail(dir.error());
  auto bytes = read_file(nikon_profile_path(*dir));
  if (!bytes) return fail(bytes.error());
  return IccBytes(bytes->begin(), bytes->end());
}

Result<fs::path> nikon_render(const fs::path& image, const NikonDevelop& settings, bool preview, bool sixteen) {
  return render_nikon_raw(image, settings, preview, sixteen);
}

Result<std::pair<fs::path, Sidecar>> export_develop_source(const fs::path& image, const Sidecar& sidecar) {
  return develop_source_image(image, sidecar);
}

Status nikon_info_check(const fs::path& image) {
  auto info = query_nikon_info(image);
  if (!info) return fail(info.error());
  return {};
}

}  // namespace tarvilo
