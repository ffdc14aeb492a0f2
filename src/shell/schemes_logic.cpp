/*
 * Decides how requests to the page and asset schemes are answered, with no WebKit types involved.
 * A page request is looked up by find_embedded, and the path of the file it finds then drives
 * content_type_for and page_security_policy. An asset request gets its file from asset_path and
 * its optional picture size from display_box_of; a refusal by either comes back as error text. The
 * outcome travels in a ResponseHeaders, which header_lines flattens into name and value pairs. No
 * call leaves state behind for the next.
 */
#include "shell/schemes_logic.h"

#include <array>
#include <utility>

#include "core/paths.h"
#include "shell/permissions.h"

namespace tarvilo {

// Compares whole strings, so no folder or ".." is interpreted: a path that is not a key of the
// table gives null, which serve_page answers with 404.
const EmbeddedFile* find_embedded(std::string_view request_path) {
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  // Runs after the cut, so "/?x=1" has become "/" and still finds the start page.
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  // f must stay a reference: its address is returned, and a copy would be gone after the loop.
  for (const auto& f : embedded_files())
    if (f.path == request_path) return &f;
  return nullptr;
}

// page_path has to be the table's own spelling, "/index.html" and not "/", or the page's inline
// scripts get no digest and are blocked. That is why serve_page passes the found file's path.
std::string page_security_policy(std::string_view page_path) {
  std::string scripts = "'self'";
  // The digests already carry their quotes; only the separating space is added.
  for (std::string_view digest : script_digests()) (scripts += ' ') += digest;
  for (const auto& inline_script : inline_script_digests())
    if (inline_script.page == page_path) (scripts += ' ') += inline_script.digest;
  // No 'unsafe-eval' and no other scheme: a page made to load a file from
  // disk through the asset scheme, or to build a script from text, runs
  // nothing. Workers come from the table; their fetches of pictures go
  // through the asset scheme.
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'"
         "; img-src 'self' asset: blob: data:"
         "; media-src 'self' asset: blob: data:"
         "; connect-src 'self' asset:"
         "; worker-src 'self'"
         "; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
}

namespace {

// The response header that tells a display picture's page the photo's own
// size (the picture itself is smaller).
constexpr const char* kNaturalSizeHeader = "X-Natural-Size";

}  // namespace

std::vector<std::pair<std::string, std::string>> header_lines(const ResponseHeaders& h) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Content-Type", h.content_type);
  out.emplace_back("X-Content-Type-Options", "nosniff");
  if (!h.policy.empty()) out.emplace_back("Content-Security-Policy", h.policy);
  // Workers of the page fetch through the asset scheme; without this header
  // the cross-scheme fetch is refused even though <img> loads.
  // Only the application's own pages: no other origin may read local files.
  if (h.cors) out.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
  // no-cache allows storing but demands revalidation before reuse: the file behind an asset
  // address can change while the address stays the same.
  out.emplace_back("Cache-Control", "no-cache");
  if (!h.natural_size.empty()) {
    // A script reading a cross-origin response sees only a few standard headers, so this one must
    // also be exposed by name.
    out.emplace_back(kNaturalSizeHeader, h.natural_size);
    if (h.cors) out.emplace_back("Access-Control-Expose-Headers", kNaturalSizeHeader);
  }
  return out;
}

std::string_view content_type_for(std::string_view name) {
  // The size must equal the number of entries: a larger one compiles and pads the table with empty
  // pairs, whose empty key would match an empty extension.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"jpe", "image/jpeg"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
      {"woff2", "font/woff2"},
  }};
  auto ext = lowercase_extension(std::filesystem::path(std::string(name)));
  // The result views a literal of the table, so it outlives name.
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

namespace {

std::optional<uint32_t> display_side(std::string_view digits) {
  // Five digits hold at most 99999, so the sum below cannot overflow. Leading zeros count as
  // digits: "00800" is 800, "000800" is refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v == 0 || v > 16384) return std::nullopt;
  return v;
}

}  // namespace

// The outer Result tells a bad size from a good request, the inner optional tells whether a size
// was asked for. "?v=2&display=800x600#top" loses "#top", skips "v=2" and gives 800 by 600.
Result<std::optional<DisplayBox>> display_box_of(std::string_view uri) {
  // The fragment goes first, else a "?" inside it would be taken for the start of a query.
  uri = uri.substr(0, uri.find('#'));
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::optional<DisplayBox>{};
  std::string_view query = uri.substr(q + 1);
  constexpr std::string_view kField = "display=";
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // The first display field settles the answer, good or bad; later ones are not read.
    if (!field.starts_with(kField)) continue;
    const std::string_view value = field.substr(kField.size());
    const size_t x = value.find('x');
    auto w = x == std::string_view::npos ? std::nullopt : display_side(value.substr(0, x));
    // The split is at the first "x", so "800x600x2" leaves "600x2" as the height, which
    // display_side refuses.
    auto h = x == std::string_view::npos ? std::nullopt : display_side(value.substr(x + 1));
    if (!w || !h) return fail("display size must be <width>x<height>, 1 to 16384 pixels a side");
    return std::optional<DisplayBox>{DisplayBox{*w, *h}};
  }
  return std::optional<DisplayBox>{};
}

Result<std::filesystem::path> asset_path(std::string_view encoded_path) {
  auto decoded = percent_decode(encoded_path);
  if (!decoded) return fail(decoded.error());
  // The leading "/" belongs to the file's path and is kept: "/a%20b.jpg" names "/a b.jpg".
  if (decoded->empty() || decoded->front() != '/') return fail("asset path is not absolute");
  return std::filesystem::path(std::move(*decoded));
}

std::string asset_url(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "asset://localhost";
  const std::string& bytes = path.native();
  if (bytes.empty() || bytes.front() != '/') out.push_back('/');
  // Works byte by byte, so a name in any encoding survives: the bytes C3 A9 become "%C3%A9". The
  // unsigned type keeps c >> 4 within kHex for bytes past 127. Escaping "?", "#" and "%" keeps a
  // file name from being read as a query, a fragment or an escape.
  for (unsigned char c : bytes) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tarvilo
