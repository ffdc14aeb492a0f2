/*
 * Puts the display and analysis routines behind named commands. A handler reads its arguments from
 * the CommandContext, calls its routine and turns the answer into Json, or passes on the first
 * error it meets; the EXIF index is the exception for single photos, which it skips. Handlers that
 * work on picture data also take a private copy of the shared cache limits. Nothing can be called
 * by name until register_analysis_commands has filled the table.
 */
#include "imaging/analysis_commands.h"

#include "commands/command_table.h"
#include "commands/states.h"
#include "core/paths.h"
#include "commands/update_guard.h"
#include "exif/summaries.h"
#include "imaging/focus.h"
#include "imaging/horizon.h"
#include "imaging/transformed_preview.h"

namespace tarvilo {

namespace {

// Copies the limits out under their lock. The guard ends with this function, so a slow decode that
// follows does not hold up others who need the limits. The first star opens the Result, the second
// goes through the guard.
Result<CacheLimits> copy_limits(CommandContext& ctx) {
  auto guard = ctx.state<CacheConfig>().limits.lock();
  if (!guard) return fail(guard.error());
  return **guard;
}

// path_from_arg serves only as a check here: its converted path is dropped and the caller gets the
// argument's own text.
Result<std::string> image_path_arg(CommandContext& ctx) {
  auto image = ctx.args.string("imagePath");
  if (!image) return fail(image.error());
  if (auto checked = path_from_arg(*image); !checked) return fail(checked.error());
  return *image;
}

Result<Json> decode_raw_for_display_command(CommandContext& ctx) {
  auto image = image_path_arg(ctx);
  if (!image) return fail(image.error());
  auto transform = read_transform_arg(ctx.args);
  if (!transform) return fail(transform.error());
  auto limits = copy_limits(ctx);
  if (!limits) return fail(limits.error());
  auto shown = decode_raw_for_display_task(*image, *limits, *transform);
  if (!shown) return fail(shown.error());
  return Json(path_text(*shown));
}

// The rows go into an array of label and value pairs rather than an object, which keeps their
// order and lets a label occur twice.
Result<Json> read_exif_command(CommandContext& ctx) {
  auto image = image_path_arg(ctx);
  if (!image) return fail(image.error());
  auto rows = exif::read_exif_rows(*image);
  if (!rows) return fail(rows.error());
  Json out = Json::array();
  for (const auto& r : *rows) out.push_back(Json{{"label", r.label}, {"value", r.value}});
  return out;
}

// Never fails because of a photo: unreadable files and files without EXIF
// are left out, so an empty or fully unreadable list answers {}.
Result<Json> read_exif_index_command(CommandContext& ctx) {
  auto paths = ctx.args.strings("paths", kMaxPathsPerCall);
  if (!paths) return fail(paths.error());
  Json out = Json::object();
  for (const std::string& p : *paths) {
    if (!path_from_arg(p)) continue;
    auto entry = exif::read_exif_index_entry(p);
    if (!entry) continue;
    // The key is the path exactly as the caller sent it, so answers can be matched to requests. A
    // path listed twice yields one entry, the later reading replacing the earlier.
    out[p] = Json{{"camera", entry->camera},
                  {"lens", entry->lens},
                  {"focalLength", entry->focal_length},
                  {"iso", entry->iso},
                  {"takenAt", entry->taken_at}};
  }
  return out;
}

Result<Json> get_focus_warnings_command(CommandContext& ctx) {
  auto paths = ctx.args.strings("paths");
  if (!paths) return fail(paths.error());
  // Scores are written into each photo's folder: a path that names no
  // folder of its own is refused, not taken against the working folder.
  if (auto checked = ctx.args.paths("paths"); !checked) return fail(checked.error());
  // Three cases: a malformed cachedOnly is an error, an absent one counts as false, and a given
  // one is used as it is.
  auto cached_only = ctx.args.optional_boolean("cachedOnly");
  if (!cached_only) return fail(cached_only.error());
  return get_focus_warnings(*paths, cached_only->value_or(false));
}

Result<Json> flush_focus_cache_command(CommandContext&) {
  // The guard must stay in a named local: it is then held until the handler returns and so spans
  // the whole flush.
  auto guard = begin_file_operation(true);
  if (!guard) return fail(guard.error());
  if (auto flushed = flush_focus_cache(); !flushed) return fail(flushed.error());
  return Json(nullptr);
}

Result<Json> detect_horizon_command(CommandContext& ctx) {
  auto image = image_path_arg(ctx);
  if (!image) return fail(image.error());
  auto limits = copy_limits(ctx);
  if (!limits) return fail(limits.error());
  auto angle = detect_horizon(*image, *limits);
  if (!angle) return fail(angle.error());
  // Two layers are opened here: a failed Result has already returned above, and an empty optional
  // means no horizon was found and answers null. The test asks whether a value is present, so a
  // level picture with angle 0 still answers 0.
  return *angle ? Json(**angle) : Json(nullptr);
}

}  // namespace

void register_analysis_commands(CommandTable& table) {
  table.set("decode_raw_for_display", decode_raw_for_display_command);
  table.set("read_exif", read_exif_command);
  table.set("read_exif_index", read_exif_index_command);
  table.set("get_focus_warnings", get_focus_warnings_command);
  table.set("flush_focus_cache", flush_focus_cache_command);
  table.set("detect_horizon", detect_horizon_command);
}

}  // namespace tarvilo
