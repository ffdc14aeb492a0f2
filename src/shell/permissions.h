// The check applied to every call of a shell facility from a page.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/configuration.h"

namespace tarvilo {

inline constexpr std::string_view kPageOrigin = "app://localhost";

// "plugin:window|create" -> "window"; "" when the name is not a facility name.
std::string_view facility_kind(std::string_view facility);
// "plugin:window|create" -> "window|create"; "" when not a facility name.
std::string_view facility_operation(std::string_view facility);

// Allowed when a set lists the calling window's label and the facility's
// operation, and the page is one of the application's own; URL opening must
// also name a well-formed address whose normalised form
// (normalised_web_address) matches a scope of that set. The refusal names
// the facility.
Status check_shell_access(const std::vector<PermissionSet>& sets, std::string_view facility,
                          std::string_view window, std::string_view origin, std::string_view url = {});

// A WebDriver session drives windows in ways no page may (the progress test
// facility, hiding and closing a window); only the test session gets these.
void grant_test_facilities(std::vector<PermissionSet>& sets);

// A scope pattern: exact text, or a prefix when it ends in "*"; url is a
// normalised address.
bool scope_matches(std::string_view pattern, std::string_view url);

}  // namespace tarvilo
