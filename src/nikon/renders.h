// Nikon renders: a NEF/NRW developed by the helper with given settings,
// cached as a PNG in the cache folder under a name that covers the file, the
// helper and the settings; and the developed source of any photo for the
// consumers that need real pixels (export, histogram).
#pragma once
#include <cstdint>
#include <filesystem>
#include <utility>

#include "core/result.h"
#include "records/sidecar.h"

namespace tarvilo {

// The settings as a render uses them: the record's clamps applied.
NikonDevelop normalize_nikon_develop(NikonDevelop settings);

// The cached render: "nikon-preview-K.png" (long side at most 2048),
// "nikon-K.png" (full, 8-bit) or "nikon-16-K.png" (full, 16-bit; wins over
// the preview flag).
Result<std::filesystem::path> render_nikon_raw(const std::filesystem::path& image, const NikonDevelop& settings,
                                               bool preview, bool sixteen);

// One helper run for a render and its conversion to PNG at final_path;
// called under the helper lock with normalised settings.
Result<std::filesystem::path> run_nikon_render(const std::filesystem::path& sdk_dir,
                                               const std::filesystem::path& image,
                                               const std::filesystem::path& pixel_path, const NikonDevelop& settings,
                                               bool sixteen, bool preview, const std::filesystem::path& final_path);

// The exposure as the helper's argument: the shortest decimal that reads
// back as the same float, never with an exponent.
std::string exposure_argument(float exposure);

// EXIF orientation 1..8 of a file: 1 without EXIF data or tag; a value
// outside 1..8 is an error.
Result<uint16_t> read_exif_orientation(const std::filesystem::path& file);

// The image to take pixels from and the record to apply to them: the Nikon
// render (with a neutral development left to apply) for NEF/NRW, the LibRaw
// development for other RAW files, else the display preview.
Result<std::pair<std::filesystem::path, Sidecar>> develop_source_image(const std::filesystem::path& image,
                                                                       const Sidecar& sidecar);

}  // namespace tarvilo
