// The small window and download commands that belong to the command layer
// itself and have no module of their own.
#pragma once
#include <string_view>

#include "commands/command_table.h"

namespace tarvilo {

// The built-in handler of a name, or an empty one.
Handler builtin_command(std::string_view name);

Result<Json> bring_contact_sheet_to_front(CommandContext& ctx);
Result<Json> open_devtools(CommandContext& ctx);
Result<Json> cancel_ai_model_download(CommandContext& ctx);

}  // namespace tarvilo
