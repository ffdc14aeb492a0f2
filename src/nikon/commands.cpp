/*
 * Registers the info and develop commands along with the two export commands, and does the work
 * behind the develop one. A handler reads its arguments one by one and stops at the first error,
 * so no render or query starts on a half-read request. The info handler then asks the bridge,
 * while the develop handler passes its parsed values to develop_nikon_preview_task, which renders,
 * reads the orientation and turns the result.
 */
#include "nikon/commands.h"

#include "commands/command_table.h"
#include "core/paths.h"
#include "imaging/transformed_preview.h"
#include "nikon/bridge.h"
#include "nikon/nksc_export.h"
#include "nikon/renders.h"
#include "nikon/texts.h"
#include "nikon/xmp_export.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

Result<fs::path> image_arg(CommandContext& ctx) {
  auto image = ctx.args.string("imagePath");
  if (!image) return fail(image.error());
  return path_from_arg(*image);
}

Result<Json> get_nikon_info_command(CommandContext& ctx) {
  auto image = image_arg(ctx);
  if (!image) return fail(image.error());
  auto info = query_nikon_info(*image);
  if (!info) return fail(info.error());
  // The bridge's JSON text is parsed back so that the reply carries an object, not a quoted
  // string.
  return Json::parse(nikon_info_to_json(*info));
}

Result<Json> develop_nikon_preview_command(CommandContext& ctx) {
  auto image = image_arg(ctx);
  if (!image) return fail(image.error());
  auto settings_json = ctx.args.value("settings");
  if (!settings_json) return fail(settings_json.error());
  auto settings = nikon_develop_from_json(*settings_json);
  if (!settings) return fail(ctx.args.invalid("settings", settings.error()));
  auto transform = read_transform_arg(ctx.args);
  if (!transform) return fail(transform.error());
  auto full = ctx.args.boolean("fullResolution");
  if (!full) return fail(full.error());
  auto path = develop_nikon_preview_task(*image, *settings, *transform, *full);
  if (!path) return fail(path.error());
  return Json(path_text(*path));
}

}  // namespace

Result<fs::path> develop_nikon_preview_task(const fs::path& image, const NikonDevelop& settings,
                                            const std::optional<Transform>& transform, bool full_resolution) {
  // The third argument asks for a preview, hence the negation of full_resolution.
  auto render = render_nikon_raw(image, settings, !full_resolution, false);
  if (!render) return fail(render.error());
  auto orientation = read_exif_orientation(image);
  if (!orientation) return fail(orientation.error());
  // A missing transform becomes a default one, so the orientation is still handed on and the photo
  // turned.
  return render_transformed_preview(*render, transform.value_or(Transform{}), *orientation);
}

void register_nikon_commands(CommandTable& table) {
  table.set("get_nikon_info", get_nikon_info_command);
  table.set("develop_nikon_preview", develop_nikon_preview_command);
  register_nksc_export_command(table);
  register_xmp_export_command(table);
}

}  // namespace tarvilo
