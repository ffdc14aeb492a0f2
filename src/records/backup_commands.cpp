/*
 * Adapts the five backup commands to the backup functions: each handler reads its arguments from
 * the context, calls one function, and answers its result as JSON or its error unchanged. Handlers
 * that create, restore or delete read their arguments first and then hold the guard of
 * begin_file_operation until they return. The preview and the listing only read, so they take no
 * guard.
 */
#include "records/backup_commands.h"

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "records/backup.h"

namespace tarvilo {

namespace {

struct FolderRequest {
  std::filesystem::path folder;
  bool include_subfolders = false;
};

// Shared by creating and previewing, so both read the same choice in the same way. The folder is
// read first, so its error is the one reported when both arguments are bad.
Result<FolderRequest> read_folder_request(const Args& args) {
  auto folder = args.path("folder");
  if (!folder) return fail(folder.error());
  auto include = args.boolean("includeSubfolders");
  if (!include) return fail(include.error());
  return FolderRequest{std::move(*folder), *include};
}

Result<Json> create_backup_command(CommandContext& ctx) {
  auto request = read_folder_request(ctx.args);
  if (!request) return fail(request.error());
  // A refusal here comes before any backup work starts. The guard must stay in this outer scope,
  // since it has to outlive make_backup.
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  auto path = make_backup(request->folder, request->include_subfolders);
  if (!path) return fail(path.error());
  return Json(*path);
}

Result<Json> preview_backup_command(CommandContext& ctx) {
  auto request = read_folder_request(ctx.args);
  if (!request) return fail(request.error());
  auto counts = count_backup_sources(request->folder, request->include_subfolders);
  if (!counts) return fail(counts.error());
  Json out = Json::object();
  out["folderCount"] = counts->folders;
  out["fileCount"] = counts->files;
  return out;
}

Result<Json> list_backups_command(CommandContext& ctx) {
  auto folder = ctx.args.path("folder");
  if (!folder) return fail(folder.error());
  return list_backups(*folder);
}

Result<Json> restore_backup_command(CommandContext& ctx) {
  auto folder = ctx.args.path("folder");
  if (!folder) return fail(folder.error());
  auto backup = ctx.args.path("backupPath");
  if (!backup) return fail(backup.error());
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  // Success carries no data, so the answer is a JSON null; a failure is passed on as the command's
  // error.
  if (auto st = restore_backup(*folder, *backup); !st) return fail(st.error());
  return Json(nullptr);
}

Result<Json> delete_backup_command(CommandContext& ctx) {
  auto backup = ctx.args.path("backupPath");
  if (!backup) return fail(backup.error());
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  if (auto st = delete_backup(*backup); !st) return fail(st.error());
  return Json(nullptr);
}

}  // namespace

void register_backup_commands(CommandTable& table) {
  table.set("create_backup", create_backup_command);
  table.set("preview_backup", preview_backup_command);
  table.set("list_backups", list_backups_command);
  table.set("restore_backup", restore_backup_command);
  table.set("delete_backup", delete_backup_command);
}

}  // namespace tarvilo
