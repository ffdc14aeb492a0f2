// Strict UTF-8 as every reader of outside text here needs it: no overlong
// forms, no surrogates, nothing past U+10FFFF. Its own namespace keeps these
// short names apart from helpers that other areas define in tarvilo.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvilo::utf8 {

// Length (1 to 4) of the valid sequence that starts at s[i], or 0 when the
// bytes there do not form one (including a sequence cut by the end of s).
size_t sequence_length(std::string_view s, size_t i);

bool is_valid(std::string_view s);

// Appends the encoding of a Unicode scalar value; the caller has refused
// surrogates and anything past U+10FFFF.
void append_code_point(std::string& out, uint32_t cp);

}  // namespace tarvilo::utf8
