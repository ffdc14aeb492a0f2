/*
 * Guards the boundary between a page and the native shell: it bounds and parses request text,
 * builds answer text, clips quoted text, limits menus, picks out event names and tracks one drag's
 * files. A request is measured for depth before it is parsed, and failures come back as results.
 * Only the drop functions keep state, in a PendingDrop the caller owns: offer_drop fills it and
 * take_drop empties it.
 */
#include "shell/bridge_message.h"

#include <array>
#include <utility>
#include <vector>

namespace tarvilo {

size_t json_text_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escape covers exactly one character: in "a\"]" the escaped quote leaves the string
      // open, so the bracket is not counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // With limit 128, the 129th open level returns 129, which is enough for the caller's
      // greater-than test.
      if (deepest > limit) return limit + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is ignored, since the unsigned count would wrap; mismatched
      // brackets are left to the parser.
      --depth;
    }
  }
  return deepest;
}

Result<BridgeRequest> parse_bridge_request(std::string_view text) {
  if (json_text_depth(text) > kMaxMessageDepth)
    return fail("malformed request: nested deeper than " + std::to_string(kMaxMessageDepth) + " levels");
  // The false turns off exceptions, so a syntax error yields a discarded value.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail("malformed request: not a JSON object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("malformed request: no command name");
  BridgeRequest out{cmd->get<std::string>(), Json::object()};
  // Any JSON type is accepted here, null included.
  if (auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  return out;
}

std::string bridge_answer_text(const Result<Json>& result) {
  Json answer = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string clipped_for_message(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte dropped. If a two-byte character fills bytes 79 and 80, a cut at
  // 80 moves back to 79.
  size_t end = max_bytes;
  // Back up over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

Status check_popup_menu(const Json& items) {
  size_t entries = 0;
  // Iterative, so the depth check comes before any deep descent.
  std::vector<std::pair<const Json*, size_t>> levels{{&items, 1}};
  while (!levels.empty()) {
    auto [list, depth] = levels.back();
    levels.pop_back();
    if (!list->is_array()) continue;
    if (depth > kMaxMenuDepth)
      return fail("the menu nests deeper than " + std::to_string(kMaxMenuDepth) + " levels");
    for (const auto& entry : *list) {
      // The count runs across all lists and includes entries that are not objects.
      if (++entries > kMaxMenuEntries)
        return fail("the menu has more than " + std::to_string(kMaxMenuEntries) + " entries");
      if (!entry.is_object()) continue;
      // An empty submenu adds no level.
      if (auto sub = entry.find("items"); sub != entry.end() && sub->is_array() && !sub->empty())
        levels.emplace_back(&*sub, depth + 1);
    }
  }
  return ok();
}

bool is_native_only_event(std::string_view event) {
  static constexpr std::array<std::string_view, 4> kNative = {"update-unlock", "open-settings", "open-manual",
                                                              "check-updates"};
  if (event.starts_with("tarvilo://")) return true;
  for (auto e : kNative)
    if (event == e) return true;
  return false;
}

void offer_drop(PendingDrop& pending, const void* drag, std::vector<std::string> uris) {
  pending.drag = drag;
  pending.uris = std::move(uris);
}

std::vector<std::string> take_drop(PendingDrop& pending, const void* drag) {
  std::vector<std::string> out;
  if (drag != nullptr && pending.drag == drag) out = std::move(pending.uris);
  // Cleared on a mismatch too, so a second take returns nothing.
  pending = PendingDrop{};
  return out;
}

}  // namespace tarvilo
