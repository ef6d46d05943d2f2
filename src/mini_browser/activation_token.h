#pragma once

// The Wayland xdg-activation token handed to the system's link opener as
// XDG_ACTIVATION_TOKEN, so the browser window it starts may take the focus.
// A short-lived thread "vorn-activation" asks the compositor over a connection
// of its own (libwayland-client, opened at run time, with our own tables of
// the two xdg-activation-v1 interfaces); the caller waits at most 400 ms.
// The thread waits on the display's socket against the same deadline, so a
// compositor that never answers cannot keep it alive.
//
// Thread-safety: any thread.

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace vorn {

inline constexpr std::chrono::milliseconds kActivationWait{400};

// The token, or nothing when there is no Wayland display (no thread is then
// started), the compositor refuses or does not answer within 400 ms.
[[nodiscard]] std::optional<std::string> request_activation_token(const std::optional<std::string>& app_id);

// The body of "vorn-activation": asks for a token until `deadline` and sends
// exactly one answer.
void fetch_activation_token(std::promise<std::optional<std::string>> answer, std::optional<std::string> app_id,
                            std::chrono::steady_clock::time_point deadline);

// Threads of `request_activation_token` still running; for tests.
[[nodiscard]] int running_activation_threads();

} // namespace vorn
