// What the command bridge reads from a page and writes back, kept apart from
// WebKit so the rules are tested (and fuzzed) without a display.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tarvilo {

// Deepest nesting of arrays and objects a page message may hold. Everything
// after the parse (copies, dumps, the record readers) recurses per level, so
// the bound is applied to the text before any value exists.
inline constexpr size_t kMaxMessageDepth = 128;

// The nesting depth of a JSON text, counted without recursion; strings are
// skipped, so brackets inside them do not count. Stops counting once past
// limit (the answer is then limit + 1).
size_t json_text_depth(std::string_view text, size_t limit = kMaxMessageDepth);

// One request of a page: {"cmd": name, "args": value}. args defaults to {}.
struct BridgeRequest {
  std::string cmd;
  Json args;
};

// Reads a page message; a text that is not JSON, nests too deep or lacks a
// string "cmd" is refused with a short text that never repeats the message.
Result<BridgeRequest> parse_bridge_request(std::string_view text);

// The JSON text a request is answered with: {"ok":true,"value":v} or
// {"ok":false,"error":text}. Invalid UTF-8 becomes U+FFFD so the answer
// always arrives.
std::string bridge_answer_text(const Result<Json>& result);

// Outside text quoted in an error: at most max_bytes, cut at a character
// boundary and marked with "…", so a 10 MB name does not come back whole.
std::string clipped_for_message(std::string_view text, size_t max_bytes = 80);

// The largest context menu a page may pop up. GTK builds and lays out every
// entry on the main loop before the menu shows (5,000 entries held every
// window for seconds); the front-end's own menus have a few dozen entries and
// two levels.
inline constexpr size_t kMaxMenuEntries = 256;
inline constexpr size_t kMaxMenuDepth = 4;

// Refuses, before any widget exists, a menu description with more entries in
// all (separators and submenus included) or more levels than those. Counting
// stops at the first entry too many.
Status check_popup_menu(const Json& items);

// Events that only the native side raises: the update unlock, the menu's
// events and file drops. A page that could emit them would unlock windows
// during an update or make up dropped paths.
bool is_native_only_event(std::string_view event);

// The files a drag offers a window, kept for that drag only: a later drag
// that offers no files (text, an image from the page) must not drop the
// previous drag's paths. The drag is known by identity alone; the shell holds
// a reference to it so its address cannot be reused meanwhile.
struct PendingDrop {
  const void* drag = nullptr;
  std::vector<std::string> uris;
};
// Every offer replaces what was pending, also an offer of no files.
void offer_drop(PendingDrop& pending, const void* drag, std::vector<std::string> uris);
// The URIs the dropped drag offered (none when they came from another drag);
// nothing stays pending afterwards.
std::vector<std::string> take_drop(PendingDrop& pending, const void* drag);

}  // namespace tarvilo
