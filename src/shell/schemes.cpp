// The page scheme serves the embedded front-end; the asset scheme streams
// local files by absolute path. Both answer with their own headers, so the
// content type goes into those headers too or the page sees none.
//
// The asset scheme stays the photos' way in although WebKit moves a scheme
// response in 8 KiB pieces (about 150 MB/s on a 25 MB photo, bench/shell).
// Measured on WebKitGTK 2.50, nothing else does better: an http server on
// 127.0.0.1 arrives no faster (the network process reads http in 8 KiB pieces
// too), file:// addresses (with the page scheme made local) load at half the
// speed and stop the page's blob workers, and even an <img> from a blob: URL
// whose bytes are already in the page takes over half the scheme's time.
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "shell/gtk_shell.h"
#include "shell/permissions.h"
#include "shell/schemes_logic.h"

namespace tarvilo {

namespace {

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
            const ResponseHeaders& h) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, h.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : header_lines(h)) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_text(WebKitURISchemeRequest* request, int status, const std::string& text, ResponseHeaders h) {
  gchar* copy = g_strdup(text.c_str());
  GInputStream* stream = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(text.size()), g_free);
  h.content_type = "text/plain; charset=utf-8";
  finish(request, stream, static_cast<gint64>(text.size()), status, h);
  g_object_unref(stream);
}

ResponseHeaders asset_headers(std::string content_type = {}) { return {std::move(content_type), true, {}, {}}; }
ResponseHeaders page_headers(std::string_view content_type, std::string_view page) {
  return {std::string(content_type), false, {}, page_security_policy(page)};
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  // Only the one host: every window shares the origin app://localhost, and so
  // its local storage and broadcast channels.
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  if (!g_str_has_prefix(uri, "app://localhost/") && g_strcmp0(uri, "app://localhost") != 0) {
    finish_text(request, 404, "not found", page_headers({}, {}));
    return;
  }
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto decoded = percent_decode(path ? path : "/");
  const EmbeddedFile* file = decoded ? find_embedded(*decoded) : nullptr;
  if (!file) {
    finish_text(request, 404, "not found", page_headers({}, {}));
    return;
  }
  // The bytes live in the program image for its whole life: no copy.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  finish(request, stream, static_cast<gint64>(file->data.size()), 200,
         page_headers(content_type_for(file->path), file->path));
  g_object_unref(stream);
}

constexpr gint64 kWholeReadLimit = 64 * 1024 * 1024;

// The file's bytes when it still has the size it had when opened; null on a
// short read or an error (the stream then serves whatever is there).
GBytes* read_whole(int fd, size_t size) {
  auto* buffer = static_cast<guint8*>(g_malloc(size ? size : 1));
  auto got = read_full(fd, buffer, size, 0);
  if (!got || *got != size) {
    g_free(buffer);
    return nullptr;
  }
  return g_bytes_new_take(buffer, size);
}

// What a worker found for one asset request.
struct AssetLoad {
  std::filesystem::path path;
  std::optional<DisplayBox> display;   // a display picture is asked for
  const DisplayAssetSource* display_source = nullptr;
  std::string content_type;            // of a display picture
  std::string natural_size;            // "<w>x<h>" of a display picture's photo
  int status = 200;
  std::string error_text;
  GInputStream* stream = nullptr;
  gint64 size = -1;
};

void free_asset_load(gpointer data) {
  auto* load = static_cast<AssetLoad*>(data);
  if (load->stream) g_object_unref(load->stream);
  delete load;
}

// 404 for a file that is not there, else the caller's status.
int status_for(const std::string& error, int otherwise) {
  return error.ends_with("(os error " + std::to_string(ENOENT) + ")") ? 404 : otherwise;
}

void free_display_owner(gpointer owner) { delete static_cast<std::shared_ptr<const void>*>(owner); }

// A display picture is served from memory; its owner lives as long as the
// stream's bytes. A photo that cannot be decoded answers the error text.
void load_display_asset(AssetLoad* load) {
  auto picture = (*load->display_source)(load->path, load->display->width, load->display->height);
  if (!picture) {
    load->status = status_for(picture.error(), 415);
    load->error_text = picture.error();
    return;
  }
  auto* owner = new std::shared_ptr<const void>(picture->owner);
  GBytes* bytes = g_bytes_new_with_free_func(picture->bytes.data(), picture->bytes.size(), free_display_owner, owner);
  load->stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  load->size = static_cast<gint64>(picture->bytes.size());
  load->content_type = picture->content_type;
  load->natural_size = std::to_string(picture->natural_width) + "x" + std::to_string(picture->natural_height);
}

// Runs on a worker: opening and reading a photo on a slow card or a network
// volume must never stall the windows. The open itself never blocks: a FIFO
// or device named like a photo is refused instead of pinning the worker.
void load_asset(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* load = static_cast<AssetLoad*>(data);
  if (load->display && load->display_source && *load->display_source) {
    load_display_asset(load);
    g_task_return_boolean(task, TRUE);
    return;
  }
  auto opened = open_regular_file(load->path);
  if (!opened) {
    load->status = status_for(opened.error(), 403);
    load->error_text = opened.error();
    g_task_return_boolean(task, TRUE);
    return;
  }
  load->size = static_cast<gint64>(opened->size);
  // WebKit pulls a scheme response in small asynchronous reads; a photo-sized
  // file read here in one go and handed over from memory arrives about three
  // times faster than through the file stream. Larger files stream. (No
  // mapping: a file truncated while mapped would kill the process.)
  if (load->size <= kWholeReadLimit) {
    if (GBytes* bytes = read_whole(opened->fd, static_cast<size_t>(load->size))) {
      ::close(opened->fd);
      load->stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      g_task_return_boolean(task, TRUE);
      return;
    }
  }
  if (::lseek(opened->fd, 0, SEEK_SET) != 0) {
    load->status = 403;
    load->error_text = os_error_text(errno);
    ::close(opened->fd);
    g_task_return_boolean(task, TRUE);
    return;
  }
  load->stream = g_unix_input_stream_new(opened->fd, TRUE);
  g_task_return_boolean(task, TRUE);
}

void asset_loaded(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* load = static_cast<AssetLoad*>(g_task_get_task_data(G_TASK(result)));
  if (load->stream && !load->content_type.empty()) {
    ResponseHeaders h = asset_headers(load->content_type);
    h.natural_size = load->natural_size;
    finish(request, load->stream, load->size, 200, h);
  } else if (load->stream) {
    finish(request, load->stream, load->size, 200,
           asset_headers(std::string(content_type_for(load->path.filename().native()))));
  } else {
    finish_text(request, load->status, load->error_text, asset_headers());
  }
  g_object_unref(request);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto file_path = asset_path(path ? path : "");
  if (!file_path) {
    finish_text(request, 400, file_path.error(), asset_headers());
    return;
  }
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  auto display = display_box_of(uri ? uri : "");
  if (!display) {
    finish_text(request, 400, display.error(), asset_headers());
    return;
  }
  auto* load = new AssetLoad;
  load->path = *file_path;
  load->display = *display;
  load->display_source = &static_cast<GtkShell*>(data)->display_assets();
  GTask* task = g_task_new(nullptr, nullptr, asset_loaded, g_object_ref(request));
  g_task_set_task_data(task, load, free_asset_load);
  g_task_run_in_thread(task, load_asset);
  g_object_unref(task);
}

}  // namespace

void register_schemes(GtkShell& shell, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "app", serve_page, nullptr, nullptr);
  if (shell.config().asset_protocol)
    webkit_web_context_register_uri_scheme(context, "asset", serve_asset, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace tarvilo
