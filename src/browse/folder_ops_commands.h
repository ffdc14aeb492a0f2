#pragma once

namespace tarvilo {
class CommandTable;
}

namespace tarvilo::browse {

// reveal_file, reveal_directory, rename_directory, trash_images,
// trash_directory and transfer_images.
void register_folder_ops_commands(tarvilo::CommandTable& table);

}  // namespace tarvilo::browse
