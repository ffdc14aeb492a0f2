// The native menu bar of "main": the usual application, edit, view and window
// entries, the settings item and the help menu. Built once at start with the
// Japanese labels; the front-end switches the language with
// update_menu_language, which relabels the entries in place.
#pragma once
#include <string>
#include <vector>

#include "commands/shell_api.h"
#include "core/json.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"

namespace tarvilo {

class CommandTable;

// Ids of the standard entries start with this prefix; the shell performs
// their actions itself (edit commands on the focused web view, quit,
// minimise, ...), so they never reach on_menu_event's table.
inline constexpr std::string_view kPredefinedPrefix = "predefined:";

// The managed state: the ids of the 25 entries whose labels change with the
// language, in the order they are relabelled.
struct AppMenu {
  Poisonable<std::vector<std::string>> handles;
};

struct AppMenuBuild {
  std::vector<MenuItemSpec> bar;
  std::vector<std::string> handles;
};

// The menu bar with the Japanese labels and its 25 relabelled ids.
AppMenuBuild build_app_menu();

// The label of an id in one language ("en" exactly chooses English; any
// other text Japanese). Empty for an id the menu does not have.
std::string menu_label(const std::string& id, const std::string& language);

// Relabels every handle; null, or the poisoned-lock text.
Result<Json> update_menu_language(AppMenu& menu, Shell& shell, const std::string& language);

// The menu-event handler: the three events and the problem-report page (on
// the maker's host, a build setting); any other id does nothing.
void on_menu_event(Shell& shell, const std::string& id, const std::string& maker_host);

// update_menu_language.
void register_menu_commands(CommandTable& table);

}  // namespace tarvilo
