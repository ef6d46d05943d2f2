#pragma once

// The `vornstudio` scheme: the Studio's files from the embedded web
// interface, every Studio route answered with the Studio's page, each answer
// carrying the headers that make the page cross-origin isolated.
//
// Thread-safety: pure functions of their arguments and the read-only asset
// table; any thread.

#include <string>
#include <string_view>

#include "app_context/asset_table.h"
#include "vorn/shell/assets.h"

namespace vorn {

// The content type by the key's last extension, byte for byte.
[[nodiscard]] std::string_view studio_mime_type(std::string_view key);
// Every Studio route below "/studio/" is the Studio's page, but "/studio/assets/".
[[nodiscard]] std::string studio_asset_key(std::string_view path);
// The answer to one `vornstudio` request for `path` (still percent-encoded).
[[nodiscard]] shell::AssetResponse serve_studio_asset(const Assets& assets, std::string_view path);

} // namespace vorn
