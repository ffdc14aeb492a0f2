/*
 * Answers the front-end's browse commands: arguments are read from the context, handed to the
 * blocking work, and the result is turned into JSON. Handlers that take arguments stop at the
 * first one that fails, so no work starts on a half-read request. The two folder commands share
 * read_listing_request and work on a copy of the TakenAtCache held in the context's state;
 * browsing also holds a scan job, whose flag carries a cancellation into the running scan.
 */
#include "browse/commands.h"

#include "browse/browse.h"
#include "browse/folder_choice.h"
#include "browse/folder_ops_commands.h"
#include "browse/folder_tree.h"
#include "browse/scan_jobs.h"

namespace tarvilo::browse {

namespace {

// Two layers are unwrapped: an outer failure means the argument could not be read, while an empty
// optional means it was not given and yields FileName. Text that names no key is refused rather
// than replaced by the default.
Result<SortKey> read_sort_key(const Args& args) {
  auto text = args.optional_string("sortKey");
  if (!text) return fail(std::move(text).error());
  if (!*text) return SortKey::FileName;
  if (auto key = sort_key_from_text(**text)) return *key;
  return fail(args.invalid("sortKey", "unknown variant `" + **text + "`, expected one of `fileName`, `modifiedAt`, `takenAt`"));
}

Result<SortDirection> read_sort_direction(const Args& args) {
  auto text = args.optional_string("sortDirection");
  if (!text) return fail(std::move(text).error());
  if (!*text) return SortDirection::Asc;
  if (auto dir = sort_direction_from_text(**text)) return *dir;
  return fail(args.invalid("sortDirection", "unknown variant `" + **text + "`, expected `asc` or `desc`"));
}

// path, sortKey, sortDirection and includeSubfolders, which both folder
// commands read in this order. The path stays text: it is answered back
// exactly as received.
Result<ListingRequest> read_listing_request(const Args& args, bool include_required) {
  ListingRequest r;
  auto path = args.string("path");
  if (!path) return fail(std::move(path).error());
  // Only the success of this second read counts. A path it refuses fails here, before the sort
  // arguments are looked at.
  if (auto checked = args.path("path"); !checked) return fail(std::move(checked).error());
  r.path = std::move(*path);
  auto key = read_sort_key(args);
  if (!key) return fail(std::move(key).error());
  r.key = *key;
  auto dir = read_sort_direction(args);
  if (!dir) return fail(std::move(dir).error());
  r.direction = *dir;
  // Refreshing must say whether subfolders count; browsing may leave it out, which means false.
  if (include_required) {
    auto inc = args.boolean("includeSubfolders");
    if (!inc) return fail(std::move(inc).error());
    r.include_subfolders = *inc;
  } else {
    auto inc = args.optional_boolean("includeSubfolders");
    if (!inc) return fail(std::move(inc).error());
    r.include_subfolders = inc->value_or(false);
  }
  return r;
}

Result<Json> browse_directory(CommandContext& ctx) {
  auto request = read_listing_request(ctx.args, false);
  if (!request) return fail(std::move(request).error());
  auto on_progress = ctx.args.channel("onProgress");
  if (!on_progress) return fail(std::move(on_progress).error());
  auto on_initial = ctx.args.channel("onInitial");
  if (!on_initial) return fail(std::move(on_initial).error());
  auto initial = ctx.args.optional_boolean("initialDisplay");
  if (!initial) return fail(std::move(initial).error());
  ScanJobs& jobs = ctx.state<ScanJobs>();
  // A copy sharing the entries and the dirty flag.
  const TakenAtCache cache = ctx.state<TakenAtCache>();

  // Registered after the last argument is read, so a bad argument returns without touching the
  // scan jobs.
  auto reg = register_scan_job(jobs, ctx.window);
  if (!reg) return fail(std::move(reg).error());
  // The references captured here stay valid because the work runs before this call returns. An
  // exception inside it comes back as a failed listing, so the release below is reached then too.
  auto listing = listing_or_failure(
      [&] { return browse_directory_task(*request, initial->value_or(false), *on_progress, *on_initial, cache, reg->flag); });
  reg->guard.release();  // before the answer, so the entry never outlives the scan
  if (!listing) return fail(std::move(listing).error());
  return listing_to_json(*listing);
}

Result<Json> refresh_directory(CommandContext& ctx) {
  auto request = read_listing_request(ctx.args, true);
  if (!request) return fail(std::move(request).error());
  auto fingerprint = ctx.args.string("fingerprint");
  if (!fingerprint) return fail(std::move(fingerprint).error());
  const TakenAtCache cache = ctx.state<TakenAtCache>();
  auto listing = refresh_directory_task(*request, *fingerprint, cache);
  if (!listing) return fail(std::move(listing).error());
  // The outer Result holds a value but the inner optional is empty: the folder is unchanged, which
  // the caller sees as JSON null.
  if (!*listing) return Json(nullptr);
  return listing_to_json(**listing);
}

Result<Json> list_subdirectories(CommandContext& ctx) {
  auto path = ctx.args.string("path");
  if (!path) return fail(std::move(path).error());
  if (auto checked = ctx.args.path("path"); !checked) return fail(std::move(checked).error());
  auto items = list_subdirectories_task(*path);
  if (!items) return fail(std::move(items).error());
  return subfolders_to_json(*items);
}

// None becomes JSON null, not an empty string.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Result<Json> pick_directory_command(CommandContext& ctx) { return optional_text(pick_directory(*ctx.shell)); }

Result<Json> find_dropped_directory_command(CommandContext& ctx) {
  auto paths = ctx.args.strings("paths");
  if (!paths) return fail(std::move(paths).error());
  return optional_text(find_dropped_directory(*paths));
}

// The path is read as plain text, without the args.path check, so one that path_from_arg refuses
// answers false instead of an error.
Result<Json> check_file_exists_command(CommandContext& ctx) {
  auto path = ctx.args.string("path");
  if (!path) return fail(std::move(path).error());
  return Json(check_file_exists(*path));
}

}  // namespace

void register_browse_commands(CommandTable& table) {
  table.set("browse_directory", browse_directory);
  table.set("refresh_directory", refresh_directory);
  table.set("list_subdirectories", list_subdirectories);
  table.set("pick_directory", pick_directory_command);
  table.set("find_dropped_directory", find_dropped_directory_command);
  table.set("check_file_exists", check_file_exists_command);
  register_folder_ops_commands(table);
}

}  // namespace tarvilo::browse
