/*
 * Hands one command table to eight subsystem registrations in turn. run_program calls this before
 * it assembles the shell, so the handlers are in place when the event loop starts; a further
 * subsystem needs its own call here.
 */
#include "app/entry/register_all.h"
#include "app/app_commands.h"
#include "records/record_commands.h"
#include "cache/cache_commands.h"
#include "browse/commands.h"
#include "imaging/commands.h"
#include "nikon/commands.h"
#include "similarity/commands.h"
#include "export/commands.h"

// Each subsystem's registration, in the order of the subsystems.
namespace tarvilo {

void register_all_commands(CommandTable& table) {
  (void)table;
  register_app_commands(table);
  register_records_commands(table);
  register_browse_commands(table);
  register_cache_commands(table);
  register_imaging_commands(table);
  register_nikon_commands(table);
  register_similarity_commands(table);
  register_export_commands(table);
}

}  // namespace tarvilo
