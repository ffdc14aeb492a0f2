#pragma once
#include <string_view>

namespace tarvilo::browse {

// Strict UTF-8 validity: no overlong forms, no surrogates, nothing past
// U+10FFFF. Names failing it are left out of listings, since the front-end
// could not send such a path back to us.
bool is_valid_utf8(std::string_view s);

}  // namespace tarvilo::browse
