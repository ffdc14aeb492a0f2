/*
 * Fetches a model over HTTPS into a ".part" file and renames it to its final name once the byte
 * count, and the digest when the spec names one, have matched. The download task drives this: it
 * accepts a model already in place, otherwise it hands a Transfer to fetch, whose libcurl
 * callbacks write, hash, count and report, and leave a reason in the Transfer when they stop. The
 * models folder must be set first; until then lookups find nothing and downloads fail. The folder
 * and the test route each have their own mutex, and a separate lock lets one download run at a
 * time.
 */
#include "similarity/model_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "core/fd_io.h"
#include "core/os_error.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

// The address, digest and size of the downloadable model are fixed when the
// program is built. The size is always checked; the digest only when the
// build names one (the hub's file at the pinned revision does not change, so
// the address and the exact size already identify it).
#ifndef TARVILO_DINOV2_URL
#define TARVILO_DINOV2_URL ""
#endif
#ifndef TARVILO_DINOV2_SHA256
#define TARVILO_DINOV2_SHA256 ""
#endif
#ifndef TARVILO_DINOV2_SIZE
#define TARVILO_DINOV2_SIZE 0
#endif

// Used both for the buffer that rehashes a file on disk and as the receive buffer size requested
// from libcurl.
constexpr size_t kPiece = 65'536;
constexpr const char* kFailedHead = "モデルのダウンロードに失敗しました: ";
constexpr const char* kCancelled = "モデルのダウンロードを中止しました";
constexpr const char* kTooLarge = "モデルのサイズが想定と異なります";
constexpr const char* kMismatch = "ダウンロードしたモデルの検証に失敗しました（内容が一致しません）";
constexpr const char* kNoFolder = "モデルの保存先が設定されていません";

std::mutex g_dir_mutex;
std::optional<fs::path> g_models_dir;
// Held for a whole download, unlike the two short-lived mutexes around it. The folder mutex is
// taken while this one is held, so code holding the folder mutex must not start a download.
std::mutex g_store_lock;
std::mutex g_route_mutex;
std::optional<DownloadRoute> g_route;

// Two digits per byte, high half first: 0x3c becomes "3c". The digits must stay lower-case because
// the result is compared as text with the spec's digest.
std::string hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[d[i] >> 4]);
    s.push_back(digits[d[i] & 15]);
  }
  return s;
}

using Md = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
Md new_sha256() {
  Md md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (md) EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  return md;
}
// Ends the digest, so it can be called once per context; more data would need a fresh one from
// new_sha256.
std::string finish_hex(EVP_MD_CTX* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  return hex(d, n);
}

// Whether the complete file at `path` has the expected digest.
bool digest_matches(const fs::path& path, const std::string& expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Md md = new_sha256();
  std::vector<char> buf(kPiece);
  bool ok = bool(md);
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is repeated; without this a stray signal would make a good
    // file look damaged and cause a new download.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), size_t(r));
  }
  ::close(fd);
  return ok && finish_hex(md.get()) == expected;
}

// State shared by the three libcurl callbacks during one request. The descriptor, digest context,
// spec, cancel flag and progress function are borrowed from the download task and must outlive the
// request.
struct Transfer {
  int fd = -1;
  const ModelSpec* spec = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const std::function<void(uint8_t)>* progress = nullptr;
  EVP_MD_CTX* md = nullptr;
  uint64_t total = 0;
  uint8_t last = 0;
  std::string error;  // why the transfer was stopped from here
  bool got_head = false;
  // Starts when the Transfer is made, so the wait for the response head also counts the time spent
  // connecting.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::milliseconds head_timeout{0};
};

// Returning anything other than n makes libcurl abort the request, which is how a cancel, an
// oversized body or a failed write ends it. The reason is put in error first, so that fetch
// reports it instead of libcurl's general write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->got_head = true;
  if (t->cancel->load()) {
    t->error = kCancelled;
    return 0;
  }
  t->total += n;
  // Checked before the piece is written, so an endless or wrong response cannot put more than the
  // expected size on disk.
  if (t->total > t->spec->size) {
    t->error = kTooLarge;
    return 0;
  }
  EVP_DigestUpdate(t->md, data, n);
  if (auto w = write_all(t->fd, std::string_view(data, n)); !w) {
    t->error = w.error();
    return 0;
  }
  const uint64_t percent = std::min<uint64_t>(t->total * 100 / std::max<uint64_t>(t->spec->size, 1), 100);
  // Reports only when the whole percentage grows: with a size of 1000, 254 bytes received give 25,
  // and the next report comes at 260. Zero is never reported because last starts there.
  if (percent > t->last) {
    t->last = uint8_t(percent);
    if (*t->progress) (*t->progress)(t->last);
  }
  return n;
}

// A single header line is enough to end the wait for the head, including one from a redirect
// response.
size_t on_head(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->got_head = true;
  return size * count;
}

// Polled by libcurl about once a second and whenever data moves: a cancel
// or a response head that is late stops the transfer.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel->load()) {
    t->error = kCancelled;
    return 1;
  }
  if (!t->got_head && std::chrono::steady_clock::now() - t->start > t->head_timeout) {
    t->error = std::string(kFailedHead) + "no response within " +
               std::to_string(t->head_timeout.count() / 1000) + " seconds";
    return 1;
  }
  return 0;
}

