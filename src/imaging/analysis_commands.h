// The imaging area's display and analysis commands: decode_raw_for_display,
// read_exif, read_exif_index, get_focus_warnings, flush_focus_cache and
// detect_horizon.
#pragma once

namespace tarvilo {

class CommandTable;

void register_analysis_commands(CommandTable& table);

}  // namespace tarvilo
