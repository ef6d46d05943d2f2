#pragma once

// The signature check every package passes before it is installed: a
// minisign signature by the configured key, and a signed version (a
// "version:" field of the trusted comment) equal to the announced one.
//
// Thread-safety: pure; any thread.

#include <string>
#include <string_view>

#include <vorn/core/expected.h>

#include "vorn/updater/error.h"
#include "vorn/updater/release.h"

namespace vorn::updater {

// Canonical base64 (padding present, no white space, no stray bits) to UTF-8 text.
[[nodiscard]] core::Expected<std::string, Error> decode_base64_text(std::string_view text);

[[nodiscard]] core::Expected<void, Error> check_signed_version(std::string_view trusted_comment,
                                                               std::string_view announced, bool binding_required);

[[nodiscard]] core::Expected<void, Error> verify_update_signature(const Update& update, std::string_view bytes);

} // namespace vorn::updater
