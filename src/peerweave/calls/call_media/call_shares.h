#pragma once

// What the web interface needs around a call's shares: the sources a running
// voice call may share (screens and windows without OBS, or cameras), and the
// latest picture of the peer's share, scaled and encoded (a 16-byte header,
// then RGBA or I420; empty when there is nothing new).
//
// Thread-safety: coroutines for the async runtime; the listing and the
// encoding run on its blocking pool, at most one picture per session at a time.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peerweave/calls/call_media/call_registry.h"

namespace vorn::peerweave {

[[nodiscard]] boost::asio::awaitable<CallResult<std::vector<CallShareSource>>> call_media_screen_sources(
    CallMediaEnv env, std::string window, std::string account_id, std::string id, VideoKind kind);

[[nodiscard]] boost::asio::awaitable<CallResult<std::vector<std::uint8_t>>> call_media_screen_frame(
    CallMediaEnv env, std::string window, std::string account_id, std::string id, std::uint32_t width,
    std::uint32_t height, bool refresh, bool rgba);

} // namespace vorn::peerweave
