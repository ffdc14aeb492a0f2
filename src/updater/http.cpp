/*
 * Fetches an HTTPS address with libcurl, either into a string or streamed into a file. Both entry
 * points fill a Transfer with a write callback that decides where the body goes, then pass it to
 * perform, which sets up one curl handle, blocks until the transfer ends and turns the outcome
 * into a Status. During that call curl runs on_header and on_write on the same thread, so the
 * Transfer can live on the caller's stack without a lock.
 */
#include "updater/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/fd_io.h"
#include "core/os_error.h"

namespace tarvilo::updater {

namespace {

struct Transfer {
  std::function<bool(const char*, size_t)> write;  // false stops the transfer
  // Empty until a Content-Length header arrives; after a redirect, a later header replaces the
  // earlier value.
  std::optional<uint64_t> content_length;
  std::string error;  // set by write when it stops the transfer
};

// curl takes a return value other than n as a failed write and ends the transfer, so 0 is how a
// refusing callback stops it.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  return t->write(data, n) ? n : 0;
}

// curl passes one header line per call, not null-terminated, hence the views with a length and the
// copy made before strtoull. From "Content-Length: 1234\r\n" the rest is " 1234\r\n"; strtoull
// skips the space and stops at the carriage return, giving 1234.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view key = "content-length:";
  if (line.size() > key.size()) {
    std::string lower(line.substr(0, key.size()));
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == key)
      static_cast<Transfer*>(user)->content_length =
          std::strtoull(std::string(line.substr(key.size())).c_str(), nullptr, 10);
  }
  return n;
}

Status perform(const std::string& url, const HttpOptions& opts, Transfer& t) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!url.starts_with("https://")) return fail("update addresses must be https: " + url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot start an HTTPS request");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // https only, also after a redirect: the package's signature protects its
  // bytes, but the manifest and the version offered rely on TLS alone.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Without this, curl may use signals for name lookup timeouts, which does not suit a program
  // with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Turns HTTP statuses of 400 and above into errors; otherwise an error page would be taken for
  // the manifest or the package.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tarvilo-updater");
  // Separate from the whole-transfer limit, so connecting is bounded even when opts.timeout is 0.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15'000L);
  if (opts.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (opts.max_bytes > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return ok();
  // When a callback stops the transfer curl only knows that writing failed, so the callback's own
  // reason goes first.
  if (!t.error.empty()) return fail(t.error);
  return fail("cannot fetch " + url + ": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
}

}  // namespace

Result<std::string> https_get(const std::string& url, const HttpOptions& opts) {
  std::string body;
  Transfer t;
  t.write = [&](const char* data, size_t n) {
    // Counts the bytes really received, since a server need not announce a length. With a limit of
    // 100 and 90 bytes held, a chunk of 10 passes and one of 11 stops the transfer.
    if (opts.max_bytes && body.size() + n > opts.max_bytes) {
      t.error = "the answer from " + url + " is too large";
      return false;
    }
    body.append(data, n);
    return true;
  };
  TRY_STATUS(perform(url, opts, t));
  return body;
}

// On failure the file stays behind, possibly partial; download_update removes it.
Status https_download(const std::string& url, const std::filesystem::path& file, const HttpOptions& opts,
                      const DownloadEvents& events) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot create " + file.string() + ": " + os_error_text(errno));
  bool announced = false;
  Transfer t;
  // The headers are in by the first chunk; a body-less answer announces at the end.
  auto announce = [&] {
    if (!announced && events.started) events.started(t.content_length);
    announced = true;
  };
  t.write = [&](const char* data, size_t n) {
    announce();
    if (auto w = write_all(fd, std::string_view(data, n)); !w) {
      t.error = "cannot write the package: " + w.error();
      return false;
    }
    if (events.progress) events.progress(n);
    return true;
  };
  Status s = perform(url, opts, t);
  // Only after success: a transfer that fails before its first chunk reports no start.
  if (s) announce();
  // Flushing before success is returned lets late disk errors fail the download.
  if (s && ::fsync(fd) != 0) s = fail("cannot write the package: " + os_error_text(errno));
  ::close(fd);
  return s;
}

}  // namespace tarvilo::updater
