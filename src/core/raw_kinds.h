// Which files are camera RAW files, and which of those go to the Nikon
// helper rather than the generic RAW development.
#pragma once
#include <filesystem>
#include <string_view>

namespace tarvilo {

// True for the 22 three-letter RAW extensions, compared byte for byte:
// callers lower-case the extension first.
bool is_raw_extension(std::string_view lowercase_ext);

// The path's extension is "nef" or "nrw" in any case.
bool is_nikon_raw_path(const std::filesystem::path& p);

// A RAW file that is not NEF/NRW.
bool is_generic_raw_path(const std::filesystem::path& p);

}  // namespace tarvilo
