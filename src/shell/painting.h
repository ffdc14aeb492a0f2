#pragma once
// How the web views paint: WebKit's GL painting or its own CPU painting.

#include <filesystem>

namespace tarvilo {

// True when `dri` holds a GPU render node this process may open.
bool has_gpu_render_node(const std::filesystem::path& dri);

// Chooses CPU painting for the web processes when the machine has no GPU
// render node. Call before the first web view is made; a choice already in
// the environment is kept.
void choose_page_painting();

}  // namespace tarvilo
