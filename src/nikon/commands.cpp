#include "nikon/commands.h"

#include <mutex>

#include "commands/command_table.h"
#include "core/paths.h"
#include "nikon/bridge.h"
#include "nikon/renders.h"
#include "nikon/texts.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

std::mutex g_renderer_lock;
TransformedPreviewFn g_renderer;

Result<fs::path> transformed_preview(const fs::path& source, const Transform& t) {
  TransformedPreviewFn fn;
  {
    std::lock_guard<std::mutex> g(g_renderer_lock);
    fn = g_renderer;
  }
  if (fn) return fn(source, t);
  if (transform_changes_nothing(t)) return source;
  return fail(std::string(texts::kTransformUnavailable));
}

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
  return Json::parse(nikon_info_to_json(*info));
}

Result<Json> develop_nikon_preview_command(CommandContext& ctx) {
  auto image = image_arg(ctx);
  if (!image) return fail(image.error());
  auto settings_json = ctx.args.value("settings");
  if (!settings_json) return fail(settings_json.error());
  auto settings = nikon_develop_from_json(*settings_json);
  if (!settings) return fail(ctx.args.invalid("settings", settings.error()));
  auto transform_json = ctx.args.optional_value("transform");
  if (!transform_json) return fail(transform_json.error());
  std::optional<Transform> transform;
  if (*transform_json) {
    auto t = transform_from_json(**transform_json);
    if (!t) return fail(ctx.args.invalid("transform", t.error()));
    transform = *t;
  }
  auto full = ctx.args.boolean("fullResolution");
  if (!full) return fail(full.error());
  auto path = develop_nikon_preview_task(*image, *settings, transform, *full);
  if (!path) return fail(path.error());
  return Json(path_text(*path));
}

}  // namespace

bool transform_changes_nothing(const Transform& t) {
  return t.rotation == 0 && t.orientation_rotation % 360 == 0 && !t.crop;
}

void set_transformed_preview_renderer(TransformedPreviewFn fn) {
  std::lock_guard<std::mutex> g(g_renderer_lock);
  g_renderer = std::move(fn);
}

Result<fs::path> develop_nikon_preview_task(const fs::path& image, const NikonDevelop& settings,
                                            const std::optional<Transform>& transform, bool full_resolution) {
  auto render = render_nikon_raw(image, settings, !full_resolution, false);
  if (!render) return fail(render.error());
  if (!transform) return render;
  return transformed_preview(*render, *transform);
}

void register_nikon_commands(CommandTable& table) {
  table.set("get_nikon_info", get_nikon_info_command);
  table.set("develop_nikon_preview", develop_nikon_preview_command);
}

}  // namespace tarvilo
