// The commands of the imaging area.
#pragma once

namespace tarvilo {

class CommandTable;

// get_thumbnail.
void register_imaging_commands(CommandTable& table);

}  // namespace tarvilo
