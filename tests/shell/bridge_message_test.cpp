#include "shell/bridge_message.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "shell/configuration.h"
#include "shell/permissions.h"
#include "shell/schemes_logic.h"

namespace tarvilo {
namespace {

std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonTextDepth, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    size_t depth;
  } cases[] = {
      {"1", 0},
      {"\"[[[[\"", 0},
      {"{\"a\":[1,{\"b\":[]}]}", 4},
      {"[\"]\\\"]]]\",[[1]]]", 3},  // escaped quote does not end the string
      {nested(128), 128},
      {"]]]]", 0},  // unbalanced closers do not go below zero
  };
  for (const auto& c : cases) EXPECT_EQ(json_text_depth(c.text), c.depth) << c.text;
  // Past the limit the count stops: a huge text is not walked to its end.
  EXPECT_EQ(json_text_depth(nested(100'000)), kMaxMessageDepth + 1);
  EXPECT_EQ(json_text_depth(nested(10), 3), 4u);
}

TEST(BridgeRequest, ReadsNameAndArguments) {
  auto r = parse_bridge_request(R"({"cmd":"load_sidecar","args":{"imagePath":"/a.jpg"}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->cmd, "load_sidecar");
  EXPECT_EQ(r->args, (Json{{"imagePath", "/a.jpg"}}));
  auto no_args = parse_bridge_request(R"({"cmd":"open_devtools"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, Json::object());
}

TEST(BridgeRequest, RefusesDeepOrMalformedMessagesWithoutRepeatingThem) {
  const std::string deep_args = R"({"cmd":"save_sidecar","args":{"data":)" + nested(100'000) + "}}";
  // The deep value first and the name after it: an ordered object that grows
  // after a member copies that member, so this order would overflow the stack
  // inside the parse itself.
  const std::string deep_first = R"({"args":)" + nested(60'000) + R"(,"cmd":"x"})";
  const std::string deep_event =
      R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + nested(100'000) + "}}";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {deep_args, "malformed request: nested deeper than 128 levels"},
      {deep_first, "malformed request: nested deeper than 128 levels"},
      {deep_event, "malformed request: nested deeper than 128 levels"},
      {"not json", "malformed request: not a JSON object"},
      {"[1,2]", "malformed request: not a JSON object"},
      {R"({"args":{}})", "malformed request: no command name"},
      {R"({"cmd":7})", "malformed request: no command name"},
  };
  for (const auto& c : cases) {
    auto r = parse_bridge_request(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 60);
    EXPECT_EQ(r.error(), c.error);
  }
  // One level inside the bound is still a request.
  const std::string at_bound = R"({"cmd":"x","args":)" + nested(kMaxMessageDepth - 1) + "}";
  EXPECT_TRUE(parse_bridge_request(at_bound));
}

TEST(BridgeAnswer, IsJsonTextOfValueOrError) {
  EXPECT_EQ(bridge_answer_text(Json{{"n", 1}}), R"({"ok":true,"value":{"n":1}})");
  EXPECT_EQ(bridge_answer_text(Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge_answer_text(fail("写真がありません")), R"({"ok":false,"error":"写真がありません"})");
  // Invalid UTF-8 in a path must not make the answer vanish.
  EXPECT_EQ(bridge_answer_text(Json("a\xff" "b")), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD" "b\"}");
  // No NUL reaches the reply's C string: it is escaped.
  EXPECT_EQ(bridge_answer_text(Json(std::string("a\0b", 3))), R"({"ok":true,"value":"a\u0000b"})");
}

TEST(ClippedForMessage, CutsLongOutsideTextAtACharacterBoundary) {
  EXPECT_EQ(clipped_for_message("short"), "short");
  EXPECT_EQ(clipped_for_message(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(clipped_for_message(std::string(10'000'000, 'a')), std::string(80, 'a') + "…");
  // "写" is three bytes: a cut inside it backs up to its start.
  EXPECT_EQ(clipped_for_message("ab写真", 4), "ab…");
  EXPECT_EQ(clipped_for_message("ab写真", 5), "ab写…");
}

TEST(UnknownNames, ComeBackClippedInRefusals) {
  const auto config = build_static_configuration();
  const std::string huge = "plugin:window|" + std::string(1'000'000, 'x');
  Status s = check_shell_access(config.permissions, huge, std::string(1'000'000, 'w'), kPageOrigin);
  ASSERT_FALSE(s);
  EXPECT_LT(s.error().size(), 300u);
  EXPECT_TRUE(s.error().starts_with("plugin:window|xxx")) << s.error().substr(0, 100);
}

// A menu of n plain entries, or one entry nested n levels deep.
Json flat_menu(size_t n) {
  Json items = Json::array();
  for (size_t i = 0; i < n; ++i) items.push_back(Json{{"id", std::to_string(i)}, {"label", "x"}});
  return items;
}
Json nested_menu(size_t levels) {
  Json items = Json::array({Json{{"id", "leaf"}, {"label", "leaf"}}});
  for (size_t i = 1; i < levels; ++i) items = Json::array({Json{{"label", "sub"}, {"items", items}}});
  return items;
}

struct MenuCase {
  const char* name;
  Json items;
  const char* refusal;  // nullptr: accepted
};

class PopupMenuSize : public ::testing::TestWithParam<MenuCase> {};

TEST_P(PopupMenuSize, RefusesMenusPastTheBounds) {
  const auto& c = GetParam();
  Status s = check_popup_menu(c.items);
  if (!c.refusal) {
    EXPECT_TRUE(s) << s.error();
  } else {
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find(c.refusal), std::string::npos) << s.error();
  }
}

// The thumbnail menu's shape: a header, marks, two submenus and the reveal entry.
Json thumbnail_like_menu() {
  Json items = flat_menu(6);
  items.push_back(Json{{"separator", true}});
  items.push_back(Json{{"label", "rating"}, {"items", flat_menu(6)}});
  items.push_back(Json{{"label", "label"}, {"items", flat_menu(6)}});
  return items;
}

Json wide_submenus() {
  // Within the bound at every level, too many in all.
  Json items = Json::array();
  for (int i = 0; i < 3; ++i) items.push_back(Json{{"label", "sub"}, {"items", flat_menu(100)}});
  return items;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PopupMenuSize,
    ::testing::Values(MenuCase{"empty", Json::array(), nullptr}, MenuCase{"not_a_list", Json("x"), nullptr},
                      MenuCase{"thumbnail_menu", thumbnail_like_menu(), nullptr},
                      MenuCase{"at_the_bound", flat_menu(kMaxMenuEntries), nullptr},
                      MenuCase{"one_too_many", flat_menu(kMaxMenuEntries + 1), "more than 256 entries"},
                      MenuCase{"twenty_thousand", flat_menu(20000), "more than 256 entries"},
                      MenuCase{"too_many_in_all", wide_submenus(), "more than 256 entries"},
                      MenuCase{"deepest_allowed", nested_menu(kMaxMenuDepth), nullptr},
                      MenuCase{"one_level_too_deep", nested_menu(kMaxMenuDepth + 1), "deeper than 4 levels"},
                      MenuCase{"non_objects_count_too", Json(std::vector<int>(kMaxMenuEntries + 1, 0)),
                               "more than 256 entries"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeOnlyEvents, AreTheUnlockTheMenuEventsAndDrops) {
  for (const char* e : {"update-unlock", "open-settings", "open-manual", "check-updates", "tarvilo://drag-drop",
                        "tarvilo://anything"})
    EXPECT_TRUE(is_native_only_event(e)) << e;
  for (const char* e : {"language-mode-changed", "e2e-ping", "update-unlock2", "Update-Unlock", ""})
    EXPECT_FALSE(is_native_only_event(e)) << e;
}

TEST(PageWindows, AreTheFrontEndsWindowsNeverMain) {
  const auto config = build_static_configuration();
  for (const char* label : {"compare", "contact-sheet", "settings", "manual"})
    EXPECT_TRUE(page_may_create_window(config, label)) << label;
  for (const char* label : {"main", "Main", "", "x", "settings ", "updater"})
    EXPECT_FALSE(page_may_create_window(config, label)) << label;
}

TEST(PendingDrop, HoldsPathsOnlyForTheDragThatOfferedThem) {
  int drag_a = 0, drag_b = 0;  // identities only
  PendingDrop pending;
  offer_drop(pending, &drag_a, {"file:///photos/a.jpg"});
  // A later drag that offers no files replaces the earlier offer.
  offer_drop(pending, &drag_b, {});
  EXPECT_TRUE(take_drop(pending, &drag_b).empty());

  offer_drop(pending, &drag_a, {"file:///photos/a.jpg", "file:///photos/b.jpg"});
  EXPECT_TRUE(take_drop(pending, &drag_b).empty()) << "paths of another drag";
  EXPECT_TRUE(take_drop(pending, &drag_a).empty()) << "nothing stays after a drop";

  offer_drop(pending, &drag_a, {"file:///photos/a.jpg"});
  EXPECT_EQ(take_drop(pending, &drag_a), std::vector<std::string>{"file:///photos/a.jpg"});
  EXPECT_TRUE(take_drop(pending, &drag_a).empty()) << "a second drop of the same drag gets nothing";
}

// "'sha256-<base64>'" of bytes, as a content security policy lists them.
std::string policy_digest(std::span<const unsigned char> bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, bytes.data(), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, length);
  std::string text = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return text;
}

// Each served script's SHA-256 equals its recorded digest, worker first.
TEST(ScriptDigests, MatchTheServedScripts) {
  std::vector<std::string> workers, others;
  for (const auto& f : embedded_files()) {
    if (!f.path.ends_with(".js")) continue;
    (f.path.find(".worker") != std::string_view::npos ? workers : others).push_back(policy_digest(f.data));
  }
  std::vector<std::string> expected = workers;
  expected.insert(expected.end(), others.begin(), others.end());
  std::vector<std::string> recorded(script_digests().begin(), script_digests().end());
  EXPECT_EQ(recorded, expected);
  for (const auto& d : recorded) EXPECT_EQ(d.size(), 53u) << d;
}

// The digests of a page's inline scripts (those without a src attribute),
// found here with a scan of our own.
std::vector<std::string> inline_scripts_of(std::string_view html) {
  std::vector<std::string> out;
  for (size_t at = html.find("<script"); at != std::string_view::npos; at = html.find("<script", at)) {
    const size_t tag_end = html.find('>', at);
    const size_t close = html.find("</script>", tag_end);
    if (tag_end == std::string_view::npos || close == std::string_view::npos) break;
    const std::string_view tag = html.substr(at, tag_end - at);
    const std::string_view body = html.substr(tag_end + 1, close - tag_end - 1);
    if (tag.find(" src=") == std::string_view::npos)
      out.push_back(policy_digest({reinterpret_cast<const unsigned char*>(body.data()), body.size()}));
    at = close;
  }
  return out;
}

// Every page's policy lets its own scripts run and nothing else: the table's
// scripts and the page's inline scripts by digest, no other page's inline
// scripts, nothing from the asset scheme, no text made into code.
TEST(PageSecurityPolicy, ListsThePagesOwnScriptsOnly) {
  size_t inline_scripts = 0;
  for (const auto& f : embedded_files()) {
    const std::string policy = page_security_policy(f.path);
    const std::string_view script_src = std::string_view(policy).substr(policy.find("script-src "));
    const std::string_view scripts = script_src.substr(0, script_src.find(';'));
    // A build without the front-end has no scripts to list.
    EXPECT_TRUE(scripts == "script-src 'self'" || scripts.starts_with("script-src 'self' ")) << scripts;
    for (auto digest : script_digests()) EXPECT_NE(scripts.find(digest), std::string_view::npos) << f.path;
    if (!f.path.ends_with(".html")) continue;
    std::string_view html(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    for (const auto& digest : inline_scripts_of(html)) {
      ++inline_scripts;
      EXPECT_NE(scripts.find(digest), std::string_view::npos) << f.path << " " << digest;
      for (const auto& other : embedded_files())
        if (other.path != f.path) {
          EXPECT_EQ(page_security_policy(other.path).find(digest), std::string::npos) << other.path;
        }
    }
    for (std::string_view never : {"unsafe-eval", "asset:", "*", "http:", "https:", "unsafe-inline", "data:", "blob:"})
      EXPECT_EQ(scripts.find(never), std::string_view::npos) << never;
  }
  // The manual's inline scripts exist in a build with the front-end.
  const EmbeddedFile* manual = find_embedded("/manual/index.html");
  if (manual) EXPECT_GE(inline_scripts, 2u);
}

// The directives besides scripts, as the views need them and no wider.
TEST(PageSecurityPolicy, KeepsEverythingElseToTheApplication) {
  const std::string policy = page_security_policy("/index.html");
  for (const char* directive :
       {"default-src 'self'", "img-src 'self' asset: blob: data:", "media-src 'self' asset: blob: data:",
        "connect-src 'self' asset:;", "worker-src 'self';", "object-src 'none'", "frame-src 'none'",
        "frame-ancestors 'none'", "base-uri 'none'", "form-action 'none'", "style-src 'self' 'unsafe-inline'"})
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  EXPECT_EQ(policy.find('\n'), std::string::npos) << "one header line";
}

}  // namespace
}  // namespace tarvilo
