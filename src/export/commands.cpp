/*
 * Turns the JSON arguments of the export commands into typed values, runs the matching task and
 * turns its result back into JSON. Each handler reads its arguments first and returns at the first
 * error, so a bad call ends before any image work starts. The two commands that write image files
 * then take a file-operation guard, and the preview command takes a copy of the shared cache
 * limits. The registration at the end binds the command names to the handlers.
 */
#include "export/commands.h"

#include "commands/command_table.h"
#include "commands/states.h"
#include "commands/update_guard.h"
#include "core/paths.h"
#include "export/overwrite.h"
#include "export/previews.h"
#include "export/support.h"
#include "imaging/transformed_preview.h"
#include "records/record_commands.h"

namespace tarvilo {

namespace {

// An error from reading the text passes through as it is; a text that path_from_arg refuses is
// reported under the argument's key, so the caller can tell which path was bad.
Result<std::filesystem::path> path_arg(const Args& args, std::string_view key) {
  auto text = args.string(key);
  if (!text) return fail(text.error());
  auto p = path_from_arg(*text);
  if (!p) return fail(args.invalid(key, p.error()));
  return *p;
}

// Exactly an unsigned 8-bit integer: floats and anything outside 0..255 are
// argument errors.
Result<int> quality_arg(const Args& args) {
  auto v = args.value("quality");
  if (!v) return fail(v.error());
  if (!v->is_number_integer() || v->is_number_float()) return fail(args.invalid("quality", "expected u8"));
  // Unsigned values are capped at 1000 before the conversion, since one above the int64_t range
  // could turn negative. The cap still lies outside 0..255, so the check below refuses it: 300
  // stays 300 and fails, 5000 becomes 1000 and fails, 90 passes.
  const int64_t q = v->is_number_unsigned() ? int64_t(std::min<uint64_t>(v->get<uint64_t>(), 1000)) : v->get<int64_t>();
  if (q < 0 || q > 255) return fail(args.invalid("quality", "invalid value: integer `" + std::to_string(q) + "`, expected u8"));
  return int(q);
}

Result<std::optional<Resize>> resize_arg(const Args& args) {
  auto v = args.optional_value("resize");
  if (!v) return fail(v.error());
  // No resize given is a success with an empty optional, which differs from the error results
  // around it.
  if (!*v) return std::optional<Resize>();
  const Json& j = **v;
  if (!j.is_object()) return fail(args.invalid("resize", "expected an object"));
  auto mode = j.find("mode");
  auto value = j.find("value");
  auto no_up = j.find("noUpscale");
  // Each field is compared with end() before its type is looked at, because a missing key gives an
  // iterator that must not be dereferenced. All three fields are required once the object is
  // there, and other keys are ignored.
  if (mode == j.end() || !mode->is_string()) return fail(args.invalid("resize", "missing or invalid field `mode`"));
  if (value == j.end() || !value->is_number()) return fail(args.invalid("resize", "missing or invalid field `value`"));
  if (no_up == j.end() || !no_up->is_boolean())
    return fail(args.invalid("resize", "missing or invalid field `noUpscale`"));
  // The mode goes on as plain text and the value is narrowed from double to float; neither is
  // checked for meaning here.
  return std::optional<Resize>(Resize{mode->get<std::string>(), float(value->get<double>()), no_up->get<bool>()});
}

Result<MetadataOptions> metadata_arg(const Args& args) {
  auto v = args.optional_value("metadata");
  if (!v) return fail(v.error());
  // Without the argument the defaults of MetadataOptions apply. An object that is present must
  // state both strip flags, so a half-filled one is refused instead of being completed from the
  // defaults.
  if (!*v) return MetadataOptions{};
  const Json& j = **v;
  if (!j.is_object()) return fail(args.invalid("metadata", "expected an object"));
  auto exif = j.find("stripExif");
  auto xmp = j.find("stripXmpIptc");
  auto profile = j.find("colorProfile");
  if (exif == j.end() || !exif->is_boolean()) return fail(args.invalid("metadata", "missing or invalid field `stripExif`"));
  if (xmp == j.end() || !xmp->is_boolean())
    return fail(args.invalid("metadata", "missing or invalid field `stripXmpIptc`"));
  MetadataOptions m;
  m.strip_exif = exif->get<bool>();
  m.strip_xmp_iptc = xmp->get<bool>();
  // colorProfile may be left out or null, and both leave the default in m; any other value must be
  // a string.
  if (profile != j.end() && !profile->is_null()) {
    if (!profile->is_string()) return fail(args.invalid("metadata", "invalid field `colorProfile`"));
    m.color_profile = profile->get<std::string>();
  }
  return m;
}

// Returns a copy made while the lock is held. The lock is released on return, so the preview work
// that follows does not block other users of the limits.
Result<CacheLimits> copy_limits(CommandContext& ctx) {
  auto guard = ctx.state<CacheConfig>().limits.lock();
  if (!guard) return fail(guard.error());
  return **guard;
}

}  // namespace

// Reads the keys one after another and stops at the first failure, so with several bad arguments
// the earliest in this order decides the error text. Keep the order when adding a key.
Result<ExportRequest> read_export_request(const Args& args) {
  ExportRequest r;
  auto image = path_arg(args, "imagePath");
  if (!image) return fail(image.error());
  r.image = *image;
  auto sidecar = read_sidecar_arg(args, "sidecar");
  if (!sidecar) return fail(sidecar.error());
  r.sidecar = *sidecar;
  auto dir = path_arg(args, "outputDir");
  if (!dir) return fail(dir.error());
  r.output_dir = *dir;
  auto format_text = args.string("format");
  if (!format_text) return fail(format_text.error());
  auto format = parse_export_format(*format_text);
  if (!format) return fail(args.invalid("format", "unknown variant `" + *format_text + "`"));
  r.format = *format;
  auto quality = quality_arg(args);
  if (!quality) return fail(quality.error());
  r.quality = *quality;
  auto resize = resize_arg(args);
  if (!resize) return fail(resize.error());
  r.resize = *resize;
  auto append = args.boolean("appendIfExists");
  if (!append) return fail(append.error());
  r.append_if_exists = *append;
  auto metadata = metadata_arg(args);
  if (!metadata) return fail(metadata.error());
  r.metadata = *metadata;
  return r;
}

Result<Json> export_image_command(CommandContext& ctx) {
  auto request = read_export_request(ctx.args);
  if (!request) return fail(request.error());
  // Taken only after the arguments are good, and held in a local until the function returns, so it
  // covers the whole export. A refused guard ends the command before anything is written.
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  auto written = export_image_task(*request);
  if (!written) return fail(written.error());
  return Json(path_text(*written));
}

Result<Json> overwrite_image_command(CommandContext& ctx) {
  auto image = path_arg(ctx.args, "imagePath");
  if (!image) return fail(image.error());
  auto sidecar = read_sidecar_arg(ctx.args, "sidecar");
  if (!sidecar) return fail(sidecar.error());
  // As in the export, the guard must outlive the task below; a narrower scope would end it too
  // early.
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  TRY_STATUS(overwrite_image_task(*image, *sidecar));
  return Json(nullptr);
}

Result<Json> check_export_support_command(CommandContext& ctx) {
  // The paths stay plain strings here and do not go through path_arg, so a path it would refuse
  // does not fail the whole call at this point.
  auto paths = ctx.args.strings("imagePaths", kMaxPathsPerCall);
  if (!paths) return fail(paths.error());
  return check_export_support(*paths);
}

Result<Json> develop_generic_preview_command(CommandContext& ctx) {
  auto image = path_arg(ctx.args, "imagePath");
  if (!image) return fail(image.error());
  auto develop_value = ctx.args.value("develop");
  if (!develop_value) return fail(develop_value.error());
  auto develop = develop_from_json(*develop_value);
  // The parser's own text is wrapped as an invalid "develop" argument, so the error names the key.
  if (!develop) return fail(ctx.args.invalid("develop", develop.error()));
  auto transform = read_transform_arg(ctx.args);
  if (!transform) return fail(transform.error());
  // Read last, so the lock on the limits is not touched by a call with bad arguments.
  auto limits = copy_limits(ctx);
  if (!limits) return fail(limits.error());
  auto preview = develop_generic_preview(*image, *develop, *transform, *limits);
  if (!preview) return fail(preview.error());
  return Json(path_text(*preview));
}

Result<Json> compute_histogram_command(CommandContext& ctx) {
  auto image = path_arg(ctx.args, "imagePath");
  if (!image) return fail(image.error());
  auto value = ctx.args.optional_value("sidecar");
  if (!value) return fail(value.error());
  std::optional<Sidecar> sidecar;
  // A sidecar is optional here: without one the histogram is computed with an empty optional. One
  // that is given but cannot be parsed is an error and is not ignored.
  if (*value) {
    auto record = sidecar_from_json(**value);
    if (!record) return fail(ctx.args.invalid("sidecar", record.error()));
    sidecar = std::move(*record);
  }
  auto histogram = compute_histogram(*image, sidecar);
  if (!histogram) return fail(histogram.error());
  return histogram_to_json(*histogram);
}

// The strings are the names the handlers are registered under, so renaming one changes what
// callers have to ask for.
void register_export_commands(CommandTable& table) {
  table.set("export_image", export_image_command);
  table.set("overwrite_image", overwrite_image_command);
  table.set("check_export_support", check_export_support_command);
  table.set("develop_generic_preview", develop_generic_preview_command);
  table.set("compute_histogram", compute_histogram_command);
}

}  // namespace tarvilo
