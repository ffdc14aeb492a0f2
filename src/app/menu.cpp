/*
 * Builds the native menu bar from one label table and answers clicks on the program's own items.
 * build_app_menu lays out the bar and lists the ids to relabel; set-up installs the bar and keeps
 * the ids in AppMenu, from which update_menu_language later relabels the entries under the lock.
 * The id string ties the parts together: it finds the label in kEntries, names the entry to the
 * shell and selects the branch in on_menu_event.
 */
#include "app/menu.h"

#include <array>

#include "commands/command_table.h"

namespace tarvilo {

namespace {

struct Entry {
  const char* id;
  const char* ja;
  const char* en;
};

// The 25 relabelled entries, in the order update_menu_language walks them:
// submenus, the four items, then the standard entries.
constexpr std::array<Entry, 25> kEntries = {{
    {"menu:edit", "編集", "Edit"},
    {"menu:view", "表示", "View"},
    {"menu:settings", "設定", "Settings"},
    {"menu:window", "ウインドウ", "Window"},
    {"menu:help", "ヘルプ", "Help"},
    {"open-settings", "設定を開く…", "Settings…"},
    {"open-manual", "Tarvilo マニュアル", "Tarvilo Manual"},
    {"report-problem", "問題を報告…", "Report a Problem…"},
    {"check-updates", "アップデートを確認…", "Check for Updates…"},
    {"predefined:about", "Tarvilo について", "About Tarvilo"},
    {"predefined:services", "サービス", "Services"},
    {"predefined:hide", "Tarvilo を隠す", "Hide Tarvilo"},
    {"predefined:hide-others", "ほかを隠す", "Hide Others"},
    {"predefined:show-all", "すべてを表示", "Show All"},
    {"predefined:quit", "Tarvilo を終了", "Quit Tarvilo"},
    {"predefined:undo", "元に戻す", "Undo"},
    {"predefined:redo", "やり直す", "Redo"},
    {"predefined:cut", "カット", "Cut"},
    {"predefined:copy", "コピー", "Copy"},
    {"predefined:paste", "ペースト", "Paste"},
    {"predefined:select-all", "すべてを選択", "Select All"},
    {"predefined:fullscreen", "フルスクリーンにする", "Toggle Full Screen"},
    {"predefined:minimize", "しまう", "Minimize"},
    {"predefined:close-window", "ウインドウを閉じる", "Close Window"},
    {"predefined:bring-all-to-front", "すべてを手前に移動", "Bring All to Front"},
}};

// The id must be in kEntries: menu_label answers an empty string for an unknown one, and the entry
// would have no text.
MenuItemSpec item(const char* id, const char* accelerator = "") {
  return MenuItemSpec{id, menu_label(id, "ja"), accelerator, false, {}};
}
MenuItemSpec separator() { return MenuItemSpec{"", "", "", true, {}}; }
MenuItemSpec submenu(const char* id, std::string label, std::vector<MenuItemSpec> children) {
  return MenuItemSpec{id, std::move(label), "", false, std::move(children)};
}

}  // namespace

// Walks the table and returns at the first match, so a second entry with the same id would never
// be used. The language test is exact: "menu:edit" gives "Edit" for "en", but the Japanese label
// for "EN".
std::string menu_label(const std::string& id, const std::string& language) {
  for (const auto& e : kEntries)
    if (id == e.id) return language == "en" ? e.en : e.ja;
  return "";
}

AppMenuBuild build_app_menu() {
  AppMenuBuild b;
  // The standard entries carry no shortcuts of their own here: on this
  // platform a window accelerator would take Ctrl+Z, Ctrl+C ... away from the
  // page, whose key map and text fields own them.
  b.bar.push_back(submenu("", "Tarvilo",
                          {item("predefined:about"), separator(), item("predefined:services"), separator(),
                           item("predefined:hide"), item("predefined:hide-others"), item("predefined:show-all"),
                           separator(), item("predefined:quit")}));
  b.bar.push_back(submenu("menu:edit", menu_label("menu:edit", "ja"),
                          {item("predefined:undo"), item("predefined:redo"), separator(), item("predefined:cut"),
                           item("predefined:copy"), item("predefined:paste"), item("predefined:select-all")}));
  b.bar.push_back(submenu("menu:view", menu_label("menu:view", "ja"), {item("predefined:fullscreen")}));
  b.bar.push_back(submenu("menu:settings", menu_label("menu:settings", "ja"), {item("open-settings", "<Primary>comma")}));
  b.bar.push_back(submenu("menu:window", menu_label("menu:window", "ja"),
                          {item("predefined:minimize"), item("predefined:close-window"), separator(),
                           item("predefined:bring-all-to-front")}));
  b.bar.push_back(submenu("menu:help", menu_label("menu:help", "ja"),
                          {item("open-manual", "F1"), item("check-updates"), item("report-problem")}));
  // The ids come from the table, not from the bar, so an entry added to the bar alone is never
  // relabelled. The application submenu has an empty id and no table entry, which keeps its title
  // "Tarvilo" in both languages.
  for (const auto& e : kEntries) b.handles.push_back(e.id);
  return b;
}

Result<Json> update_menu_language(AppMenu& menu, Shell& shell, const std::string& language) {
  // A poisoned lock returns before the first label is touched, so the menu keeps its language.
  auto handles = menu.handles.lock();
  if (!handles) return fail(handles.error());
  // Held for all labels, so two calls never interleave their languages.
  for (const auto& id : **handles) shell.set_menu_label(id, menu_label(id, language));
  return Json(nullptr);
}

void on_menu_event(Shell& shell, const std::string& id, const std::string& maker_host) {
  if (id == "open-settings" || id == "open-manual") {
    shell.emit(id, Json(nullptr));
  } else if (id == "check-updates") {
    // Addressed to "main" alone and dropped when that window is gone, whereas the two events above
    // name no window.
    if (shell.has_window("main")) shell.emit(id, Json(nullptr), "main");
  } else if (id == "report-problem") {
    auto opened = shell.open_url("https://" + maker_host + "/report.php?from=app");
    // A menu click has no caller to take an error, so the failure is told in a message box.
    if (!opened) shell.show_message("Tarvilo", "報告フォームを開けませんでした。\n" + opened.error());
  }
}

void register_menu_commands(CommandTable& table) {
  // A bad language argument is answered before the menu state is looked up. The lookup relies on
  // set-up having registered AppMenu.
  table.set("update_menu_language", [](CommandContext& c) -> Result<Json> {
    auto language = c.args.string("language");
    if (!language) return fail(language.error());
    return update_menu_language(c.state<AppMenu>(), *c.shell, *language);
  });
}

}  // namespace tarvilo
