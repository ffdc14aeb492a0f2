// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#pragma once
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvilo {

std::string encode_base64(std::string_view bytes);

// Strict: only the alphabet, canonical padding and zero trailing bits; any
// white space must have been removed by the caller.
Result<std::string> decode_base64(std::string_view text);

}  // namespace tarvilo
