/*
 * Connects the imaging commands to the command table. The thumbnail handler checks its arguments,
 * takes a copy of the cache limits and passes both to the thumbnail task, whose result goes back
 * as JSON; the first failure ends the call with its own error.
 */
#include "imaging/commands.h"

#include "commands/command_table.h"
#include "commands/states.h"
#include "core/paths.h"
#include "imaging/analysis_commands.h"
#include "imaging/thumbnails.h"

namespace tarvilo {

namespace {

Result<CacheLimits> current_limits(CommandContext& ctx) {
  auto guard = ctx.state<CacheConfig>().limits.lock();
  if (!guard) return fail(guard.error());
  // Copied while the guard is held, so thumbnail work does not keep the limits locked.
  return **guard;
}

// Runs as a task: the table hands it to the blocking pool.
Result<Json> get_thumbnail_command(CommandContext& ctx) {
  auto image = ctx.args.string("imagePath");
  if (!image) return fail(image.error());
  // Used as a check only; the task receives the original string.
  if (auto checked = path_from_arg(*image); !checked) return fail(checked.error());
  auto regenerate = ctx.args.boolean("regenerate");
  if (!regenerate) return fail(regenerate.error());
  auto limits = current_limits(ctx);
  if (!limits) return fail(limits.error());
  auto thumbnail = get_thumbnail_task(*image, *limits, *regenerate);
  if (!thumbnail) return fail(thumbnail.error());
  return thumbnail_to_json(*thumbnail);
}

}  // namespace

void register_imaging_commands(CommandTable& table) {
  table.set("get_thumbnail", get_thumbnail_command);
  register_analysis_commands(table);
}

}  // namespace tarvilo
