#pragma once

// What the mini browser's address field accepts and which addresses its
// pages may reach: typed text to one allowed http(s) address (shortcuts and
// searches included), the navigation filter, and the removal of tracking
// query keys. Pure functions of their input text.
//
// Thread-safety: pure; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/expected.h"

namespace vorn::mini_browser {

// Query keys that only track the visitor; compared exactly with the decoded key.
inline constexpr std::array<std::string_view, 13> kTrackingKeys = {
    "utm_source", "utm_medium", "utm_campaign", "utm_content", "utm_term", "fbclid", "gclid",
    "mc_eid",     "msclkid",    "twclid",       "igshid",      "_ga",      "_gl"};

// Typed text to an address, or the message the interface shows.
[[nodiscard]] core::Expected<std::string, std::string> mini_browser_resolve_url(std::string_view typed);
// A navigation's address as the mini browser lets it through, or nothing.
[[nodiscard]] std::optional<std::string> clean_navigation_url(std::string_view url);
// The address without tracking query keys; the input unchanged, byte for
// byte, when it has none or does not parse.
[[nodiscard]] std::string strip_tracking_params(std::string_view url);
[[nodiscard]] bool is_local_host(std::string_view host);
[[nodiscard]] bool is_allowed_host(std::string_view host);

} // namespace vorn::mini_browser
