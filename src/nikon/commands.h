// The Nikon commands: get_nikon_info and develop_nikon_preview.
#pragma once
#include <filesystem>
#include <optional>

#include "core/result.h"
#include "records/sidecar.h"

namespace tarvilo {

class CommandTable;

void register_nikon_commands(CommandTable& table);

// The work of develop_nikon_preview, on the calling thread: the render (a
// preview unless full resolution is asked for), turned upright by the RAW's
// orientation and then given the transform when one is given. A render is
// stored as the RAW data is and carries no EXIF, so the web view cannot turn
// it itself: only a photo of orientation 1 without a transform is answered
// with the render's own path.
Result<std::filesystem::path> develop_nikon_preview_task(const std::filesystem::path& image,
                                                         const NikonDevelop& settings,
                                                         const std::optional<Transform>& transform,
                                                         bool full_resolution);

}  // namespace tarvilo
