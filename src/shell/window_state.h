// Window size and maximised state kept between runs in ".window-state.json";
// positions are left to the window manager.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvilo {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  bool maximized = false;
};

using WindowStates = std::map<std::string, WindowGeometry>;

// The state bits of the geometry facility.
enum WindowStateBit : unsigned {
  kStateSize = 1u << 0,
  kStatePosition = 1u << 1,
  kStateMaximized = 1u << 2,
  kStateVisible = 1u << 3,
  kStateDecorations = 1u << 4,
  kStateFullscreen = 1u << 5,
};
// Only the size and the maximised state come back; the window manager places
// the windows.
inline constexpr unsigned kWindowStateFlags = kStateSize | kStateMaximized;
static_assert(kWindowStateFlags == 5);
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// A missing, unreadable or malformed file gives no saved states: a broken
// geometry file must never keep the application from starting.
WindowStates load_window_states(const std::filesystem::path& file);
Status save_window_states(const std::filesystem::path& file, const WindowStates& states);

// What a new window opens with: its configured size, or the size and the
// maximised state saved for its label as far as the flags restore them, never
// below its minimum size.
WindowGeometry opening_geometry(const std::string& label, WindowGeometry configured, int min_width, int min_height,
                                const WindowStates& saved, unsigned flags);

}  // namespace tarvilo
