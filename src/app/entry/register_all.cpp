#include "app/entry/register_all.h"

// Each subsystem's registration, in the order of the subsystems.
namespace tarvilo {

void register_all_commands(CommandTable& table) {
  (void)table;
}

}  // namespace tarvilo
