/*
 * Turns a JSON array argument into record items in input order, refusing the whole argument at the
 * first bad element.
 */
#include "nikon/export_items.h"

#include "core/paths.h"

namespace tarvilo {

Result<std::vector<RecordItem>> read_record_items(const Args& args, std::string_view key) {
  auto items = args.value(key);
  if (!items) return fail(items.error());
  if (!items->is_array()) return fail(args.invalid(key, "expected an array"));
  std::vector<RecordItem> out;
  out.reserve(items->size());
  for (const Json& j : *items) {
    // The key data must be present even when its value is null: leaving it out is an error, while
    // null passes and leaves item.data empty.
    if (!j.is_object() || !j.contains("imagePath") || !j["imagePath"].is_string() || !j.contains("data"))
      return fail(args.invalid(key, "each item needs imagePath and data"));
    auto path = path_from_arg(j["imagePath"].get<std::string>());
    if (!path) return fail(args.invalid(key, path.error()));
    RecordItem item{*path, std::nullopt};
    if (!j["data"].is_null()) {
      auto record = sidecar_from_json(j["data"]);
      if (!record) return fail(args.invalid(key, record.error()));
      item.data = std::move(*record);
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tarvilo
