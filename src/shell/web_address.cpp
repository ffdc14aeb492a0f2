/*
 * Checks a web address and rewrites it to a single spelling, so that permission scopes can be
 * compared as plain text. normalised_web_address vets every byte first, then splits off scheme,
 * authority, path and the remainder, checking each part before it is used. The result is put
 * together from the lowered scheme and host, a port that is not the default, the path from
 * without_dot_segments and the query and fragment. The last pass over the escapes relies on the
 * first having proved them complete.
 */
#include "shell/web_address.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tarvilo {

namespace {

// The cast matters here and in the similar calls below: the cctype functions are undefined for
// negative char values.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986's unreserved and reserved characters and the escape's "%": every
// other byte (controls, blanks, quotes, angle brackets, backslash, bytes past
// ASCII) must arrive percent-encoded.
bool is_address_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_dot(std::string_view segment) { return segment == "." || lower(segment) == "%2e"; }

// Both dots may be escaped independently, so all four mixtures count; lower makes "%2E" and "%2e"
// one case.
bool is_dot_dot(std::string_view segment) {
  const std::string s = lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The path with "." and ".." segments resolved: a ".." never climbs above
// the root. Starts with "/".
std::string without_dot_segments(std::string_view path) {
  // "/a/b/../c/." keeps a and b, drops b, keeps c, and the final "." asks for a closing slash:
  // "/a/c/".
  std::vector<std::string_view> kept;
  bool ends_in_folder = false;
  size_t at = 1;  // past the leading "/"
  // "<=" lets the empty segment after a trailing slash through, so "/a/" stays "/a/". An empty
  // path skips the loop and becomes "/" at the end.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(at, end - at);
    const bool last = end == path.size();
    if (is_dot(segment)) {
      ends_in_folder = last;
    } else if (is_dot_dot(segment)) {
      if (!kept.empty()) kept.pop_back();
      ends_in_folder = last;
    } else {
      kept.push_back(segment);
      ends_in_folder = false;
    }
    at = end + 1;
  }
  std::string out;
  for (auto segment : kept) (out += '/') += segment;
  if (out.empty() || ends_in_folder) out += '/';
  return out;
}

}  // namespace

Result<std::string> normalised_web_address(std::string_view address) {
  if (address.empty()) return fail("the address is empty");
  for (size_t i = 0; i < address.size(); ++i) {
    const char c = address[i];
    if (!is_address_char(c)) return fail("the address holds a character that must be percent-encoded");
    if (c == '%' && (i + 2 >= address.size() || !is_hex(address[i + 1]) || !is_hex(address[i + 2])))
      return fail("the address holds a malformed percent escape");
  }
  const size_t colon = address.find("://");
  // Refusing colon == 0 also makes scheme.front() below valid.
  if (colon == std::string_view::npos || colon == 0) return fail("the address has no scheme and host");
  const std::string scheme = lower(address.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return fail("the address has no scheme and host");

  std::string_view rest = address.substr(colon + 3);
  // min turns "not found" into the full length, for an address that ends with its host.
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  // Text before an "@" can look like the host while the browser goes to what follows it. Only the
  // authority is searched, so a path or query may hold one.
  if (authority.find('@') != std::string_view::npos) return fail("the address names a user");
  // Splits at the last colon: in "a:b:80" the host would be "a:b", which the host check refuses.
  const size_t port_at = authority.rfind(':');
  std::string host = lower(authority.substr(0, port_at));
  std::string_view port = port_at == std::string_view::npos ? std::string_view{} : authority.substr(port_at + 1);
  // A host name: letters, digits and "-._~" (no address literal, no escape).
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~").find(c) != std::string_view::npos;
      }))
    return fail("the address has no valid host");
  // An empty port passes, so "host:" is accepted and loses its colon.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return fail("the address has no valid port");
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port = {};

  const size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  std::string out = scheme + "://" + host;
  if (!port.empty()) (out += ':') += port;
  out += without_dot_segments(rest.substr(0, path_end));
  // Dots in the query and fragment are left as they are; only their escapes change case below.
  out += rest.substr(path_end);
  // One spelling of every escape, so a scope compares texts.
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] == '%') {
      // No bounds test is needed: each "%" was checked to have two hex digits, and cutting the
      // path at slashes never splits an escape.
      out[i + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i + 1])));
      out[i + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i + 2])));
      i += 2;
    }
  return out;
}

}  // namespace tarvilo
