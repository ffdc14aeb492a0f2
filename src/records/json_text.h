// The string notation of the record texts, shared by the writers and by the
// readers' messages that quote a string they found.
#pragma once
#include <string>
#include <string_view>

namespace tarvilo {

// Appends s as a JSON string: quote and reverse solidus escaped, control
// characters as \b \t \n \f \r or \u00xx, everything else as its bytes.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tarvilo
