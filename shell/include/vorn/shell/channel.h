#pragma once

// A per-call channel: the page passes `new __VORN__.Channel(onmessage)` as an invoke argument
// and the host streams messages back through it. Messages reach the page in the order of
// the send calls that made them, even when sent from several threads.
//
// Threads: a Channel is a copyable handle usable from any thread. A send to a webview
// that is gone, or that has started loading another page since the channel was made,
// answers an error; one still in flight when the page goes is dropped on the page side.
//
// Backlog: a send never waits and never drops, but what the page has not yet taken is
// counted, per channel and for all pages together. A producer that reads from a peer asks
// `when_room` before it reads on, so a page that falls behind pauses the reading and the
// transport's own flow control slows the peer, instead of the host holding the flood.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn/shell/ipc.h"
#include "vorn/shell/result.h"

namespace vorn::shell {

namespace detail {
class ChannelFlow;
} // namespace detail

class Channel {
 public:
  // The channel the page passed under `key` of the request's JSON payload; an error when
  // the key is missing or holds no channel.
  [[nodiscard]] static Result<Channel> from_request(const InvokeRequest& request, std::string_view key);
  // The channel a JSON value denotes (the page's form: "__VORN_CHANNEL__:<id>").
  [[nodiscard]] static Result<Channel> from_value(const InvokeRequest& request, const nlohmann::json& value);

  Result<void> send(nlohmann::json message) const;
  Result<void> send_bytes(Bytes message) const;
  // A message already written as JSON text by the caller (members in the
  // caller's order); the text must be one valid JSON value.
  Result<void> send_json_text(std::string_view message_json) const;

  [[nodiscard]] std::uint64_t id() const { return id_; }

  // Runs `ready` once the page is near enough to what was sent on this channel
  // (and on all channels together) for another message to go without pausing: at once on this thread when there is now, else on
  // the main thread as the page catches up, or when the page goes. Once only; `ready`
  // must be quick (wake a waiter, post a task).
  void when_room(std::function<void()> ready) const;

 private:
  Channel(App app, Webview webview, std::uint64_t id);
  Result<void> deliver(std::string message_json) const;

  App app_;
  Webview webview_;
  std::uint64_t id_ = 0;
  std::uint64_t page_load_ = 0;  // the webview's count of page loads when the channel was made
  std::shared_ptr<std::atomic<std::uint64_t>> next_index_;
  std::shared_ptr<detail::ChannelFlow> flow_;  // this handle's share of the page backlog
};

} // namespace vorn::shell
