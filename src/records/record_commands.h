// load_sidecar, load_sidecars, save_sidecar and delete_sidecar, and the two
// routines other commands share with them.
#pragma once
#include <filesystem>
#include <string_view>

#include "commands/command.h"
#include "core/result.h"
#include "records/sidecar.h"

namespace tarvilo {

class CommandTable;

void register_records_commands(CommandTable& table);

// Removes the current record, then the legacy one; a path with no metadata is
// passed over. The first failed removal ends the routine with its error.
Status remove_sidecar_files(const std::filesystem::path& photo);

// A record-valued argument; a missing key or an invalid record gives the
// invalid-argument text of the command and key.
Result<Sidecar> read_sidecar_arg(const Args& args, std::string_view key);

// The handlers, callable without a dispatcher.
Result<Json> load_sidecar_command(CommandContext& ctx);
Result<Json> load_sidecars_command(CommandContext& ctx);
Result<Json> save_sidecar_command(CommandContext& ctx);
Result<Json> delete_sidecar_command(CommandContext& ctx);

}  // namespace tarvilo
