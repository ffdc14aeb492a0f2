/*
 * Builds the updater's command handlers, which share one registry of found updates. A check stores
 * its result under a new id; download needs that id and records the package path; install needs
 * the recorded package and a sealed update state; close drops the entry and its package. Check,
 * download and install do their work on the blocking pool, so the registry's mutex guards the
 * handles and the id counter. The options are set before any handler exists and only read
 * afterwards, without the lock.
 */
#include "updater/facility.h"

#include <map>
#include <memory>
#include <mutex>

#include "commands/update_guard.h"
#include "cache/cache_root.h"
#include "core/blocking_pool.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

struct Handle {
  updater::UpdateInfo info;
  // Empty until a download has succeeded; install refuses the handle while it is.
  std::optional<fs::path> package;
};

// Handles of checked updates, by id; a handle lives until it is closed.
struct Registry {
  UpdaterFacilityOptions options;
  std::mutex mutex;
  std::map<uint64_t, Handle> handles;
  uint64_t next_id = 0;

  // Returns a copy, so a long download or install runs without the lock and is not disturbed when
  // the handle is closed meanwhile. Changes to the copy do not reach the registry.
  std::optional<Handle> find(uint64_t rid) {
    std::lock_guard lock(mutex);
    auto it = handles.find(rid);
    if (it == handles.end()) return std::nullopt;
    return it->second;
  }
};

Result<uint64_t> rid_arg(const Json& args) {
  auto it = args.find("rid");
  // The sign is tested before the unsigned read, since -1 would otherwise turn into a huge id.
  if (it == args.end() || !it->is_number_integer() || it->get<int64_t>() < 0)
    return fail("invalid args `rid` for the updater");
  return it->get<uint64_t>();
}

// Expects a member shaped like {"__channel__": 7}, which gives 7. A missing or malformed one is no
// error: the download then runs without reporting progress.
std::optional<uint64_t> channel_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_object()) return std::nullopt;
  auto id = it->find("__channel__");
  if (id == it->end() || !id->is_number_integer() || id->get<int64_t>() < 0) return std::nullopt;
  return id->get<uint64_t>();
}

// Installing replaces the program the windows run in: only once every
// window has flushed and sealed the preparation, so no file operation can be
// running or start meanwhile.
Status require_sealed() {
  auto flags = update_state()->flags.lock();
  if (!flags) return fail(flags.error());
  // Both values are read under one lock, so they describe the same moment. A sealed state with an
  // operation still in flight is refused too.
  if (!(*flags)->sealed || (*flags)->in_flight != 0) return fail("保存処理の完了を確認できません");
  return ok();
}

}  // namespace

UpdaterFacilityOptions updater_facility_options(const UpdaterSettings& settings, const std::string& version) {
  UpdaterFacilityOptions o;
  o.config.endpoints = settings.endpoints;
  o.config.public_key = settings.public_key;
  o.config.current_version = version;
  o.downloads_dir = xdg_base_dir("XDG_CACHE_HOME", ".cache") / kAppIdentifier / "updates";
  o.executable = updater::executable_path();
  return o;
}

