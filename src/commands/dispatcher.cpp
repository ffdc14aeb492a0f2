#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "commands/builtin_commands.h"
#include "commands/command_table.h"
#include "core/blocking_pool.h"
#include "core/errors.h"

namespace tarvilo {

namespace {

constexpr size_t kMinLength = 9;
constexpr size_t kMaxLength = 28;

struct LengthRange {
  uint8_t begin = 0, end = 0;
};

// For each name length, the slice of kCommandSpecs holding names of it.
constexpr std::array<LengthRange, kMaxLength + 1> make_ranges() {
  std::array<LengthRange, kMaxLength + 1> r{};
  for (size_t i = 0; i < kCommandCount; ++i) {
    size_t len = kCommandSpecs[i].name.size();
    if (r[len].end == 0) r[len].begin = static_cast<uint8_t>(i);
    r[len].end = static_cast<uint8_t>(i + 1);
  }
  return r;
}
constexpr auto kRanges = make_ranges();

static_assert(kRanges[25].end == 0 && kRanges[26].end == 0 && kRanges[27].end == 0);

// Runs a handler and turns every failure, thrown or returned, into one text.
Result<Json> run_guarded(const Handler& handler, CommandContext& ctx) noexcept {
  try {
    return handler(ctx);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("command failed with an unknown error");
  }
}

}  // namespace

CommandTable::CommandTable() = default;

int CommandTable::find(std::string_view name) {
  if (name.size() < kMinLength || name.size() > kMaxLength) return -1;
  const auto& range = kRanges[name.size()];
  for (size_t i = range.begin; i < range.end; ++i)
    if (kCommandSpecs[i].name == name) return static_cast<int>(i);
  return -1;
}

void CommandTable::set(std::string_view name, Handler handler) {
  int i = find(name);
  if (i < 0) throw std::logic_error("unknown command registered: " + std::string(name));
  if (handlers_[i]) throw std::logic_error("command registered twice: " + std::string(name));
  handlers_[i] = std::move(handler);
}

const Handler* CommandTable::handler(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= kCommandCount || !handlers_[index]) return nullptr;
  return &handlers_[index];
}

static Result<Json> run_command(Dispatcher& d, int index, const Json& args, const std::string& window,
                                Reply* reply = nullptr) {
  const CommandSpec& spec = kCommandSpecs[index];
  CommandContext ctx{spec.name, Args(spec.name, &args, &window, d.shell), window, &d.states, d.shell, reply};
  if (const Handler* h = d.table.handler(index)) return run_guarded(*h, ctx);
  if (auto builtin = builtin_command(spec.name)) return run_guarded(builtin, ctx);
  return fail(std::string(texts::kNotImplemented) + std::string(spec.name));
}

bool dispatch_command(Dispatcher& d, Request& request) {
  int index = CommandTable::find(request.name);
  if (index < 0) return false;
  if (kCommandSpecs[index].kind == RunKind::InPlace) {
    // A handler that took the reply answers it itself; this answer is then
    // dropped by the emptied handle.
    Result<Json> result = run_command(d, index, request.args, request.window, &request.reply);
    request.reply.answer(std::move(result));
    return true;
  }
  // The task owns everything it reads; the dispatcher keeps no handle to it.
  // Whoever claims the start answers: the task when it runs, or the
  // dispatcher when no thread could be made for it (a pool that failed after
  // queueing the job may still run it later; it then finds it claimed).
  struct TaskStart {
    std::atomic<bool> claimed{false};
    Reply reply;
  };
  auto start = std::make_shared<TaskStart>();
  start->reply = std::move(request.reply);
  try {
    d.spawn([&d, index, args = std::move(request.args), window = std::move(request.window), start]() mutable {
      if (start->claimed.exchange(true)) return;
      start->reply.answer(run_command(d, index, args, window));
    });
  } catch (const std::exception& e) {
    if (!start->claimed.exchange(true))
      start->reply.answer(fail("cannot start the command " + std::string(kCommandSpecs[index].name) + ": " + e.what()));
  } catch (...) {
    if (!start->claimed.exchange(true))
      start->reply.answer(fail("cannot start the command " + std::string(kCommandSpecs[index].name)));
  }
  return true;
}

}  // namespace tarvilo
