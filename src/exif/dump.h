// A plain-text listing of a TIFF structure: every directory reached from the
// header (the chain, SubIFDs, EXIF/GPS/interop pointers) with its entries.
// Used by golden tests and when a user's file needs looking into.
#pragma once
#include <string>

#include "exif/tiff.h"

namespace tarvilo::exif {

// One line per directory ("IFD0 @8 (12 entries, next 0)") and per entry
// ("  0x0112 Orientation SHORT[1] = 6"); values longer than 8 elements or 40
// text bytes are shortened with "...". Out-of-bounds values read "<outside>".
std::string dump_tiff(const TiffReader& reader);

}  // namespace tarvilo::exif
