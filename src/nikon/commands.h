// The Nikon commands: get_nikon_info and develop_nikon_preview.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>

#include "core/result.h"
#include "records/sidecar.h"

namespace tarvilo {

class CommandTable;

void register_nikon_commands(CommandTable& table);

// Applies a transform to a developed preview: the geometry renderer of the
// imaging area once it is linked in. Until then a transform that changes
// nothing answers the render itself and any other one a clear error.
using TransformedPreviewFn =
    std::function<Result<std::filesystem::path>(const std::filesystem::path& source, const Transform& transform)>;
void set_transformed_preview_renderer(TransformedPreviewFn fn);

bool transform_changes_nothing(const Transform& t);

// The work of develop_nikon_preview, on the calling thread.
Result<std::filesystem::path> develop_nikon_preview_task(const std::filesystem::path& image,
                                                         const NikonDevelop& settings,
                                                         const std::optional<Transform>& transform,
                                                         bool full_resolution);

}  // namespace tarvilo
