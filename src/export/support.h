// Which export formats a photo cannot be written in, and why: decided from
// the file's kind and containers without decoding pixels.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"

namespace tarvilo {

struct ExportSupportEntry {
  std::string image_path;
  std::map<std::string, std::string> unavailable;  // format id -> reason
};

ExportSupportEntry check_export_support_one(const std::string& image_path);
// [{"imagePath": ..., "unavailable": {...}}, ...] in argument order.
Json check_export_support(const std::vector<std::string>& image_paths);

}  // namespace tarvilo