std::vector<std::pair<std::string, FacilityHandler>> updater_facilities(UpdaterFacilityOptions options) {
  auto reg = std::make_shared<Registry>();
  reg->options = std::move(options);
  std::vector<std::pair<std::string, FacilityHandler>> out;

  out.emplace_back("plugin:updater|check", [reg](Shell&, const std::string&, const Json&, Reply reply) {
    // Holding reply through a shared pointer lets the job be copied and lets it answer although a
    // lambda's captures are const.
    spawn_blocking([reg, reply = std::make_shared<Reply>(std::move(reply))] {
      auto found = updater::check_for_update(reg->options.config);
      if (!found) return reply->answer(fail(found.error()));
      // Having no update is a successful answer of null, distinct from a failed check.
      if (!*found) return reply->answer(Json(nullptr));
      const auto& info = **found;
      uint64_t rid;
      {
        std::lock_guard lock(reg->mutex);
        // Ids start at 1 and are not reused after a close, so an old id is reported as unknown
        // instead of reaching another update.
        rid = ++reg->next_id;
        reg->handles[rid] = Handle{info, std::nullopt};
      }
      reply->answer(Json{{"rid", rid},
                         {"version", info.version},
                         {"currentVersion", reg->options.config.current_version},
                         {"date", info.date},
                         {"body", info.notes}});
    });
  });

  out.emplace_back("plugin:updater|download", [reg](Shell& shell, const std::string& window, const Json& args,
                                                    Reply reply) {
    auto rid = rid_arg(args);
    if (!rid) return reply.answer(fail(rid.error()));
    auto channel = channel_arg(args, "onEvent");
    // The job keeps a bare pointer, so the Shell must outlive the download.
    Shell* sh = &shell;
    spawn_blocking([reg, sh, window, rid = *rid, channel, reply = std::make_shared<Reply>(std::move(reply))] {
      auto handle = reg->find(rid);
      if (!handle) return reply->answer(fail("unknown update handle"));
      auto send = [&](Json message) {
        if (channel) sh->channel_send(window, *channel, message);
      };
      updater::DownloadEvents events{
          [&](std::optional<uint64_t> n) {
            send({{"event", "Started"}, {"data", {{"contentLength", n ? Json(*n) : Json(nullptr)}}}});
          },
          [&](uint64_t chunk) { send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}); }};
      auto package = updater::download_update(reg->options.config, handle->info, reg->options.downloads_dir, events);
      if (!package) return reply->answer(fail(package.error()));
      send({{"event", "Finished"}});
      {
        std::lock_guard lock(reg->mutex);
        // Looks the handle up again because it may have been closed during the download, and
        // because the path must go into the stored entry, not the copy.
        if (auto it = reg->handles.find(rid); it != reg->handles.end()) it->second.package = *package;
      }
      reply->answer(Json(nullptr));
    });
  });

  out.emplace_back("plugin:updater|install", [reg](Shell&, const std::string&, const Json& args, Reply reply) {
    auto rid = rid_arg(args);
    if (!rid) return reply.answer(fail(rid.error()));
    spawn_blocking([reg, rid = *rid, reply = std::make_shared<Reply>(std::move(reply))] {
      auto handle = reg->find(rid);
      if (!handle) return reply->answer(fail("unknown update handle"));
      if (!handle->package) return reply->answer(fail("the update has not been downloaded"));
      // Tested inside the job, just before the installation, so that it reflects the state at that
      // time and not when the request arrived.
      if (auto sealed = require_sealed(); !sealed) return reply->answer(fail(sealed.error()));
      auto root = updater::install_root_of(reg->options.executable);
      if (!root) return reply->answer(fail(root.error()));
      auto installed = updater::install_update(reg->options.config, handle->info, *handle->package, *root);
      if (!installed) return reply->answer(fail(installed.error()));
      std::error_code ec;
      // The error_code form does not throw, and its result is ignored: a package that cannot be
      // deleted does not turn a finished installation into a failure.
      fs::remove(*handle->package, ec);
      reply->answer(Json(nullptr));
    });
  });

  out.emplace_back("plugin:updater|close", [reg](Shell&, const std::string&, const Json& args, Reply reply) {
    auto rid = rid_arg(args);
    if (!rid) return reply.answer(fail(rid.error()));
    std::optional<Handle> gone;
    {
      std::lock_guard lock(reg->mutex);
      if (auto it = reg->handles.find(*rid); it != reg->handles.end()) {
        // The entry is taken out under the lock and its file deleted after the lock is released,
        // so disk work does not hold up other handlers. An unknown id also answers null, so
        // closing twice gives the same reply.
        gone = std::move(it->second);
        reg->handles.erase(it);
      }
    }
    if (gone && gone->package) {
      std::error_code ec;
      fs::remove(*gone->package, ec);
    }
    reply.answer(Json(nullptr));
  });

  out.emplace_back("plugin:updater|relaunch", [reg](Shell&, const std::string&, const Json&, Reply reply) {
    // Answers only when the relaunch failed: on success this process is gone.
    reply.answer(fail(updater::relaunch(reg->options.executable, {}).error()));
  });
  return out;
}

}  // namespace tarvilo
