#include "shell/gtk_shell.h"

namespace tarvilo {

std::string script_json(const Json& j) {
  // Invalid UTF-8 in a path must not make the answer vanish; the separators
  // U+2028/2029 are escaped so the text is also a valid script literal.
  std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Replies travel as JSON text ({ok, value} or {ok, error}) so the page sees the
// same values the native side built, and a failure as its plain text. The
// text arrives as the reply's error message (see GtkShell::make_reply); a
// reply that resolves came from WebKit itself, never from the native side.
static constexpr std::string_view kBridge = R"JS(
(function () {
  if (window.__TARVILO__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarvilo;
  const channels = new Map();
  const eventSinks = [];
  let nextChannel = 1;
  function invoke(cmd, args) {
    if (!handler) return Promise.reject("the native bridge is not available");
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage(text).then(
      function () { throw 'the native side did not answer'; },
      function (e) { return settle(e && typeof e === 'object' ? e.message : e); });
  }
  function settle(text) {
    let r;
    try {
      r = JSON.parse(text);
    } catch (e) {
      throw String(text);
    }
    if (r && r.ok === true) return r.value;
    if (r && r.ok === false) throw r.error;
    throw String(text);
  }
  function deliver(items) {
    for (const item of items) {
      try {
        if (item.k === 'c') {
          const fn = channels.get(item.id);
          if (fn) fn(item.m);
        } else if (item.k === 'e') {
          for (const sink of eventSinks.slice()) sink(item.n, item.p);
        }
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, '__TARVILO__', {
    value: Object.freeze({
      label: __LABEL__,
      invoke: invoke,
      registerChannel: function (fn) { const id = nextChannel++; channels.set(id, fn); return id; },
      unregisterChannel: function (id) { channels.delete(id); },
      addEventSink: function (fn) { eventSinks.push(fn); },
      deliver: deliver,
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

std::string bridge_script(const std::string& label) {
  std::string s(kBridge);
  auto at = s.find("__LABEL__");
  s.replace(at, 9, script_json(Json(label)));
  return s;
}

}  // namespace tarvilo
