// Percent-encoding as asset addresses and backup manifests carry bytes that
// their text cannot hold as they are: "%" and two hexadecimal digits.
#pragma once
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvilo {

// Percent-decoding; refuses a malformed escape and an encoded NUL.
Result<std::string> percent_decode(std::string_view text);

// Appends "%" and the byte's two upper-case hexadecimal digits.
void append_percent_escape(std::string& out, unsigned char byte);

}  // namespace tarvilo
