#include "commands/builtin_commands.h"

#include <cerrno>
#include <ctime>

#include "commands/states.h"
#include "core/errors.h"

namespace tarvilo {

namespace {

// Sleeps the full time even when a signal interrupts the sleep.
void sleep_ns(long ns) {
  timespec left{0, ns};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

Result<Json> bring_contact_sheet_to_front(CommandContext& ctx) {
  const std::string label = "contact-sheet";
  Shell& shell = *ctx.shell;
  if (!shell.has_window(label)) return Json(false);
  auto minimized = shell.is_minimized(label);
  if (!minimized) return fail(minimized.error());
  if (*minimized) TRY_STATUS(shell.unminimize(label));
  TRY_STATUS(shell.show(label));
  TRY_STATUS(shell.set_focus(label));
  TRY_STATUS(shell.set_always_on_top(label, true));
  // A short spell on top lifts the window above others even where the window
  // manager refuses focus stealing; unflushed, "on" and "off" could reach
  // the window manager together and cancel out.
  shell.flush_display();
  sleep_ns(120'000'000);
  TRY_STATUS(shell.set_always_on_top(label, false));
  shell.flush_display();
  (void)shell.request_attention(label);
  return Json(true);
}

Result<Json> open_devtools(CommandContext&) { return fail(std::string(texts::kDevtoolsDebugOnly)); }

Result<Json> cancel_ai_model_download(CommandContext& ctx) {
  auto& download = ctx.state<AiModelDownload>();
  // Cancelling must work even when a failed download left the lock broken.
  auto guard = download.cancel.lock_ignoring_poison();
  if (!download.cancel.is_poisoned() && guard->has_value()) (*guard)->get()->store(true);
  return Json(nullptr);
}

Handler builtin_command(std::string_view name) {
  if (name == "bring_contact_sheet_to_front") return bring_contact_sheet_to_front;
  if (name == "open_devtools") return open_devtools;
  if (name == "cancel_ai_model_download") return cancel_ai_model_download;
  return {};
}

}  // namespace tarvilo
