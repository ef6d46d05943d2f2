#pragma once

// The queues that carry events and window requests to the GTK main thread.
//
// `make_channel` gives an unbounded first-in first-out queue with any number
// of senders on any thread and one receiver that polls without blocking;
// sending never blocks and fails only once the receiver is gone. It wakes
// nobody: the event loop polls it between GTK iterations.
//
// `make_context_channel` gives the same kind of queue whose receiving end is a
// GLib source: a send marks the source ready, which wakes the main context, and
// the source's dispatch hands every queued item to its handler in sending order.
// The source removes itself once every sender is gone and the queue is empty.

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "vorn/window_system/result.h"

namespace vorn::window_system {

// Error text of a send into a channel whose receiver has been dropped.
inline constexpr std::string_view kDisconnectedChannelError = "sending on a disconnected channel";
// Error text of a send into a main-context channel whose source is destroyed.
inline constexpr std::string_view kClosedChannelError = "sending on a closed channel";

// A failed send: the item comes back to the sender with the reason.
template <class T>
struct SendError {
  T value;
  std::string_view message;
};

template <class T>
using SendResult = Result<void, SendError<T>>;

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

} // namespace detail

// Sending end of a channel; copies are further senders. Any thread.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }

  // Appends `value` at the tail; fails, returning it, when the receiver is gone.
  // `was_empty`, when given, tells whether the queue was empty before the push.
  SendResult<T> send(T value, bool* was_empty = nullptr) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendError<T>{std::move(value), kDisconnectedChannelError};
    if (was_empty != nullptr) *was_empty = state_->queue.empty();
    state_->queue.push_back(std::move(value));
    return {};
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving end of a channel. Lives on one thread (the GTK main thread for
// the loop's channels). Dropping it makes every later send fail.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
  }

  // The next item, or nothing when the queue is empty. Never blocks.
  [[nodiscard]] std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return item;
  }

  [[nodiscard]] bool empty() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {

enum class SourceStatus { NotAttached, Attached, Destroyed };

template <class T>
struct ContextChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  SourceStatus status = SourceStatus::NotAttached;
  GSource* source = nullptr;  // valid while status is Attached
};

} // namespace detail

// Sending end of a main-context channel; copies are further senders. Any thread.
template <class T>
class ContextSender {
 public:
  explicit ContextSender(std::shared_ptr<detail::ContextChannelState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ContextSender(const ContextSender& other) : ContextSender(other.state_) {}
  ContextSender(ContextSender&& other) noexcept : state_(std::move(other.state_)) {}
  ContextSender& operator=(ContextSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ContextSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // The last sender gone lets the source run once more to remove itself.
    if (--state_->senders == 0 && state_->status == detail::SourceStatus::Attached) {
      g_source_set_ready_time(state_->source, 0);
    }
  }

  // Appends `value` and wakes the main context; fails, returning the value,
  // once the receiving source has been destroyed.
  SendResult<T> send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->status == detail::SourceStatus::Destroyed) {
      return SendError<T>{std::move(value), kClosedChannelError};
    }
    state_->queue.push_back(std::move(value));
    if (state_->status == detail::SourceStatus::Attached) g_source_set_ready_time(state_->source, 0);
    return {};
  }

 private:
  std::shared_ptr<detail::ContextChannelState<T>> state_;
};

// Receiving end of a main-context channel, before it is attached.
template <class T>
class ContextReceiver {
 public:
  // Called with each item in sending order; answers false to detach the source for good.
  using Handler = std::function<bool(T&&)>;

  explicit ContextReceiver(std::shared_ptr<detail::ContextChannelState<T>> state)
      : state_(std::move(state)) {}

  // Attaches the receiving source to `context` at `priority`; the source lives
  // until the handler refuses an item, every sender is gone with the queue
  // empty, or `close` is called. The handler runs on the thread iterating
  // `context`.
  void attach(GMainContext* context, int priority, Handler handler) {
    auto* source = reinterpret_cast<Source*>(g_source_new(&kFuncs, sizeof(Source)));
    source->state = new std::shared_ptr<detail::ContextChannelState<T>>(state_);
    source->handler = new Handler(std::move(handler));
    g_source_set_priority(&source->base, priority);
    {
      std::lock_guard lock(state_->mutex);
      state_->source = &source->base;
      state_->status = detail::SourceStatus::Attached;
      if (!state_->queue.empty() || state_->senders == 0) g_source_set_ready_time(&source->base, 0);
    }
    g_source_attach(&source->base, context);
    g_source_unref(&source->base);
  }

  // Destroys the receiving source: later sends fail. Thread of the context.
  void close() {
    GSource* source = nullptr;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->status == detail::SourceStatus::Attached) source = g_source_ref(state_->source);
      state_->status = detail::SourceStatus::Destroyed;
      state_->source = nullptr;
      dropped.swap(state_->queue);
    }
    if (source != nullptr) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }

 private:
  struct Source {
    GSource base;
    std::shared_ptr<detail::ContextChannelState<T>>* state;
    Handler* handler;
  };

  static gboolean dispatch(GSource* base, GSourceFunc, gpointer) {
    auto* source = reinterpret_cast<Source*>(base);
    auto& state = **source->state;
    std::deque<T> items;
    {
      std::lock_guard lock(state.mutex);
      if (state.status != detail::SourceStatus::Attached) return G_SOURCE_REMOVE;
      g_source_set_ready_time(base, -1);
      items.swap(state.queue);
    }
    while (!items.empty()) {
      T item = std::move(items.front());
      items.pop_front();
      if (!(*source->handler)(std::move(item))) {
        mark_destroyed(state);
        return G_SOURCE_REMOVE;
      }
    }
    std::lock_guard lock(state.mutex);
    if (state.senders == 0 && state.queue.empty()) {
      state.status = detail::SourceStatus::Destroyed;
      state.source = nullptr;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  static void finalize(GSource* base) {
    auto* source = reinterpret_cast<Source*>(base);
    mark_destroyed(**source->state);
    delete source->handler;
    delete source->state;
  }

  static void mark_destroyed(detail::ContextChannelState<T>& state) {
    std::lock_guard lock(state.mutex);
    state.status = detail::SourceStatus::Destroyed;
    state.source = nullptr;
  }

  static inline GSourceFuncs kFuncs = {nullptr, nullptr, &dispatch, &finalize, nullptr, nullptr};

  std::shared_ptr<detail::ContextChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<ContextSender<T>, ContextReceiver<T>> make_context_channel() {
  auto state = std::make_shared<detail::ContextChannelState<T>>();
  return {ContextSender<T>(state), ContextReceiver<T>(state)};
}

} // namespace vorn::window_system
