#pragma once

// The autostart facility: whether the login-start registration exists, and
// removing and writing it. Not built yet: nothing is registered, and changes
// answer that the facility is not available in this build.
//
// Thread-safety: main thread.

#include <string>

#include <vorn/core/expected.h>
#include <vorn/shell/app.h>

namespace vorn {

[[nodiscard]] core::Expected<bool, std::string> autostart_is_enabled(const shell::App& app);
[[nodiscard]] core::Expected<void, std::string> autostart_disable(const shell::App& app);
[[nodiscard]] core::Expected<void, std::string> autostart_enable(const shell::App& app);

} // namespace vorn
