/*
 * Maps export formats to their ids and extensions, and settles the name an export is written
 * under. A name is built from the photo's stem, then either used as it is or probed for a free
 * variant and claimed by creating the file. The caller writes to the claimed path and calls
 * release() if that fails. Where names are not probed, refuse_own_source has to run before the
 * write.
 */
#include "export/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/os_error.h"
#include "core/utf8.h"
#include "export/texts.h"

namespace tarvilo {

namespace fs = std::filesystem;

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  if (text == "jpeg") return ExportFormat::jpeg;
  if (text == "png") return ExportFormat::png;
  if (text == "webp") return ExportFormat::webp;
  if (text == "tiff8") return ExportFormat::tiff8;
  if (text == "tiff16") return ExportFormat::tiff16;
  return std::nullopt;
}

std::string_view export_format_id(ExportFormat format) {
  switch (format) {
    case ExportFormat::jpeg: return "jpeg";
    case ExportFormat::png: return "png";
    case ExportFormat::webp: return "webp";
    case ExportFormat::tiff8: return "tiff8";
    case ExportFormat::tiff16: return "tiff16";
  }
  return "jpeg";
}

std::string_view export_extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::jpeg: return "jpg";
    case ExportFormat::png: return "png";
    case ExportFormat::webp: return "webp";
    // Both depths share one extension, so they compete for the same name in a folder.
    case ExportFormat::tiff8:
    case ExportFormat::tiff16: return "tif";
  }
  return "jpg";
}

int clamp_quality(int quality) { return std::clamp(quality, 1, 100); }

std::string export_stem(const fs::path& image) {
  const std::string name = image.filename().native();
  if (name.empty() || name == "." || name == "..") return "export";
  const size_t dot = name.rfind('.');
  // "a.b.nef" gives "a.b", while ".nef" stays whole because its only dot is at 0.
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  if (!utf8::is_valid(stem)) return "export";
  return stem;
}

fs::path export_output_path(const fs::path& image, const fs::path& dir, ExportFormat format, bool append_if_exists) {
  const std::string stem = export_stem(image);
  const std::string ext(export_extension(format));
  fs::path candidate = dir / (stem + "." + ext);
  if (!append_if_exists) return candidate;
  struct stat st{};
  // With a.jpg and a_2.jpg present, two probes succeed and the third, a_3.jpg, ends the loop.
  for (uint64_t n = 2; ::stat(candidate.c_str(), &st) == 0; ++n)
    candidate = dir / (stem + "_" + std::to_string(n) + "." + ext);
  return candidate;
}

void ReservedName::release() const {
  struct stat st{};
  // Only the empty placeholder is ours to remove.
  if (reserved && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

Result<ReservedName> reserve_output_path(const fs::path& image, const fs::path& dir, ExportFormat format,
                                         bool append_if_exists) {
  // Nothing is created here, so reserved stays false and release() leaves a file already under
  // that name alone.
  if (!append_if_exists) return ReservedName{export_output_path(image, dir, format, false), false};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path candidate = export_output_path(image, dir, format, true);
    // O_EXCL joins the check and the creation: if two exports both find a_2.jpg free, one creates
    // it and the other gets EEXIST and searches again.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return ReservedName{candidate, true};
    }
    // Taken between the look and the creation (or a dangling link, which
    // counts as free): look again, or write there unreserved.
    if (errno != EEXIST) return fail(os_error_text(errno));
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0) return ReservedName{candidate, false};
  }
  return fail(os_error_text(EEXIST));
}

Status refuse_own_source(const fs::path& image, const fs::path& output) {
  struct stat a{}, b{};
  // stat follows links, so a link to the photo is caught under any spelling; an output that does
  // not exist yet passes.
  if (::stat(image.c_str(), &a) != 0 || ::stat(output.c_str(), &b) != 0) return {};
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return fail(std::string(export_texts::kOwnSource));
  return {};
}

}  // namespace tarvilo
