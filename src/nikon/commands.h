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
// preview unless full resolution is asked for), then the transformed
// preview of it when a transform is given.
Result<std::filesystem::path> develop_nikon_preview_task(const std::filesystem::path& image,
                                                         const NikonDevelop& settings,
                                                         const std::optional<Transform>& transform,
                                                         bool full_resolution);

}  // namespace tarvilo
