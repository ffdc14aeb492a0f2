/*
 * Converts between raw path bytes and the text shown or received. Decoding steps over valid
 * sequences with the UTF-8 helper and asks invalid_prefix how far to skip otherwise, while path
 * arguments are checked before a path is built.
 */
#include "core/paths.h"

#include <cstdint>

#include "core/errors.h"
#include "core/utf8.h"

namespace tarvilo {

namespace {

// Length of the maximal prefix of an invalid sequence (as Rust's and WHATWG's
// lossy decoders count it), so one bad lead byte eats its valid continuation.
size_t invalid_prefix(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
  // past U+10FFFF (F4).
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else return 1;
  size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    uint8_t x = b(i + k);
    if (x < lo || x > hi) break;
    // Only the second byte has a special range. For E2 82 41 the loop stops at 41 and answers 2,
    // so the "A" survives.
    lo = 0x80, hi = 0xBF;
  }
  return k;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = utf8::sequence_length(bytes, i);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix(bytes, i);
    }
  }
  return out;
}

Result<fs::path> path_from_arg(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail(std::string(texts::kNulInPath));
  if (text.empty() || text.front() != '/') return fail(std::string(texts::kRelativePath));
  return fs::path(std::string(text));
}

std::string lowercase_extension(const fs::path& p) {
  std::string ext = p.extension().native();
  // extension() keeps its dot: "a.tar.GZ" gives ".GZ" and ends as "gz".
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace tarvilo
