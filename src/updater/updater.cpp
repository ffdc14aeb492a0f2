/*
 * Carries an update from the manifest to the restarted program. check_for_update fetches a
 * manifest and offer_from_manifest turns it into an UpdateInfo, whose url and signature the later
 * steps use. download_update stores a package and verifies it; install_update verifies it again,
 * unpacks it beside the installed tree and exchanges the two. relaunch then replaces the running
 * process. executable_path should be called before the exchange, because it remembers its first
 * answer.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/os_error.h"
#include "updater/minisign.h"
#include "updater/tarball.h"
#include "updater/version.h"

namespace tarvilo::updater {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  std::random_device rd;
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8, 'x');
  for (char& c : s) c = alphabet[rd() % 36];
  return s;
}

// A missing member and one of another type give the same error.
Result<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail(std::string("invalid update manifest: no `") + key + "`");
  return it->get<std::string>();
}

Status verify_package(const UpdaterConfig& config, const UpdateInfo& info, const fs::path& package) {
  auto key = parse_public_key(config.public_key);
  if (!key) return fail(key.error());
  if (info.signature.empty()) return fail("the update package is not signed");
  auto sig = parse_signature(info.signature);
  if (!sig) return fail(sig.error());
  return verify_file_signature(*key, *sig, package);
}

}  // namespace

// Three outcomes: an error, an empty optional when nothing newer is offered, or the filled offer.
Result<std::optional<UpdateInfo>> offer_from_manifest(const UpdaterConfig& config, std::string_view text) {
  Json m;
  try {
    m = Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(std::string("invalid update manifest: ") + e.what());
  }
  if (!m.is_object()) return fail("invalid update manifest: not an object");
  UpdateInfo info;
  auto version = string_member(m, "version");
  if (!version) return fail(version.error());
  info.version = *version;
  auto offered = parse_version(info.version);
  if (!offered) return fail(offered.error());
  auto current = parse_version(config.current_version);
  if (!current) return fail(current.error());
  // Equal and older versions offer nothing. Deciding this before the platforms are read means an
  // up-to-date program gets no error from a manifest that lacks its target.
  if (*offered <= *current) return std::optional<UpdateInfo>{};
  // Notes and date are optional: when missing or not a string, the field keeps its default.
  if (auto n = m.find("notes"); n != m.end() && n->is_string()) info.notes = n->get<std::string>();
  if (auto d = m.find("pub_date"); d != m.end() && d->is_string()) info.date = d->get<std::string>();
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object() || !platforms->contains(config.target))
    return fail("the update has no package for " + config.target);
  const Json& p = (*platforms)[config.target];
  if (!p.is_object()) return fail("invalid update manifest: bad platform entry");
  auto url = string_member(p, "url");
  if (!url) return fail(url.error());
  auto signature = string_member(p, "signature");
  if (!signature) return fail(signature.error());
  info.url = *url;
  info.signature = *signature;
  return std::optional<UpdateInfo>(std::move(info));
}

Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return fail("no update address is configured");
  std::string last_error;
  HttpOptions http = config.http;
  // Without a configured limit a manifest may take up to 1 MiB, as it is held in memory.
  if (http.max_bytes == 0) http.max_bytes = 1 << 20;
  for (const auto& endpoint : config.endpoints) {
    auto body = https_get(endpoint, http);
    if (!body) {
      last_error = body.error();
      continue;
    }
    // The first endpoint that answers decides, even when its manifest is invalid; only a failed
    // fetch moves on to the next.
    return offer_from_manifest(config, *body);
  }
  return fail(last_error);
}

Result<fs::path> download_update(const UpdaterConfig& config, const UpdateInfo& info, const fs::path& dir,
                                 const DownloadEvents& events) {
  // Refuse at once when no key could ever accept the package.
  auto key = parse_public_key(config.public_key);
  if (!key) return fail(key.error());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + os_error_text(ec));
  fs::path file = dir / ("tarvilo-update-" + random_suffix() + ".tar.gz");
  HttpOptions http = config.http;
  // Replaces the timeout meant for the short manifest request.
  http.timeout = config.download_timeout;
  Status s = https_download(info.url, file, http, events);
  // Whether fetching or verifying fails, the file is removed below, so a returned path names a
  // package that passed the check.
  if (s) s = verify_package(config, info, file);
  if (!s) {
    fs::remove(file, ec);
    return fail(s.error());
  }
  return file;
}

// All paths must lie on one filesystem. Failure is returned only while the new tree is still at
// fresh, so the caller can remove it there.
Status swap_in_tree(const fs::path& fresh, const fs::path& root, const fs::path& old, const RenameFn& move_aside) {
  std::error_code ec;
#ifdef SYS_renameat2
  // The exchange is atomic: root names a complete tree at each moment, first the old one and then
  // the new one.
  if (::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
    // The new version is in place: from here on nothing can fail the
    // install. fresh now names the old tree; it is moved aside to be removed,
    // or removed where it lies when it cannot be moved.
    const fs::path& leftover = move_aside(fresh.c_str(), old.c_str()) == 0 ? old : fresh;
    fs::remove_all(leftover, ec);  // a leftover old tree is harmless
    return ok();
  }
  // These two codes mean that the filesystem or the kernel lacks the exchange, so the two renames
  // below take over; other errors end here with both trees untouched.
  if (errno != EINVAL && errno != ENOSYS) return fail("cannot swap in the update: " + os_error_text(errno));
#endif
  // Between this rename and the next, root does not exist.
  if (::rename(root.c_str(), old.c_str()) != 0) return fail("cannot swap in the update: " + os_error_text(errno));
  if (::rename(fresh.c_str(), root.c_str()) != 0) {
    // Saved before the old tree is renamed back, since that call may overwrite errno.
    int err = errno;
    ::rename(old.c_str(), root.c_str());
    return fail("cannot swap in the update: " + os_error_text(err));
  }
  fs::remove_all(old, ec);
  return ok();
}

Status install_update(const UpdaterConfig& config, const UpdateInfo& info, const fs::path& package,
                      const fs::path& install_root) {
  // Checked here again: the package file may have been touched since download.
  TRY_STATUS(verify_package(config, info, package));
  fs::path root = install_root.lexically_normal();
  // "/opt/app/" has an empty last part. Without this step its parent would be /opt/app itself, and
  // the new tree would be unpacked inside the one it replaces.
  if (root.filename().empty()) root = root.parent_path();
  std::string suffix = random_suffix();
  // A sibling of root, so that renaming stays within one parent folder: /opt/app gives
  // /opt/.app.update- and the suffix.
  fs::path fresh = root.parent_path() / ("." + root.filename().string() + ".update-" + suffix);
  fs::path old = root.parent_path() / ("." + root.filename().string() + ".old-" + suffix);
  std::error_code ec;
  if (Status s = extract_tar_gz(package, fresh); !s) {
    fs::remove_all(fresh, ec);
    return fail("cannot install the update: " + s.error());
  }
  if (Status s = swap_in_tree(fresh, root, old); !s) {
    fs::remove_all(fresh, ec);
    return fail(s.error());
  }
  return ok();
}

// /opt/app/bin/prog gives /opt/app. A relative bin/prog is refused, because nothing is left above
// bin.
Result<fs::path> install_root_of(const fs::path& executable) {
  fs::path bin = executable.parent_path();
  if (bin.filename() != "bin" || bin.parent_path().empty())
    return fail("this installation cannot update itself: " + executable.string() + " is not in a bin folder");
  return bin.parent_path();
}

// Read once and kept, as the link follows the running binary when its tree is moved. The path is
// empty when the link cannot be read.
const fs::path& executable_path() {
  static const fs::path path = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return path;
}

// Returns only on failure; on success execv replaces the program within the same process and no
// destructors run.
Status relaunch(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv_store;
  argv_store.push_back(executable.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argv_store is complete, because growing it could move the strings
  // they point into.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return fail("cannot relaunch " + executable.string() + ": " + os_error_text(errno));
}

}  // namespace tarvilo::updater
