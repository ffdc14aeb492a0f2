// The 59 commands with their kind, and the dispatcher. Subsystems fill in
// handlers with register_<area>_commands(CommandTable&); a name without a
// handler answers kNotImplemented + name.
#pragma once
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "core/blocking_pool.h"

namespace tarvilo {

enum class RunKind { InPlace, Task };

using Handler = std::function<Result<Json>(CommandContext&)>;

struct CommandSpec {
  std::string_view name;
  RunKind kind;
};

inline constexpr size_t kCommandCount = 59;
// Sorted by name length so a lookup compares only the names of one length.
inline constexpr std::array<CommandSpec, kCommandCount> kCommandSpecs = {{
    {"read_exif", RunKind::Task},
    {"export_xmp", RunKind::Task},
    {"clear_cache", RunKind::InPlace},
    {"export_nksc", RunKind::Task},
    {"reveal_file", RunKind::Task},
    {"save_sidecar", RunKind::InPlace},
    {"load_sidecar", RunKind::InPlace},
    {"list_backups", RunKind::Task},
    {"export_image", RunKind::Task},
    {"trash_images", RunKind::Task},
    {"get_thumbnail", RunKind::Task},
    {"create_backup", RunKind::Task},
    {"delete_backup", RunKind::InPlace},
    {"load_sidecars", RunKind::Task},
    {"open_devtools", RunKind::InPlace},
    {"delete_sidecar", RunKind::InPlace},
    {"preview_backup", RunKind::Task},
    {"restore_backup", RunKind::Task},
    {"end_update_job", RunKind::InPlace},
    {"pick_directory", RunKind::Task},
    {"detect_horizon", RunKind::Task},
    {"get_nikon_info", RunKind::Task},
    {"overwrite_image", RunKind::Task},
    {"read_exif_index", RunKind::Task},
    {"get_cache_stats", RunKind::InPlace},
    {"transfer_images", RunKind::Task},
    {"trash_directory", RunKind::Task},
    {"get_cache_config", RunKind::InPlace},
    {"set_cache_config", RunKind::InPlace},
    {"begin_update_job", RunKind::InPlace},
    {"browse_directory", RunKind::Task},
    {"reveal_directory", RunKind::Task},
    {"rename_directory", RunKind::Task},
    {"seal_preparation", RunKind::InPlace},
    {"flush_focus_cache", RunKind::Task},
    {"refresh_directory", RunKind::Task},
    {"check_file_exists", RunKind::InPlace},
    {"download_ai_model", RunKind::Task},
    {"compute_histogram", RunKind::Task},
    {"get_cache_location", RunKind::InPlace},
    {"set_cache_location", RunKind::Task},
    {"get_focus_warnings", RunKind::Task},
    {"cancel_preparation", RunKind::InPlace},
    {"get_ai_model_status", RunKind::InPlace},
    {"list_subdirectories", RunKind::Task},
    {"load_similar_groups", RunKind::InPlace},
    {"save_similar_groups", RunKind::InPlace},
    {"check_export_support", RunKind::Task},
    {"group_similar_images", RunKind::Task},
    {"update_menu_language", RunKind::InPlace},
    {"develop_nikon_preview", RunKind::Task},
    {"try_begin_preparation", RunKind::InPlace},
    {"begin_similar_grouping", RunKind::InPlace},
    {"decode_raw_for_display", RunKind::Task},
    {"find_dropped_directory", RunKind::Task},
    {"develop_generic_preview", RunKind::Task},
    {"cancel_similar_grouping", RunKind::InPlace},
    {"cancel_ai_model_download", RunKind::InPlace},
    {"bring_contact_sheet_to_front", RunKind::InPlace},
}};


class CommandTable {
 public:
  CommandTable();
  // Sets the handler of a listed name; throws std::logic_error for an unknown
  // name or one registered twice (a start-up fault, never a run-time one).
  void set(std::string_view name, Handler handler);
  // Index of a command name or -1; compares by length then bytes, allocates nothing.
  static int find(std::string_view name);
  const Handler* handler(int index) const;

 private:
  std::array<Handler, kCommandCount> handlers_;
};

struct Request {
  std::string_view name;
  Json args;
  std::string window;
  Reply reply;
};

// Process-wide context of the dispatcher.
struct Dispatcher {
  CommandTable table;
  ManagedStates states;
  Shell* shell = nullptr;
  // Where task commands run; tests put a failing one here.
  std::function<void(std::function<void()>)> spawn = spawn_blocking;
};

// True when name is a command: the request's reply is taken and answered
// exactly once. False otherwise: the request is left untouched, unanswered,
// for the shell to deal with.
bool dispatch_command(Dispatcher& d, Request& request);

}  // namespace tarvilo
