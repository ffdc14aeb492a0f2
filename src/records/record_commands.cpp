#include "records/record_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <vector>

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "core/blocking_pool.h"
#include "core/os_error.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "records/backup.h"
#include "records/backup_commands.h"
#include "records/data_folder.h"
#include "records/jpeg_mirror.h"
#include "records/sidecar_store.h"

namespace tarvilo {

namespace fs = std::filesystem;

Result<Sidecar> read_sidecar_arg(const Args& args, std::string_view key) {
  auto value = args.value(key);
  if (!value) return fail(value.error());
  auto record = sidecar_from_json(*value);
  if (!record) return fail(args.invalid(key, record.error()));
  return std::move(*record);
}

Status remove_sidecar_files(const fs::path& photo) {
  fs::path current = sidecar_path(photo);
  fs::path legacy = current.parent_path().parent_path() / kLegacyDataFolderName / current.filename();
  for (const fs::path& p : {current, legacy}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (::unlink(p.c_str()) != 0) return fail(os_error_text(errno));
  }
  return ok();
}

namespace {

// Saves and deletes run on the window's thread, and a restore holds every
// record for as long as it runs (seconds on a large tree). A write that
// meets a running restore therefore takes its request's reply and waits on
// the blocking pool instead, and every write after it queues behind it
// until the queue has drained, so the writes of one photo still land in the
// order they came and each is answered only once it is on disk.
using RecordWrite = std::move_only_function<Result<Json>()>;

struct HeldWrite {
  RecordWrite run;
  Reply reply;
};

struct HeldWrites {
  std::mutex m;
  std::deque<HeldWrite> queue;  // the one being written stays at the front
  bool draining = false;
};

HeldWrites& held_writes() {
  static HeldWrites h;
  return h;
}

Result<Json> run_guarded_write(RecordWrite& write) noexcept {
  try {
    std::shared_lock no_restore(records_restore_mutex());
    return write();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("command failed with an unknown error");
  }
}

void drain_held_writes() {
  HeldWrites& h = held_writes();
  for (;;) {
    HeldWrite* next = nullptr;
    {
      std::lock_guard g(h.m);
      if (h.queue.empty()) {
        h.draining = false;
        return;
      }
      next = &h.queue.front();  // deque keeps it in place while others are appended
    }
    next->reply.answer(run_guarded_write(next->run));
    std::lock_guard g(h.m);
    h.queue.pop_front();
  }
}

// Called with h.m held.
void hold_write(HeldWrites& h, RecordWrite write, Reply reply) {
  h.queue.push_back({std::move(write), std::move(reply)});
  if (h.draining) return;
  try {
    spawn_blocking(drain_held_writes);
    h.draining = true;
  } catch (const std::exception& e) {
    h.queue.back().reply.answer(fail(std::string("cannot start the write: ") + e.what()));
    h.queue.pop_back();
  }
}

// Runs a record write now when no restore is running and none is held, else
// holds it as above. Without a reply to take (a caller outside the
// dispatcher) it waits for the restore where it is.
Result<Json> write_unless_restoring(CommandContext& ctx, RecordWrite write) {
  HeldWrites& h = held_writes();
  std::shared_lock no_restore(records_restore_mutex(), std::defer_lock);
  {
    std::lock_guard g(h.m);
    bool now = h.queue.empty() && no_restore.try_lock();
    if (!now && ctx.reply) {
      hold_write(h, std::move(write), std::move(*ctx.reply));
      return Json(nullptr);  // dropped: the held write answers
    }
  }
  if (!no_restore.owns_lock()) no_restore.lock();
  return write();
}

Json answer_record(const std::optional<Sidecar>& record) {
  return record ? sidecar_to_value(*record) : Json(nullptr);
}

// Whether the mirror must run: rating or label of the record as received
// differs from the stored one (no stored record: anything but 0 and none).
bool rating_or_label_changed(const Sidecar& data, const std::optional<Sidecar>& stored) {
  if (!stored) return data.rating != 0 || data.label.has_value();
  return data.rating != stored->rating || data.label != stored->label;
}

Result<Json> save_record(const fs::path& photo, const Sidecar& data) {
  RecordLock lock(photo);
  auto stored = read_sidecar(photo);
  if (!stored) return fail(stored.error());
  bool changed = rating_or_label_changed(data, *stored);
  if (auto st = write_sidecar_locked(photo, data); !st) return fail(st.error());
  // The record is written first; a failing mirror leaves it written. The
  // photo's own XMP decides whether it is rewritten, so a photo left behind
  // (a save cut short between the two writes, a rating set by another
  // program) is brought in step by the next save. A photo whose XMP cannot
  // be read at all reports that only when the marks changed.
  if (auto st = mirror_rating_and_label(photo, data.rating, data.label, changed); !st) return fail(st.error());
  return Json(nullptr);
}

Result<Json> delete_record(const fs::path& photo) {
  RecordLock lock(photo);
  if (auto st = remove_sidecar_files(photo); !st) return fail(st.error());
  return Json(nullptr);
}

}  // namespace

Result<Json> load_sidecar_command(CommandContext& ctx) {
  auto photo = ctx.args.path("imagePath");
  if (!photo) return fail(photo.error());
  auto record = read_sidecar(*photo);
  if (!record) return fail(record.error());
  return answer_record(*record);
}

Result<Json> load_sidecars_command(CommandContext& ctx) {
  auto texts = ctx.args.strings("paths");
  if (!texts) return fail(texts.error());
  // One read per distinct path; a path given twice answers once.
  std::map<std::string, std::optional<Sidecar>> results;
  for (const auto& t : *texts) results.emplace(t, std::nullopt);
  std::vector<std::pair<const std::string, std::optional<Sidecar>>*> slots;
  slots.reserve(results.size());
  for (auto& entry : results) slots.push_back(&entry);
  parallel_for_index(slots.size(), [&](size_t i) {
    auto photo = path_from_arg(slots[i]->first);
    if (!photo) return;
    auto record = read_sidecar(*photo);
    // An unreadable or malformed record is simply absent from a batch.
    if (record && *record) slots[i]->second = std::move(**record);
  });
  // The keys are distinct already: appending them directly keeps the answer
  // linear (assigning by key would search the ordered object each time).
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(results.size());
  for (auto& [path, record] : results) members.emplace_back(path, answer_record(record));
  return out;
}

Result<Json> save_sidecar_command(CommandContext& ctx) {
  auto photo = ctx.args.path("imagePath");
  if (!photo) return fail(photo.error());
  auto data = read_sidecar_arg(ctx.args, "data");
  if (!data) return fail(data.error());
  // Records may still be written while an update is being prepared: the
  // front-end flushes its pending edits during that very step. A held
  // write keeps its guard until it is done.
  auto guard = begin_file_operation(true);
  if (!guard) return fail(guard.error());
  return write_unless_restoring(ctx, [photo = std::move(*photo), data = std::move(*data), guard = std::move(*guard)] {
    return save_record(photo, data);
  });
}

Result<Json> delete_sidecar_command(CommandContext& ctx) {
  auto photo = ctx.args.path("imagePath");
  if (!photo) return fail(photo.error());
  auto guard = begin_file_operation(true);
  if (!guard) return fail(guard.error());
  return write_unless_restoring(ctx, [photo = std::move(*photo), guard = std::move(*guard)] {
    return delete_record(photo);
  });
}

void register_records_commands(CommandTable& table) {
  table.set("load_sidecar", load_sidecar_command);
  table.set("load_sidecars", load_sidecars_command);
  table.set("save_sidecar", save_sidecar_command);
  table.set("delete_sidecar", delete_sidecar_command);
  register_backup_commands(table);
}

}  // namespace tarvilo
