/*
 * Checks the application menu against a fake shell: its layout, its labels in two languages, and
 * where its events go. The fixture builds the menu, installs it in the shell and stores the
 * handles in AppMenu, which update_menu_language needs to relabel entries. Tests then call the
 * menu functions directly and read what the shell recorded. The two label tables serve as the
 * expected texts.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/menu.h"
#include "tests/support/fake_shell.h"

namespace tarvilo {
namespace {

// Must cover the same 25 ids as the Japanese table, or a label left in the wrong language would go
// unnoticed. The "Tarvilo" title has no entry because it stays the same.
const std::vector<std::pair<std::string, std::string>> kEnglish = {
    {"menu:edit", "Edit"}, {"menu:view", "View"}, {"menu:settings", "Settings"}, {"menu:window", "Window"},
    {"menu:help", "Help"}, {"open-settings", "Settings…"}, {"open-manual", "Tarvilo Manual"},
    {"report-problem", "Report a Problem…"}, {"check-updates", "Check for Updates…"},
    {"predefined:about", "About Tarvilo"}, {"predefined:services", "Services"}, {"predefined:hide", "Hide Tarvilo"},
    {"predefined:hide-others", "Hide Others"}, {"predefined:show-all", "Show All"},
    {"predefined:quit", "Quit Tarvilo"}, {"predefined:undo", "Undo"}, {"predefined:redo", "Redo"},
    {"predefined:cut", "Cut"}, {"predefined:copy", "Copy"}, {"predefined:paste", "Paste"},
    {"predefined:select-all", "Select All"}, {"predefined:fullscreen", "Toggle Full Screen"},
    {"predefined:minimize", "Minimize"}, {"predefined:close-window", "Close Window"},
    {"predefined:bring-all-to-front", "Bring All to Front"},
};
// The order matters here: the layout test compares handle i with entry i, so a new menu entry must
// be inserted at its position in the menu.
const std::vector<std::pair<std::string, std::string>> kJapanese = {
    {"menu:edit", "編集"}, {"menu:view", "表示"}, {"menu:settings", "設定"}, {"menu:window", "ウインドウ"},
    {"menu:help", "ヘルプ"}, {"open-settings", "設定を開く…"}, {"open-manual", "Tarvilo マニュアル"},
    {"report-problem", "問題を報告…"}, {"check-updates", "アップデートを確認…"},
    {"predefined:about", "Tarvilo について"}, {"predefined:services", "サービス"},
    {"predefined:hide", "Tarvilo を隠す"}, {"predefined:hide-others", "ほかを隠す"},
    {"predefined:show-all", "すべてを表示"}, {"predefined:quit", "Tarvilo を終了"}, {"predefined:undo", "元に戻す"},
    {"predefined:redo", "やり直す"}, {"predefined:cut", "カット"}, {"predefined:copy", "コピー"},
    {"predefined:paste", "ペースト"}, {"predefined:select-all", "すべてを選択"},
    {"predefined:fullscreen", "フルスクリーンにする"}, {"predefined:minimize", "しまう"},
    {"predefined:close-window", "ウインドウを閉じる"}, {"predefined:bring-all-to-front", "すべてを手前に移動"},
};

// "label [accelerator]" lines of a menu tree, "—" for separators.
void flatten(const std::vector<MenuItemSpec>& items, std::vector<std::string>& out, const std::string& indent = "") {
  // Walks depth first, each parent before its children, with two more blanks per level. A
  // separator yields its dash and its children are not visited.
  for (const auto& i : items) {
    if (i.separator) {
      out.push_back(indent + "—");
      continue;
    }
    out.push_back(indent + i.label + (i.accelerator.empty() ? "" : " [" + i.accelerator + "]"));
    flatten(i.children, out, indent + "  ");
  }
}

// gtest constructs a new fixture for each test, so a poisoned lock or an erased window does not
// carry over to the next one.
struct MenuTest : ::testing::Test {
  testing::FakeShell shell{{"main", "compare"}};
  AppMenu menu;
  MenuTest() {
    auto built = build_app_menu();
    // This is the single set_menu call that the language test expects to find in the counter.
    shell.set_menu(built.bar);
    **menu.handles.lock() = built.handles;
  }
};

TEST_F(MenuTest, BarHasTheEntriesInOrderWithJapaneseLabelsAndTwoShortcuts) {
  std::vector<std::string> lines;
  flatten(shell.menu, lines);
  const std::vector<std::string> expected = {
      "Tarvilo", "  Tarvilo について", "  —", "  サービス", "  —", "  Tarvilo を隠す", "  ほかを隠す",
      "  すべてを表示", "  —", "  Tarvilo を終了",
      "編集", "  元に戻す", "  やり直す", "  —", "  カット", "  コピー", "  ペースト", "  すべてを選択",
      "表示", "  フルスクリーンにする",
      "設定", "  設定を開く… [<Primary>comma]",
      "ウインドウ", "  しまう", "  ウインドウを閉じる", "  —", "  すべてを手前に移動",
      "ヘルプ", "  Tarvilo マニュアル [F1]", "  アップデートを確認…", "  問題を報告…",
  };
  EXPECT_EQ(lines, expected);
  auto handles = build_app_menu().handles;
  // A fatal check, because the loop below indexes kJapanese and a longer handle list would read
  // past its end.
  ASSERT_EQ(handles.size(), 25u);
  for (size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(handles[i], kJapanese[i].first);
}

TEST_F(MenuTest, LanguageSwitchesEveryLabelInPlace) {
  // The language code must match exactly: "EN", an unknown code and an empty one all give
  // Japanese. The closing pair of "en" shows that switching back works and that repeating a
  // language does no harm.
  struct Case {
    const char* language;
    const std::vector<std::pair<std::string, std::string>>* labels;
  } cases[] = {{"en", &kEnglish}, {"ja", &kJapanese}, {"EN", &kJapanese}, {"fr", &kJapanese},
               {"", &kJapanese},   {"en", &kEnglish},  {"en", &kEnglish}};
  for (const auto& c : cases) {
    auto r = update_menu_language(menu, shell, c.language);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    for (const auto& [id, label] : *c.labels) EXPECT_EQ(shell.menu_labels[id], label) << c.language << " " << id;
    EXPECT_EQ(shell.menu[0].label, "Tarvilo");  // the application menu's title never changes
    EXPECT_EQ(shell.set_menu_calls, 1);         // relabelled, not rebuilt
  }
}

TEST_F(MenuTest, PoisonedMenuLockChangesNothing) {
  // Poisoning needs access to the lock itself, hence the variant that ignores poison. The update
  // must then fail before it relabels anything, which the unchanged Japanese label shows.
  menu.handles.lock_ignoring_poison().poison();
  EXPECT_EQ(update_menu_language(menu, shell, "en").error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(shell.menu_labels["open-manual"], "Tarvilo マニュアル");
}

TEST_F(MenuTest, EventsReachTheirWindows) {
  on_menu_event(shell, "open-manual", "maker.example");
  on_menu_event(shell, "open-settings", "maker.example");
  on_menu_event(shell, "check-updates", "maker.example");
  on_menu_event(shell, "predefined:quit", "maker.example");
  on_menu_event(shell, "unknown", "maker.example");
  // Five calls leave three events: the predefined quit entry and the unknown id emit nothing. The
  // check is fatal because the lines below index the list.
  ASSERT_EQ(shell.events.size(), 3u);
  EXPECT_EQ(shell.events[0].name, "open-manual");
  EXPECT_EQ(shell.events[0].target, "");
  EXPECT_EQ(shell.events[1].name, "open-settings");
  EXPECT_EQ(shell.events[1].target, "");
  EXPECT_EQ(shell.events[2].name, "check-updates");
  // The update check goes to the "main" window alone, although the fixture also has "compare".
  EXPECT_EQ(shell.events[2].target, "main");
  for (const auto& e : shell.events) EXPECT_TRUE(e.payload.is_null());
  EXPECT_TRUE(shell.opened_urls.empty());

  // Without its target window the update check is dropped, so the count stays at three.
  shell.windows.erase("main");
  on_menu_event(shell, "check-updates", "maker.example");
  EXPECT_EQ(shell.events.size(), 3u);
}

TEST_F(MenuTest, ProblemReportOpensThePageOrShowsTheDialog) {
  on_menu_event(shell, "report-problem", "maker.example");
  // The last argument of on_menu_event supplies the host of the report page.
  EXPECT_EQ(shell.opened_urls, std::vector<std::string>{"https://maker.example/report.php?from=app"});
  EXPECT_TRUE(shell.messages.empty());
  // From here the shell refuses to open the page. The dialog must then carry the shell's own error
  // on a second line, below the translated sentence.
  shell.open_url_error = "no default browser";
  on_menu_event(shell, "report-problem", "maker.example");
  ASSERT_EQ(shell.messages.size(), 1u);
  EXPECT_EQ(shell.messages[0].title, "Tarvilo");
  EXPECT_EQ(shell.messages[0].text, "報告フォームを開けませんでした。\nno default browser");
}

}  // namespace
}  // namespace tarvilo
