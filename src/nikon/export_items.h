// The `items` argument both exports take: photos with the record the
// front-end holds for each, or null for the stored one.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

#include "commands/command.h"
#include "core/result.h"
#include "records/sidecar.h"

namespace tarvilo {

struct RecordItem {
  std::filesystem::path image;
  std::optional<Sidecar> data;  // nullopt: the stored record
};

// An element without `imagePath` or without the key `data`, or a record of
// the wrong shape, is the dispatcher's argument error.
Result<std::vector<RecordItem>> read_record_items(const Args& args, std::string_view key);

}  // namespace tarvilo
