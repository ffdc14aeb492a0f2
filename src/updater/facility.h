// The updater as shell facilities, for the main window's update controller:
//   plugin:updater|check     {}                      -> null | {rid, version, currentVersion, date, body}
//   plugin:updater|download  {rid, onEvent: channel} -> null; events on the channel:
//                            {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}},
//                            {event: "Finished"}
//   plugin:updater|install   {rid}                   -> null (only once the update preparation is sealed)
//   plugin:updater|close     {rid}                   -> null (releases the handle and its package)
//   plugin:updater|relaunch  {}                      -> relaunches the installed program by its path
//                            (after a swap, /proc/self/exe names the old, removed binary)
// The network and file work runs on the blocking pool; replies come back
// through the shell.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shell/configuration.h"
#include "shell/desktop_shell.h"
#include "updater/updater.h"

namespace tarvilo {

struct UpdaterFacilityOptions {
  updater::UpdaterConfig config;
  std::filesystem::path downloads_dir;  // per-user: packages wait here until installed
  std::filesystem::path executable;     // the running program, read before any install
};

// The options of the built-in configuration: its endpoints and key, the
// product's version, a 15-second check, downloads in the per-user cache.
UpdaterFacilityOptions updater_facility_options(const UpdaterSettings& settings, const std::string& version);

std::vector<std::pair<std::string, FacilityHandler>> updater_facilities(UpdaterFacilityOptions options);

}  // namespace tarvilo
