/*
 * Runs a photo through a chain of checks, from path and file status to the reader for its kind,
 * and stops at the first branch that settles it. A failure before the colour check rules out every
 * format with one shared reason; the batch function turns each result into JSON.
 */
#include "export/support.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/os_error.h"
#include "core/paths.h"
#include "core/raw_kinds.h"
#include "export/nikon_route.h"
#include "export/options.h"
#include "export/source_icc.h"
#include "export/texts.h"
#include "imaging/libraw_develop.h"

namespace tarvilo {

namespace T = export_texts;

namespace {

constexpr ExportFormat kAllFormats[] = {ExportFormat::jpeg, ExportFormat::png, ExportFormat::webp,
                                        ExportFormat::tiff8, ExportFormat::tiff16};

void all_unavailable(ExportSupportEntry& e, const std::string& reason) {
  for (ExportFormat f : kAllFormats) e.unavailable[std::string(export_format_id(f))] = reason;
}

}  // namespace

ExportSupportEntry check_export_support_one(const std::string& image_path) {
  ExportSupportEntry e{image_path, {}};
  auto path = path_from_arg(image_path);
  if (!path) {
    all_unavailable(e, std::string(T::kUnreadable) + os_error_text(EINVAL));
    return e;
  }
  // stat follows symbolic links, so a link to a photo is judged by its target, and a broken link
  // is reported with the system's error.
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) {
    all_unavailable(e, std::string(T::kUnreadable) + os_error_text(errno));
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    all_unavailable(e, std::string(T::kNotAFile));
    return e;
  }
  // Must stay ahead of the general raw branch: a Nikon path returns here whether its check passes
  // or not, and so does not reach libraw_develop.
  if (is_nikon_raw_path(*path)) {
    if (auto ok = nikon_info_check(*path); !ok) all_unavailable(e, ok.error());
    return e;
  }
  if (is_raw_extension(lowercase_extension(*path))) {
    if (auto ok = libraw_develop(*path, true); !ok) all_unavailable(e, ok.error());
    return e;
  }
  // An unresolved source profile blocks JPEG alone; the other formats stay available.
  if (auto icc = resolve_source_icc(*path); !icc) e.unavailable["jpeg"] = icc.error();
  return e;
}

Json check_export_support(const std::vector<std::string>& image_paths) {
  Json out = Json::array();
  for (const auto& p : image_paths) {
    const ExportSupportEntry e = check_export_support_one(p);
    Json unavailable = Json::object();
    for (const auto& [k, v] : e.unavailable) unavailable[k] = v;
    Json entry = Json::object();
    entry["imagePath"] = e.image_path;
    entry["unavailable"] = std::move(unavailable);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tarvilo
