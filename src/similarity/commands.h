// The similarity commands of the command table.
#pragma once
#include "commands/command_table.h"

namespace tarvilo::similarity {

// group_similar_images, begin_similar_grouping, cancel_similar_grouping,
// load_similar_groups, save_similar_groups.
void register_similarity_commands(CommandTable& table);

}  // namespace tarvilo::similarity

namespace tarvilo {
using similarity::register_similarity_commands;
}  // namespace tarvilo
