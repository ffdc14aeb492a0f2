// JSON on nlohmann-json. Json keeps insertion order, so writers that build
// objects key by key produce a fixed key order.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace tarvilo {

using Json = nlohmann::ordered_json;

// A 32-bit float as a JSON number whose text is the shortest that reads back
// to the same float (0.1f is written "0.1", not "0.10000000149011612").
Json json_f32(float v);

// Compact text, as answers are sent.
std::string to_compact(const Json& j);
// Two-space indented text with a fixed float notation (stored records).
std::string to_pretty(const Json& j);

}  // namespace tarvilo
