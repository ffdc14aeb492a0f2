#include "core/json.h"

#include <charconv>
#include <cmath>

namespace tarvilo {

Json json_f32(float v) {
  if (!std::isfinite(v)) return Json(nullptr);
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  *res.ptr = '\0';
  // The double nearest to the float's shortest text prints as that text again.
  // from_chars, unlike strtod, ignores the locale GTK sets at start.
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return Json(d);
}

std::string to_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace tarvilo
