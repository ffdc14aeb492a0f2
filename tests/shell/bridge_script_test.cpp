/*
 * Checks the script text that links a page to the native side: values written as literals, the
 * window label set into the script, and answers decoded by the page. The last test sends answers
 * from bridge_answer_text through script_json into a generated script, runs it in Node, and
 * compares what invoke returned or threw with the expected list.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/atomic_file.h"
#include "shell/bridge_message.h"
#include "shell/gtk_shell.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

TEST(ScriptJson, IsASafeScriptLiteral) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json("plain"), "\"plain\""},
      {Json("line\u2028para\u2029"), "\"line\\u2028para\\u2029\""},
      {Json("</script>"), "\"</script>\""},
      {Json{{"n", 1}}, "{\"n\":1}"},
      {Json("写真"), "\"写真\""},
  };
  for (const auto& c : cases) EXPECT_EQ(script_json(c.value), c.text);
}

TEST(ScriptJson, InvalidUtf8DoesNotLoseTheMessage) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  std::string bad = "a\xff" "b";
  std::string text = script_json(Json(bad));
  EXPECT_EQ(text, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(BridgeScript, CarriesTheWindowLabelAsALiteral) {
  std::string s = bridge_script("contact-sheet");
  EXPECT_NE(s.find("label: \"contact-sheet\""), std::string::npos);
  EXPECT_EQ(s.find("__LABEL__"), std::string::npos);
  // A quote in the label must come out escaped, or it would end the literal early and break the
  // whole script.
  std::string odd = bridge_script("a\"b");
  EXPECT_NE(odd.find("label: \"a\\\"b\""), std::string::npos);
}

// The page side of the answer format, run in Node with a stand-in for
// WebKit's message handler: answers arrive as the reply's error message.
TEST(BridgeScript, ReadsAnswersBackFromTheReplyText) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  testing::ScratchDir dir;
  const std::string script = (dir / "check.js").string();
  std::string page = R"JS(
const replies = [];
globalThis.window = {
  webkit: { messageHandlers: { tarvilo: { postMessage(text) {
    JSON.parse(text);  // every request is JSON text
    const reply = replies.shift();
    if (reply === 'resolve') return Promise.resolve(undefined);
    if (reply === 'webkit') return Promise.reject(new Error('The page went away'));
    return Promise.reject(new Error(reply));
  } } } },
};
)JS" + bridge_script("main") + R"JS(
const t = window.__TARVILO__;
const run = async (reply) => {
  replies.push(reply);
  try { return { value: await t.invoke('x', {}) }; } catch (e) { return { error: e }; }
};
(async () => {
  const out = [];
)JS";
  // Each answer is already JSON text. script_json quotes it once more, so the page receives a
  // string to decode, as in a real reply, and not a ready object.
  for (const auto& answer : {bridge_answer_text(Json{{"a", Json::array({1, "写真"})}}), bridge_answer_text(Json(nullptr)),
                             bridge_answer_text(fail("写真がありません"))})
    page += "  out.push(await run(" + script_json(Json(answer)) + "));\n";
  // Two replies that are not answers: a promise that resolves gives a fixed error, and a rejection
  // in another format passes its own message through.
  page += R"JS(
  out.push(await run('resolve'));
  out.push(await run('webkit'));
  process.stdout.write(JSON.stringify(out));
})();
)JS";
  ASSERT_TRUE(write_file_atomic(script, page, {.flush = false}));
  FILE* node = ::popen(("node " + script).c_str(), "r");
  ASSERT_NE(node, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, node)) output.append(buffer, n);
  ::pclose(node);
  // Parsing without exceptions turns empty or broken output into a value that fails the
  // comparison, and the raw output is then printed.
  EXPECT_EQ(Json::parse(output, nullptr, false),
            Json::parse(R"([{"value":{"a":[1,"写真"]}},{"value":null},{"error":"写真がありません"},)"
                        R"({"error":"the native side did not answer"},{"error":"The page went away"}])"))
      << output;
}

}  // namespace
}  // namespace tarvilo
