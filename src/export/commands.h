// The export area's commands: export_image, overwrite_image,
// check_export_support, develop_generic_preview, compute_histogram.
#pragma once
#include "commands/command.h"
#include "core/result.h"
#include "export/pipeline.h"

namespace tarvilo {

class CommandTable;

void register_export_commands(CommandTable& table);

// The arguments of export_image, read in the order of the command's keys.
Result<ExportRequest> read_export_request(const Args& args);

Result<Json> export_image_command(CommandContext& ctx);
Result<Json> overwrite_image_command(CommandContext& ctx);
Result<Json> check_export_support_command(CommandContext& ctx);
Result<Json> develop_generic_preview_command(CommandContext& ctx);
Result<Json> compute_histogram_command(CommandContext& ctx);

}  // namespace tarvilo
