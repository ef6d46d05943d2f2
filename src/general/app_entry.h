#pragma once

// One entry of the blocked or registered application lists, also the record
// of a running game: a normalized Windows executable name and the name the
// user sees.

#include <string>

#include <vorn/core/json_record.h>

namespace vorn {

struct AppEntry {
  std::string exe_name;
  std::string display_name;

  bool operator==(const AppEntry&) const = default;
};

using BlockedApp = AppEntry;
using RegisteredApp = AppEntry;

constexpr auto json_describe(const AppEntry*) {
  using core::json_field;
  return core::json_record<AppEntry>("AppEntry", core::UnknownFields::skip,
                                     json_field("exe_name", &AppEntry::exe_name),
                                     json_field("display_name", &AppEntry::display_name));
}

} // namespace vorn
