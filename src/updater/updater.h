// The self-updater: asks the maker's manifest whether a newer version is out,
// downloads its package with progress, verifies the package's signature with
// the built-in public key before anything is unpacked, swaps the installed
// tree for the package's and relaunches the program.
//
// Manifest (a static file, the same for every installation):
//   {"version": "0.4.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...tar.gz",
//                                   "signature": "<base64 of the .sig text>"}}}
#pragma once
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "updater/http.h"

namespace tarvilo::updater {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // tried in order until one answers
  std::string public_key;              // base64 of the minisign key text
  std::string current_version;
  std::string target = "linux-x86_64";
  HttpOptions http;                    // manifest fetch: 15 s
  std::chrono::milliseconds download_timeout{0};  // a package may take long
};

struct UpdateInfo {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
  std::string date;
};

// The offer of a manifest for this installation, or none when the manifest
// announces nothing newer than the current version.
Result<std::optional<UpdateInfo>> offer_from_manifest(const UpdaterConfig& config, std::string_view manifest_text);
// Fetches the manifest and answers its offer.
Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config);

// Downloads the package into dir (a fresh file) and verifies its signature;
// on any failure nothing is left behind. Answers the package's path.
Result<std::filesystem::path> download_update(const UpdaterConfig& config, const UpdateInfo& info,
                                              const std::filesystem::path& dir, const DownloadEvents& events);

// Verifies the package again, unpacks it beside install_root and swaps it in;
// the old tree is removed. Nothing changes unless the signature verifies and
// the whole package unpacked.
Status install_update(const UpdaterConfig& config, const UpdateInfo& info, const std::filesystem::path& package,
                      const std::filesystem::path& install_root);

// Puts the unpacked tree `fresh` in the place of `root` (one exchange where
// the kernel can, else two renames) and removes the replaced tree by way of
// `old`. Once the new tree is in place the answer is success: an old tree
// that cannot be moved aside is removed where it lies. `move_aside` is
// rename(2) (tests make it fail).
using RenameFn = std::function<int(const char* from, const char* to)>;
Status swap_in_tree(const std::filesystem::path& fresh, const std::filesystem::path& root,
                    const std::filesystem::path& old, const RenameFn& move_aside = ::rename);

// The installed tree of the running program: <root>/bin/<executable>.
Result<std::filesystem::path> install_root_of(const std::filesystem::path& executable);
// The running program's own path, read once (before an install swaps it).
const std::filesystem::path& executable_path();
// Replaces this process with the program at executable (the path, not
// /proc/self/exe: after a swap that link names the old, removed binary).
// Answers only on failure.
Status relaunch(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace tarvilo::updater
