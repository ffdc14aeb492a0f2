/*
 * Decodes and writes percent escapes. Decoding copies plain bytes and turns each escape into one
 * byte, giving up at the first bad one; the result may hold any byte but an encoded NUL and need
 * not be UTF-8.
 */
#include "core/percent.h"

namespace tarvilo {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it.
    if (i + 2 >= text.size()) return fail("malformed percent escape");
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return fail("malformed percent escape");
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return fail("path holds a NUL byte");
    out.push_back(c);
    i += 2;
  }
  return out;
}

void append_percent_escape(std::string& out, unsigned char byte) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  out += '%';
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

}  // namespace tarvilo
