/*
 * Turns command requests into calls of the folder operations. Each handler reads its arguments
 * from the context, stops at the first one that fails and passes that error on, then calls one
 * operation and wraps the outcome as JSON. The handlers that rename, trash or transfer also take a
 * file-operation guard once the arguments are read, and keep it in a local until they return. The
 * registration function at the end ties the command names to the handlers.
 */
#include "browse/folder_ops_commands.h"

#include "browse/folder_ops.h"
#include "commands/command_table.h"
#include "commands/update_guard.h"

namespace tarvilo::browse {

namespace {

Result<Json> reveal_file_command(CommandContext& ctx) {
  auto path = ctx.args.string("path");
  if (!path) return fail(path.error());
  if (auto st = reveal_file(*path); !st) return fail(st.error());
  return Json(nullptr);
}

Result<Json> reveal_directory_command(CommandContext& ctx) {
  auto path = ctx.args.string("path");
  if (!path) return fail(path.error());
  if (auto st = reveal_directory(*path); !st) return fail(st.error());
  return Json(nullptr);
}

Result<Json> rename_directory_command(CommandContext& ctx) {
  auto path = ctx.args.string("path");
  if (!path) return fail(path.error());
  auto name = ctx.args.string("name");
  if (!name) return fail(name.error());
  // Taken only after both arguments are read, so an incomplete request fails without beginning a
  // file operation. It has to be a named local: a temporary would be gone before rename_directory
  // runs.
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  auto renamed = rename_directory(*path, *name);
  if (!renamed) return fail(renamed.error());
  // Unlike the reveal and trash commands, which answer null, this hands back the value that
  // rename_directory produced.
  return Json(*renamed);
}

Result<Json> trash_images_command(CommandContext& ctx) {
  auto paths = ctx.args.strings("paths");
  if (!paths) return fail(paths.error());
  // The texts go on as sent (messages quote them); the paths are checked.
  if (auto checked = ctx.args.paths("paths"); !checked) return fail(checked.error());
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  if (auto st = trash_images(*paths); !st) return fail(st.error());
  return Json(nullptr);
}

Result<Json> trash_directory_command(CommandContext& ctx) {
  auto path = ctx.args.string("path");
  if (!path) return fail(path.error());
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  if (auto st = trash_directory(*path); !st) return fail(st.error());
  return Json(nullptr);
}

// The match is exact, so "Copy" or an empty text is refused with an error naming the "mode"
// argument; no mode is assumed as a default.
Result<TransferMode> read_mode(const Args& args) {
  auto text = args.string("mode");
  if (!text) return fail(text.error());
  if (*text == "copy") return TransferMode::Copy;
  if (*text == "move") return TransferMode::Move;
  return fail(args.invalid("mode", "unknown variant `" + *text + "`, expected `copy` or `move`"));
}

Result<Json> transfer_images_command(CommandContext& ctx) {
  auto paths = ctx.args.strings("paths");
  if (!paths) return fail(paths.error());
  if (auto checked = ctx.args.paths("paths"); !checked) return fail(checked.error());
  auto destination = ctx.args.string("destination");
  if (!destination) return fail(destination.error());
  // As with the list of paths, only the outcome of the check is used; transfer_images gets the
  // destination text as sent.
  if (auto checked = ctx.args.path("destination"); !checked) return fail(checked.error());
  auto mode = read_mode(ctx.args);
  if (!mode) return fail(mode.error());
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  auto targets = transfer_images(*paths, *destination, *mode);
  if (!targets) return fail(targets.error());
  return Json(*targets);
}

}  // namespace

void register_folder_ops_commands(CommandTable& table) {
  table.set("reveal_file", reveal_file_command);
  table.set("reveal_directory", reveal_directory_command);
  table.set("rename_directory", rename_directory_command);
  table.set("trash_images", trash_images_command);
  table.set("trash_directory", trash_directory_command);
  table.set("transfer_images", transfer_images_command);
}

}  // namespace tarvilo::browse
