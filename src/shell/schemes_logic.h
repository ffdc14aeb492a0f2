// What the page and asset schemes decide before any byte is served; kept
// apart from WebKit so the rules are tested without a display.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/percent.h"
#include "core/result.h"

namespace tarvilo {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> data;
};

// The files of the front-end build, linked into the program.
std::span<const EmbeddedFile> embedded_files();
// "'sha256-<base64>'" of the SHA-256 of each served script of the table:
// the worker's first, then the bundle's.
std::span<const std::string_view> script_digests();
// The same digest of each inline script of a page of the table (the manual's
// scripts live in the page itself).
struct InlineScriptDigest {
  std::string_view page;    // "/manual/index.html"
  std::string_view digest;  // "'sha256-<base64>'"
};
std::span<const InlineScriptDigest> inline_script_digests();

// The content security policy every response of the page scheme carries:
// scripts only from the application's own origin and the recorded digests
// (the table's scripts and, for a page, its own inline scripts); pictures
// from the asset scheme, blob: and data:; fetches only of the pages' own
// origin and the asset scheme; no plugins, frames, <base> or forms. Styles
// may be inline: the views set style attributes.
std::string page_security_policy(std::string_view page_path);

// Exact lookup of a request path: query and fragment are not part of it, and
// "" or "/" stand for "/index.html".
const EmbeddedFile* find_embedded(std::string_view request_path);

// What a response of either scheme says besides its bytes.
struct ResponseHeaders {
  std::string content_type;
  bool cors = false;         // readable by the application's pages (the asset scheme)
  std::string natural_size;  // "<w>x<h>" of a display picture's photo
  std::string policy;        // the content security policy (the page scheme)
};
// The header lines of a response, in the order they are sent. Every response
// says nosniff: a file is only ever what its type says, so a photo named .js
// or a text answer is never run as a script or read as a style sheet.
std::vector<std::pair<std::string, std::string>> header_lines(const ResponseHeaders& headers);

// The content type served for a file name, by its extension.
std::string_view content_type_for(std::string_view name);

// The local file an asset request names: "/<percent-encoded absolute path>".
Result<std::filesystem::path> asset_path(std::string_view encoded_path);

// The display size an asset address asks for with "display=<w>x<h>" in its
// query (device pixels, 1..16384 a side): nothing when the query does not
// name one, an error when it names one badly. Other query fields are left
// alone (they only make addresses differ).
struct DisplayBox {
  uint32_t width = 0;
  uint32_t height = 0;
};
Result<std::optional<DisplayBox>> display_box_of(std::string_view uri);

// The asset address of a path, as the front-end's assetUrl builds it.
std::string asset_url(const std::filesystem::path& path);

}  // namespace tarvilo
