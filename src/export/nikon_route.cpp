/*
 * Gives four functions two bodies and lets the build pick one, so callers use the same signatures
 * either way. With the Nikon area compiled in, each forwards to the Nikon helper code and passes
 * its errors on. Without it, the profile, render and information calls fail at once, while
 * export_develop_source still finds a source for photos that are not Nikon RAW.
 */
#include "export/nikon_route.h"

#include "core/atomic_file.h"
#include "core/raw_kinds.h"
#include "export/texts.h"
#include "imaging/libraw_develop.h"
#include "imaging/raw.h"

#if TARVILO_HAS_NIKON
#include "nikon/bridge.h"
#include "nikon/renders.h"
#endif

namespace tarvilo {

namespace fs = std::filesystem;

#if TARVILO_HAS_NIKON

Result<IccBytes> nikon_icc_profile() {
  auto dir = nikon_sdk_dir();
  if (!dir) return fail(dir.error());
  // No other profile is tried: a folder or file that cannot be had becomes the error of the export
  // that needs it.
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

#else

Result<IccBytes> nikon_icc_profile() { return fail(std::string(export_texts::kNikonMissing)); }

Result<fs::path> nikon_render(const fs::path&, const NikonDevelop&, bool, bool) {
  return fail(std::string(export_texts::kNikonMissing));
}

Result<std::pair<fs::path, Sidecar>> export_develop_source(const fs::path& image, const Sidecar& sidecar) {
  Sidecar copy = normalize_sidecar(sidecar);
  if (is_nikon_raw_path(image)) return fail(std::string(export_texts::kNikonMissing));
  if (is_generic_raw_path(image)) {
    auto developed = develop_generic_raw(image);
    if (!developed) return fail(developed.error());
    // The develop step receives only the path, so the edits in the record are still the caller's
    // to apply.
    return std::pair{*developed, std::move(copy)};
  }
  PreviewOptions options;
  options.limits = kFixedPreviewLimits;
  auto preview = raw_preview(image, options);
  if (!preview) return fail(preview.error());
  return std::pair{*preview, std::move(copy)};
}

Status nikon_info_check(const fs::path&) { return fail(std::string(export_texts::kNikonMissing)); }

#endif

}  // namespace tarvilo
