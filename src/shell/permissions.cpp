/*
 * Decides whether a window's page may call a facility. A name such as "plugin:window|hide" is
 * split into kind and operation, and the call passes when the origin equals kPageOrigin and one
 * permission set lists both window and operation. Opener calls must also match an address scope.
 */
#include "shell/permissions.h"

#include <algorithm>

#include "shell/bridge_message.h"
#include "shell/web_address.h"

namespace tarvilo {

// Yields an empty view unless prefix, kind and operation are all present: "plugin:window|" has its
// bar last, so it fails.
std::string_view facility_kind(std::string_view facility) {
  constexpr std::string_view prefix = "plugin:";
  if (!facility.starts_with(prefix)) return {};
  facility.remove_prefix(prefix.size());
  auto bar = facility.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == facility.size()) return {};
  return facility.substr(0, bar);
}

// Keeps the kind, so "plugin:window|hide" becomes "window|hide", the form that permission sets
// list.
std::string_view facility_operation(std::string_view facility) {
  if (facility_kind(facility).empty()) return {};
  facility.remove_prefix(std::string_view("plugin:").size());
  return facility;
}

// A star is a wildcard only at the end; elsewhere it is compared literally.
bool scope_matches(std::string_view pattern, std::string_view url) {
  if (pattern.ends_with('*')) {
    pattern.remove_suffix(1);
    // The address is normalised (its dot segments resolved), so a prefix that
    // ends in "/" keeps it on the host and under the path.
    return url.starts_with(pattern);
  }
  return pattern == url;
}

static bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Status check_shell_access(const std::vector<PermissionSet>& sets, std::string_view facility,
                          std::string_view window, std::string_view origin, std::string_view url) {
  const std::string refused =
      clipped_for_message(facility) + " not allowed for window \"" + clipped_for_message(window) + "\"";
  std::string_view kind = facility_kind(facility);
  std::string_view operation = facility_operation(facility);
  if (kind.empty() || origin != kPageOrigin) return fail(refused);
  for (const auto& set : sets) {
    if (!contains(set.windows, window) || !contains(set.facilities, operation)) continue;
    if (kind != "opener") return ok();
    auto address = normalised_web_address(url);
    if (!address) return fail(refused + ": " + address.error());
    for (const auto& scope : set.url_scopes)
      if (scope_matches(scope, *address)) return ok();
    // The first set listing this window and operation decides; scopes in later sets are not tried.
    return fail(refused + ": the address is outside the allowed scope");
  }
  return fail(refused);
}

// Adds only missing entries, so a repeated call changes nothing.
void grant_test_facilities(std::vector<PermissionSet>& sets) {
  for (auto& set : sets)
    if (set.name == "shared")
      for (const char* f : {"test|progress", "test|answer", "test|menu", "test|menus_built", "test|folder", "window|hide",
                              "window|close"})
        if (!contains(set.facilities, f)) set.facilities.emplace_back(f);
}

}  // namespace tarvilo
