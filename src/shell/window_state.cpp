/*
 * Remembers the size and maximised state of windows, keyed by label, in a JSON file. Loading is
 * lenient, so a damaged file costs only the remembered sizes. Saving replaces the whole file, so a
 * label absent from the given map is forgotten. opening_geometry then lays the saved values over
 * the configured ones.
 */
#include "shell/window_state.h"

#include <algorithm>

#include "core/atomic_file.h"
#include "core/json.h"

namespace tarvilo {

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates out;
  auto text = read_file(file);
  if (!text) return out;
  // The false turns off exceptions: malformed text gives a discarded value, which fails the
  // is_object test.
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Json& v = it.value();
    if (!v.is_object()) continue;
    WindowGeometry g;
    auto w = v.find("width"), h = v.find("height"), m = v.find("maximized");
    if (w == v.end() || h == v.end() || !w->is_number_integer() || !h->is_number_integer()) continue;
    g.width = w->get<int>();
    g.height = h->get<int>();
    if (g.width <= 0 || g.height <= 0 || g.width > 100000 || g.height > 100000) continue;
    // A missing or non-boolean value means not maximised; the entry's size is still used.
    g.maximized = m != v.end() && m->is_boolean() && m->get<bool>();
    out[it.key()] = g;
  }
  return out;
}

Status save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  Json j = Json::object();
  for (const auto& [label, g] : states)
    j[label] = Json{{"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
  std::error_code ec;
  // The ec overload does not throw, and the status returned is that of the write.
  std::filesystem::create_directories(file.parent_path(), ec);
  // Window sizes are worth no fsync: a lost write only reopens at the
  // previous size.
  AtomicWriteOptions options;
  options.flush = false;
  return write_file_atomic(file, to_pretty(j), options);
}

WindowGeometry opening_geometry(const std::string& label, WindowGeometry configured, int min_width, int min_height,
                                const WindowStates& saved, unsigned flags) {
  WindowGeometry out = configured;
  if (auto it = saved.find(label); it != saved.end()) {
    if (flags & kStateSize) {
      out.width = it->second.width;
      out.height = it->second.height;
    }
    if (flags & kStateMaximized) out.maximized = it->second.maximized;
  }
  // The minimum comes last, so it binds saved and configured sizes alike: a saved 300x900 with a
  // minimum of 400x300 opens at 400x900.
  out.width = std::max(out.width, min_width);
  out.height = std::max(out.height, min_height);
  return out;
}

}  // namespace tarvilo
