#pragma once

// The room that shared media is published into: its own LiveKit connection,
// separate from the voice session's, with one audio track "shared-media".
// The real one is our room client (`livekit_shared_media_rooms`); tests may
// script one. Every call here blocks; callers bound them.
//
// Thread-safety: any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/expected.h>
#include <vorn/shell/app.h>

namespace vorn::media_publish {

// The published track's source: 10 ms frames of 48 kHz interleaved stereo.
class SharedMediaTrack {
 public:
  virtual ~SharedMediaTrack() = default;
  // Blocks while the source's 100 ms queue is full.
  [[nodiscard]] virtual core::Expected<void, std::string> capture(std::span<const std::int16_t> frame) = 0;
  virtual void mute() = 0;
};
using SharedMediaTrackPtr = std::shared_ptr<SharedMediaTrack>;

class SharedMediaRoom {
 public:
  virtual ~SharedMediaRoom() = default;
  // Publishes "shared-media" as the screen's sound (128 kbit/s, RED on, DTX off).
  [[nodiscard]] virtual core::Expected<SharedMediaTrackPtr, std::string> publish_shared_media() = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual bool disconnected() const = 0;
};
using SharedMediaRoomPtr = std::shared_ptr<SharedMediaRoom>;

// Joins a room (automatic subscription off).
using SharedMediaConnector =
    std::function<core::Expected<SharedMediaRoomPtr, std::string>(const std::string& url, const std::string& token)>;

// Our LiveKit room client; `network_ignore_mask` keeps tests on loopback.
[[nodiscard]] SharedMediaConnector livekit_shared_media_rooms(int network_ignore_mask = 0);

} // namespace vorn::media_publish

namespace vorn {

// A load of the main page: whatever shared media plays or is prepared stops.
[[nodiscard]] boost::asio::awaitable<void> stop_media_publish_on_reload(shell::App app);

} // namespace vorn
