#pragma once

// Writing payloads on a link's data channel: one payload at a time (a send
// lock taken in arrival order), each waiting until the channel buffers at
// most 1 MiB with it, then written as its frame's messages.
//
// A send does not wait for the kit's verdict on its messages: that verdict
// comes from the kit's signaling thread, and a wait for it on every payload
// would put two thread hops (the signaling thread hands each message to the
// network thread) into the sender's loop, which a loaded machine schedules
// late. A refusal the kit has already made fails the send; one made after the
// send has answered (only a channel that is closing refuses) closes the link
// through its events, so the page hears "closed" and never a link that goes on
// with a hole in what it carried.
//
// Thread-safety: any thread; `wake` may come from the kit's threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace vorn::peerweave {

// The link's data channel as the sender sees it (the kit's, or a fake).
class LinkChannel {
 public:
  virtual ~LinkChannel() = default;
  // Queues one binary message; false when the channel refuses it at once.
  [[nodiscard]] virtual bool send(std::span<const std::uint8_t> message) = 0;
  // Without waiting: whether the channel has refused a queued message after
  // all (the channel closing), as far as its verdicts have come. One that
  // comes later reaches the link through its peer's events.
  [[nodiscard]] virtual bool refused() const = 0;
  [[nodiscard]] virtual std::uint64_t buffered_amount() const = 0;
};

enum class SendOutcome : std::uint8_t {
  sent,
  // The link closed, or no room came in time: the link stays as it is.
  unavailable,
  // The channel refused a message: the caller closes the link.
  channel_failed,
};

class LinkSendGate {
 public:
  // The buffered amount fell, or the link closed: a waiting send looks again.
  void wake();

  // `usable` answers false once the link is closed. The payload must be sendable.
  [[nodiscard]] SendOutcome send(LinkChannel& channel, std::span<const std::uint8_t> payload,
                                 const std::function<bool()>& usable, std::chrono::steady_clock::duration limit);

 private:
  // Held for a whole send, waits included: payloads never interleave.
  std::mutex send_mutex_;
  std::mutex wake_mutex_;
  std::condition_variable woken_;
  std::uint64_t wakes_ = 0;
};

} // namespace vorn::peerweave
