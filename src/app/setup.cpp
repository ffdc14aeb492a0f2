/*
 * Finds the program's folders and prepares what commands rely on. run_setup_hook runs setup_steps,
 * which goes through the cache location, the menu, the shared states, the helper and model folders
 * and the capture-time cache, and stops at the first failure with the earlier steps left done.
 * States go into the dispatcher; the two folders go into process-wide slots that are read through
 * their getters.
 */
#include "app/setup.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "app/menu.h"
#include "commands/states.h"
#include "browse/taken_at_cache.h"
#include "cache/cache_location.h"
#include "cache/cache_root.h"
#include "core/os_error.h"
#include "nikon/bridge.h"

namespace tarvilo {

namespace fs = std::filesystem;

Result<fs::path> app_config_dir() { return xdg_base_dir("XDG_CONFIG_HOME", ".config") / kAppIdentifier; }
Result<fs::path> app_data_dir() { return xdg_base_dir("XDG_DATA_HOME", ".local/share") / kAppIdentifier; }
Result<fs::path> app_cache_dir() { return xdg_base_dir("XDG_CACHE_HOME", ".cache") / kAppIdentifier; }

Result<fs::path> app_resources_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot resolve the resources folder: " + os_error_text(ec));
  // For /opt/x/bin/app this gives /opt/x/share/tarvilo. When that is no directory, or cannot be
  // examined, the answer is /opt/x/bin/resources, which is not checked for existence.
  fs::path installed = exe.parent_path().parent_path() / "share" / "tarvilo";
  if (fs::is_directory(installed, ec)) return installed;
  return exe.parent_path() / "resources";
}

namespace {

std::atomic<const fs::path*> g_nikon_sdk_dir{nullptr};
std::atomic<const fs::path*> g_models_dir{nullptr};

// First value wins; the value lives for the process and is read without a lock.
void set_once(std::atomic<const fs::path*>& slot, const fs::path& value) {
  const fs::path* expected = nullptr;
  auto* fresh = new fs::path(value);
  // The exchange succeeds only while the slot is null; a later caller deletes its own copy. Its
  // release half pairs with the acquire load in read_once, so a reader that sees the pointer also
  // sees the finished path.
  if (!slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

std::optional<fs::path> read_once(const std::atomic<const fs::path*>& slot) {
  if (const fs::path* p = slot.load(std::memory_order_acquire)) return *p;
  return std::nullopt;
}

// A state already registered keeps its value: a second registration is no error.
template <class T>
void manage_once(ManagedStates& states, std::shared_ptr<T> value) {
  if (!states.has<T>()) states.manage(std::move(value));
}

Status setup_steps(Dispatcher& d, Shell& shell) {
  auto config = app_config_dir();
  if (!config) return fail(config.error());
  TRY_STATUS(init_cache_location(*config, shell));

  AppMenuBuild menu = build_app_menu();
  shell.set_menu(menu.bar);

  // The ids are stored before the state is registered, so whoever finds AppMenu also finds its
  // list filled.
  auto app_menu = std::make_shared<AppMenu>();
  **app_menu->handles.lock() = std::move(menu.handles);
  manage_once(d.states, std::move(app_menu));
  // These start out default-constructed. on_window_event later finds ScanJobs and SimilarityJobs
  // by type to cancel a closed window's work.
  manage_once(d.states, std::make_shared<CacheConfig>());
  manage_once(d.states, std::make_shared<SimilarityJobs>());
  manage_once(d.states, std::make_shared<ScanJobs>());
  manage_once(d.states, std::make_shared<AiModelDownload>());

  auto resources = app_resources_dir();
  if (!resources) return fail(resources.error());
  // This slot takes the nikon-sdk subfolder itself, while init_nikon_sdk_dir is given the
  // resources folder above it.
  set_nikon_sdk_folder(*resources / "nikon-sdk");
  init_nikon_sdk_dir(*resources);

  auto data = app_data_dir();
  if (!data) return fail(data.error());
  set_models_folder(*data / "models");

  auto cache = app_cache_dir();
  if (!cache) return fail(cache.error());
  auto taken_at = load_taken_at_cache(*cache);
  if (!taken_at) return fail(taken_at.error());
  manage_taken_at_cache(d.states, std::move(*taken_at));
  return ok();
}

}  // namespace

void set_nikon_sdk_folder(const fs::path& dir) { set_once(g_nikon_sdk_dir, dir); }
void set_models_folder(const fs::path& dir) { set_once(g_models_dir, dir); }
std::optional<fs::path> nikon_sdk_folder() { return read_once(g_nikon_sdk_dir); }
std::optional<fs::path> models_folder() { return read_once(g_models_dir); }

// A failure is not shown here: the shell ends the start with a dialog of
// the failure's own text (notices queued before it would cover it).
Status run_setup_hook(Dispatcher& d, Shell& shell) { return setup_steps(d, shell); }

}  // namespace tarvilo
