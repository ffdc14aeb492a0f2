// export_xmp: ratings, labels and basic development as XMP for other photo
// programs. A JPEG gets the properties set in its own XMP; any other photo an
// ".xmp" file in the chosen folder, never over an existing file.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "nikon/export_items.h"
#include "records/sidecar.h"
#include "xmp/rdf_properties.h"

namespace tarvilo {

class CommandTable;

inline constexpr std::string_view kXmpMetaNs = "adobe:ns:meta/";
inline constexpr std::string_view kCrsNs = "http://ns.adobe.com/camera-raw-settings/1.0/";
inline constexpr std::string_view kTarviloNs = "http://ns.tarvilo.app/xmp/1.0/";

using XmpExportItem = RecordItem;

// The XMP text of a normalised record (12 lines, each ended by a line feed).
std::string xmp_export_text(const Sidecar& record);

// The properties of that text, for setting them in a photo's own packet.
std::vector<PropertySetting> xmp_export_properties(const Sidecar& record);

// Checks and prepares every item, then writes; answers the number of items.
Result<size_t> export_xmp_task(const std::vector<XmpExportItem>& items, const std::filesystem::path& output_dir);

void register_xmp_export_command(CommandTable& table);

}  // namespace tarvilo
