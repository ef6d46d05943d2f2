#include "vorn/shell/event_name.h"

#include <algorithm>

namespace vorn::shell {

namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

} // namespace

bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), allowed);
}

Result<void> check_event_name(std::string_view name) {
  if (is_valid_event_name(name)) return {};
  return make_error("Event name must be non-empty and include only letters, digits, '-', '/', ':' and '_'");
}

} // namespace vorn::shell
