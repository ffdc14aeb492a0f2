#pragma once
// Web addresses a page asks the shell to open in the user's browser.

#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvilo {

// The address as the browser is handed it, or why it is refused. Accepted:
// "<scheme>://<host name>[:<port>]" and an optional path, query and fragment, in
// printable ASCII only (no control character, no white space: what a page
// sends must stay one address, whatever the handler does with the text), with
// well-formed percent escapes and no user name. Normalised: scheme and host
// in lower case, the default port of https and http dropped, an empty path
// made "/", the dot segments of the path resolved (also in their encoded
// forms), percent escapes in upper case.
Result<std::string> normalised_web_address(std::string_view address);

}  // namespace tarvilo
