#pragma once
#include <string>
#include <string_view>
#include <system_error>

namespace tarvilo {

// "No such file or directory (os error 2)": the C-locale description of errno
// followed by its number, the form every OS failure takes in answers.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);
// "<sentence>: <os error text>".
std::string with_os_error(std::string_view sentence, int err);
std::string with_os_error(std::string_view sentence, const std::error_code& ec);

}  // namespace tarvilo
