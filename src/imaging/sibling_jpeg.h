// The JPEG a camera writes beside a RAW file (RAW+JPEG shooting): cheaper to
// show and to analyse than anything made from the RAW file.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "cache/prune.h"

namespace tarvilo {

// Input path (compared component by component) -> its same-stem JPEG.
using SiblingJpegs = std::map<std::filesystem::path, std::filesystem::path>;

// What one analysis run (a similarity grouping, a focus check) shares with
// the previews it asks for. Built before the workers start; the map is only
// read afterwards.
struct AnalysisContext {
  SiblingJpegs sibling_jpegs;
  AnalysisPrune prune;
};

// Lists each folder of the RAW inputs once and maps every input (RAW or not)
// with a same-stem .jpg/.jpeg there to it; a .jpg wins over a .jpeg.
SiblingJpegs map_raw_to_sibling_jpeg(const std::vector<std::filesystem::path>& paths);
std::optional<std::filesystem::path> sibling_jpeg_for(const AnalysisContext& context, const std::filesystem::path& path);

// Without a context: the same-stem JPEG beside one RAW file, found by listing
// its folder; the first ".jpg" at once, else the last ".jpeg" listed.
std::optional<std::filesystem::path> find_sibling_jpeg(const std::filesystem::path& raw_path);

}  // namespace tarvilo
