#include "peerweave/direct_links/link_send.h"

#include "peerweave/direct_links/link_frame.h"

namespace vorn::peerweave {

void LinkSendGate::wake() {
  {
    std::lock_guard lock(wake_mutex_);
    ++wakes_;
  }
  woken_.notify_all();
}

SendOutcome LinkSendGate::send(LinkChannel& channel, std::span<const std::uint8_t> payload,
                               const std::function<bool()>& usable, std::chrono::steady_clock::duration limit) {
  std::lock_guard send_lock(send_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The wake count is read before the look, so a wake between the look and
    // the wait is not lost.
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(wake_mutex_);
      seen = wakes_;
    }
    if (!usable()) return SendOutcome::unavailable;
    if (send_window_has_room(channel.buffered_amount(), payload.size())) break;
    std::unique_lock lock(wake_mutex_);
    if (!woken_.wait_until(lock, deadline, [&] { return wakes_ != seen; })) return SendOutcome::unavailable;
  }
  for (const auto& message : frame_link_payload(payload)) {
    if (!channel.send(message)) return SendOutcome::channel_failed;
  }
  // Queued is not sent: a refusal the channel has made by now fails the send
  // (one still to come closes the link).
  if (channel.refused()) return SendOutcome::channel_failed;
  return SendOutcome::sent;
}

} // namespace vorn::peerweave
