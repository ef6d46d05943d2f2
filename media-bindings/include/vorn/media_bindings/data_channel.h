#pragma once

// A data channel of a peer connection (SCTP over DTLS).
//
// Observer calls arrive on the kit's signaling or network thread, one at a
// time; they must not block and must not call back into the channel's peer
// connection synchronously. Other members may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vorn/media_bindings/rtc_runtime.h"

namespace vorn::media_bindings {

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> negotiated_id;  // set: negotiated out of band on this stream id
  std::string protocol;
};

enum class DataChannelState { connecting, open, closing, closed };

class DataChannelObserver {
 public:
  virtual ~DataChannelObserver() = default;
  virtual void on_state_change(DataChannelState /*state*/) {}
  virtual void on_message(std::span<const std::uint8_t> /*data*/, bool /*binary*/) {}
  // The buffered amount fell to the low-water mark or below after being above it.
  virtual void on_buffered_amount_low() {}
  // The kit refused a message that send() had queued (the channel closing
  // meanwhile): it and every message queued after it are lost. Once per
  // channel, on the kit's signaling thread.
  virtual void on_message_refused() {}
};

class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::unique_ptr<Impl> impl);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  [[nodiscard]] std::string label() const;
  [[nodiscard]] std::string protocol() const;
  [[nodiscard]] bool ordered() const;
  [[nodiscard]] std::optional<int> id() const;
  [[nodiscard]] DataChannelState state() const;

  // Queues the message without waiting for the kit's threads; false when the
  // channel is not open, its send buffer is full, or the kit has refused an
  // earlier message. True only means queued: the kit may still refuse it (the
  // channel closing meanwhile), which refused() and wait_taken tell and the
  // observer's on_message_refused announces. Messages reach the peer in the
  // order sent; after a refused message none goes, so the peer never sees a
  // gap.
  [[nodiscard]] bool send(std::span<const std::uint8_t> data, bool binary);
  // Without waiting: whether the kit has refused a message send() queued, as
  // far as its verdicts have come. A sender that checks this after queueing
  // learns of every refusal already made; a later one reaches the observer.
  [[nodiscard]] bool refused() const;
  // Waits, at most `limit`, until the kit has taken or refused every message
  // queued before the call: true when it took them all, false when it refused
  // one, when the channel went before handing them over, or when the limit
  // passed. Not from the kit's signaling thread (false at once there).
  [[nodiscard]] bool wait_taken(std::chrono::milliseconds limit);
  [[nodiscard]] std::uint64_t buffered_amount() const;
  // The level at or under which on_buffered_amount_low fires (0 by default).
  void set_buffered_amount_low_threshold(std::uint64_t bytes);

  // Replaces the observer (nullptr: none). The observer is called until it is
  // replaced or the channel is destroyed; both wait for a running call.
  void set_observer(std::shared_ptr<DataChannelObserver> observer);

  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

} // namespace vorn::media_bindings
