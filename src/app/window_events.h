// Clean-up after a window goes away: whatever it had begun (update jobs, a
// folder scan, a grouping) must not keep the program busy or keep working for
// nobody. Losing "main" also drops an update preparation and unlocks the rest.
#pragma once
#include <string>

#include "commands/command_table.h"
#include "commands/update_guard.h"

namespace tarvilo {

enum class WindowChange { Destroyed, Other };

// The shell's window-event handler; only Destroyed does anything. Never
// fails: it has no caller that could receive an error.
void on_window_event(Dispatcher& d, Shell& shell, const std::string& label, WindowChange change) noexcept;
void on_window_event(UpdateState& updates, ManagedStates& states, Shell& shell, const std::string& label,
                     WindowChange change) noexcept;

}  // namespace tarvilo