Status fetch(const ModelSpec& spec, const DownloadSettings& s, Transfer& t) {
  static std::once_flag once;
  // The global setup runs once per process, even when several threads arrive here together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(std::string(kFailedHead) + "cannot start an HTTPS request");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, spec.url.c_str());
  // https only, redirects included: the digest is checked at the end, but a
  // plain-text hop would show what the user fetches and let it be stalled.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, s.max_redirects);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Turns HTTP statuses of 400 and above into errors, so that an error page is not stored as model
  // data.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(s.connect_timeout.count()));
  // This limit covers the whole request, connecting and redirects included, not just the body.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(s.body_timeout.count()));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(kPiece));
  if (!s.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_head);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // libcurl leaves its progress callback off by default; without this line on_tick would not run,
  // and a silent server could not be cancelled or timed out by it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  t.head_timeout = s.head_timeout;
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return ok();
  // A reason left by a callback comes first: libcurl itself knows only that a callback stopped the
  // transfer.
  if (!t.error.empty()) return fail(t.error);
  return fail(std::string(kFailedHead) + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
}

}  // namespace

const ModelSpec& dinov2_small_spec() {
  static const ModelSpec spec{"dinov2Small", "dinov2_small.onnx", TARVILO_DINOV2_URL, TARVILO_DINOV2_SHA256,
                              uint64_t(TARVILO_DINOV2_SIZE)};
  return spec;
}

void init_models_dir(const fs::path& folder) {
  std::lock_guard lock(g_dir_mutex);
  // The first folder wins, so paths already handed out stay in the same folder for the life of the
  // process.
  if (!g_models_dir) g_models_dir = folder;
}

std::optional<fs::path> models_dir() {
  std::lock_guard lock(g_dir_mutex);
  return g_models_dir;
}

std::optional<fs::path> find_downloaded_model(const ModelSpec& spec) {
  auto dir = models_dir();
  // A size of 0 means the build describes no model, so even an existing empty file must not count
  // as one.
  if (!dir || spec.size == 0) return std::nullopt;
  const fs::path path = *dir / spec.file_name;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // Compares the size alone, which keeps the lookup cheap; the digest is left to the download
  // task. A missing file arrives here as an error code, not as an exception.
  if (ec || size != spec.size) return std::nullopt;
  return path;
}

Status download_ai_model_task(const ModelSpec& spec, const std::function<void(uint8_t)>& progress,
                              const std::atomic<bool>& cancel, const DownloadSettings& settings) {
  // A second caller waits here until the first download ends, then normally finds the finished
  // file below and returns without fetching. It also keeps two downloads from writing the same
  // ".part" file.
  std::lock_guard store(g_store_lock);
  if (spec.url.empty() || spec.size == 0)
    return fail(std::string(kFailedHead) + "this build names no address or size for the model");
  // With a digest, a right-sized file is only taken as done when it matches:
  // a damaged file of the right size would otherwise count as present forever.
  if (auto present = find_downloaded_model(spec);
      present && (spec.sha256.empty() || digest_matches(*present, spec.sha256)))
    return ok();
  auto dir = models_dir();
  if (!dir) return fail(kNoFolder);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(os_error_text(ec));
  const fs::path part = *dir / (spec.file_name + ".part");
  // Leftovers of an earlier attempt are truncated; a download starts from the first byte and is
  // not resumed.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  Md md = new_sha256();
  Transfer t;
  t.fd = fd;
  t.spec = &spec;
  t.cancel = &cancel;
  t.progress = &progress;
  t.md = md.get();
  Status s = fetch(spec, settings, t);
  // A cancel that arrives after the last byte still counts, since no callback runs any more to
  // notice it.
  if (s && cancel.load()) s = fail(kCancelled);
  // The data is forced to disk before the rename, so that a crash cannot leave the final name on a
  // file whose contents were never stored.
  if (s && ::fsync(fd) != 0) s = fail(os_error_text(errno));
  // Catches a body that ended early; on_body has already stopped one that is too long. The digest
  // is finished only when the size fits and the spec has one to compare.
  if (s && (t.total != spec.size || (!spec.sha256.empty() && finish_hex(md.get()) != spec.sha256))) s = fail(kMismatch);
  // Closes on every outcome, but a close error is reported only when nothing failed earlier, so
  // the first cause is kept.
  if (::close(fd) != 0 && s) s = fail(os_error_text(errno));
  if (s) {
    // Both names are in the same folder, so the rename replaces a damaged older file in one step
    // and readers never see a partial model under the final name.
    fs::rename(part, *dir / spec.file_name, ec);
    if (ec) s = fail(os_error_text(ec));
  }
  // Any failure removes the partial file; the outcome of the removal does not change the error
  // being returned.
  if (!s) fs::remove(part, ec);
  return s;
}

void route_downloads_for_tests(std::optional<DownloadRoute> route) {
  std::lock_guard lock(g_route_mutex);
  g_route = std::move(route);
}

DownloadPlan download_plan(const ModelSpec& spec) {
  // Works on a copy of the spec, so a test route changes the address for this plan without
  // touching the shared one.
  DownloadPlan plan{spec, {}};
  std::lock_guard lock(g_route_mutex);
  if (g_route) {
    plan.spec.url = g_route->url;
    plan.settings.ca_file = g_route->ca_file;
  }
  return plan;
}

}  // namespace tarvilo::similarity
