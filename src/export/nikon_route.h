// The Nikon side of the export routes: renders, the developed source of any
// photo, the information check and the kit's output profile. Without the
// Nikon area in the build, every NEF/NRW request answers the kit's
// "not installed" text and other photos get their display source.
#pragma once
#include <filesystem>
#include <utility>

#include "core/result.h"
#include "export/source_icc.h"
#include "records/sidecar.h"

namespace tarvilo {

// Profiles/NKsRGB.icm of the Nikon helper folder.
Result<IccBytes> nikon_icc_profile();

// A cached Nikon render of a NEF/NRW (16-bit when asked).
Result<std::filesystem::path> nikon_render(const std::filesystem::path& image, const NikonDevelop& settings,
                                           bool preview, bool sixteen);

// The file to take pixels from and the record to apply to them.
Result<std::pair<std::filesystem::path, Sidecar>> export_develop_source(const std::filesystem::path& image,
                                                                        const Sidecar& sidecar);

// Success when the Nikon helper can describe the file.
Status nikon_info_check(const std::filesystem::path& image);

}  // namespace tarvilo
