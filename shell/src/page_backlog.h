#pragma once

// What the pages still have to take of the channel messages sent to them.
//
// A channel message is counted from the send that made it until its page has
// run the script that carries it (the evaluation's completion), so the count
// covers the main loop's queue, the way to the web process and the page's own
// handling. Producers that read from a peer ask for room before they read
// again: while a page is behind they stop reading, and the transport's own flow
// control (TCP, Tor stream windows, SCTP) slows the peer instead of the host
// growing. Nothing is dropped here: a send past the bound still goes, the
// bound only says when to pause.
//
// Once a large backlog has drained, the allocator is asked to give its free
// pages back, so the host does not stay at its peak.
//
// Thread-safety: every member may be called from any thread; waiters' callbacks
// run on the thread that releases room (the main thread, as a page takes its
// messages) or, when there is room already, on the caller's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell::detail {

// At most this much message text per channel, and for all pages together,
// before producers are asked to pause. A single message larger than the bound
// still goes when its channel has nothing outstanding.
inline constexpr std::size_t kChannelBacklogBytes = 4u << 20;
inline constexpr std::size_t kPageBacklogBytes = 16u << 20;
// A backlog that reached this much gives the allocator's free memory back
// once it has drained.
inline constexpr std::size_t kTrimAfterBytes = 8u << 20;

class PageBacklog;

// One channel handle's share of the backlog.
class ChannelFlow {
 public:
  ChannelFlow(std::shared_ptr<PageBacklog> backlog, std::string webview_label)
      : backlog_(std::move(backlog)), label_(std::move(webview_label)) {}
  [[nodiscard]] PageBacklog& backlog() const { return *backlog_; }
  [[nodiscard]] const std::string& label() const { return label_; }

 private:
  friend class PageBacklog;
  std::shared_ptr<PageBacklog> backlog_;
  std::string label_;
  // Guarded by the backlog's mutex.
  std::size_t bytes_ = 0;
  bool gone_ = false;  // its page went: nothing it holds counts any more
};

// The bytes of one message, given back when the ticket is destroyed.
class BacklogTicket {
 public:
  BacklogTicket(std::shared_ptr<ChannelFlow> flow, std::size_t bytes) : flow_(std::move(flow)), bytes_(bytes) {}
  BacklogTicket(const BacklogTicket&) = delete;
  BacklogTicket& operator=(const BacklogTicket&) = delete;
  ~BacklogTicket();

 private:
  std::shared_ptr<ChannelFlow> flow_;
  std::size_t bytes_;
};

class PageBacklog : public std::enable_shared_from_this<PageBacklog> {
 public:
  // `trim` gives free memory back to the system; it runs on the releasing
  // thread once a backlog of kTrimAfterBytes or more has drained.
  explicit PageBacklog(std::function<void()> trim);

  [[nodiscard]] std::shared_ptr<ChannelFlow> open_flow(std::string webview_label);
  // Counts `bytes` on `flow` until the ticket is destroyed.
  [[nodiscard]] std::shared_ptr<BacklogTicket> hold(const std::shared_ptr<ChannelFlow>& flow, std::size_t bytes);
  [[nodiscard]] bool has_room(const ChannelFlow& flow) const;
  // Runs `ready` once `flow` has room, at once when it has now. A flow whose
  // page went always has room (its sends fail, which ends its producer).
  void when_room(const std::shared_ptr<ChannelFlow>& flow, std::function<void()> ready);
  // The page of `webview_label` went (a new load began, or the webview is
  // gone): what its channels hold stops counting and their waiters run.
  void forget(std::string_view webview_label);

  [[nodiscard]] std::size_t total_bytes() const;

 private:
  friend class BacklogTicket;
  struct Waiter {
    std::shared_ptr<ChannelFlow> flow;
    std::function<void()> ready;
  };
  void release(ChannelFlow& flow, std::size_t bytes);
  [[nodiscard]] bool room_locked(const ChannelFlow& flow) const;
  // What a smaller backlog lets go: the waiters that have room now (taken out
  // of the list) and whether memory goes back, once a large backlog drained.
  struct Released {
    std::vector<std::function<void()>> ready;
    bool trim = false;
  };
  // Mutex held.
  [[nodiscard]] Released released_locked();
  // Mutex not held: runs what `released_locked` let go.
  void run_released(Released released);

  std::function<void()> trim_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t peak_ = 0;  // the largest total since the backlog last drained
  std::vector<Waiter> waiters_;
  std::vector<std::weak_ptr<ChannelFlow>> flows_;
};

} // namespace vorn::shell::detail
