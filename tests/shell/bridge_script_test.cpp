#include <gtest/gtest.h>

#include "shell/gtk_shell.h"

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
  std::string bad = "a\xff" "b";
  std::string text = script_json(Json(bad));
  EXPECT_EQ(text, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(BridgeScript, CarriesTheWindowLabelAsALiteral) {
  std::string s = bridge_script("contact-sheet");
  EXPECT_NE(s.find("label: \"contact-sheet\""), std::string::npos);
  EXPECT_EQ(s.find("__LABEL__"), std::string::npos);
  std::string odd = bridge_script("a\"b");
  EXPECT_NE(odd.find("label: \"a\\\"b\""), std::string::npos);
}

}  // namespace
}  // namespace tarvilo
