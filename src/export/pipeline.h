// The export worker: output name, the route that yields the source pixels,
// colour handling, the renderer with the resize, and the writer.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "export/options.h"
#include "imaging/codecs/image.h"
#include "imaging/render_edits.h"
#include "records/sidecar.h"

namespace tarvilo {

enum class SourceKind : uint8_t { nikon_raw, other_raw, other };
enum class ExportRoute : uint8_t { high_quality_jpeg, developed_source, sixteen_bit, direct };

SourceKind source_kind(const std::filesystem::path& image);
ExportRoute export_route(ExportFormat format, SourceKind kind);

struct ExportRequest {
  std::filesystem::path image;
  Sidecar sidecar;
  std::filesystem::path output_dir;
  ExportFormat format = ExportFormat::jpeg;
  int quality = 90;
  std::optional<Resize> resize;
  bool append_if_exists = false;
  MetadataOptions metadata;
};

// The written file's path.
Result<std::filesystem::path> export_image_task(const ExportRequest& request);

// Turns a decoded photo or Nikon render upright for the EXIF orientation
// stored in the photo file (JPEG, PNG, WebP, TIFF, NEF/NRW); HEIF and AVIF
// are turned by their decoder and LibRaw developments arrive upright.
codecs::Image upright_for_photo(codecs::Image image, const std::filesystem::path& photo);

// The record with its development made neutral (after a Nikon render).
Sidecar with_neutral_develop(Sidecar s);

}  // namespace tarvilo
