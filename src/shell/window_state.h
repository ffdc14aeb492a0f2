// Window size and maximised state kept between runs in ".window-state.json";
// positions are left to the window manager.
#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "core/result.h"

namespace tarvilo {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  bool maximized = false;
};

using WindowStates = std::map<std::string, WindowGeometry>;

// Bit 0 size, bit 2 maximised state: what the geometry facility keeps.
inline constexpr unsigned kWindowStateFlags = 5;
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// A missing, unreadable or malformed file gives no saved states: a broken
// geometry file must never keep the application from starting.
WindowStates load_window_states(const std::filesystem::path& file);
Status save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace tarvilo
