#pragma once

// Building block of the awaitable primitives (clock, replies, notifier, mutex):
// a queue of suspended operations that some other thread completes later.
//
// Each waiter keeps its completion handler, an executor that holds the
// io_context's work count up while it waits (so run() does not return under a
// suspended coroutine), and its cancellation slot. Completion is always posted
// to the waiter's own executor, never run inline, so that the code that wakes
// waiters may hold its lock.
//
// Thread-safety: a WaitQueue is guarded by the mutex of the WaitableState it
// lives in; every member must be called with that mutex held, except
// complete(), which must be called without it.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace vorn::core::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class WaitQueue {
 public:
  // Move-constructible only. In this Boost release any_completion_handler's
  // assignment and its unconstrained converting constructor wrap an lvalue
  // handler in itself without end, so a Waiter is never copied or assigned.
  struct Waiter {
    Waiter(WaitHandler&& h, boost::asio::any_io_executor ex, boost::asio::cancellation_slot s)
        : handler(std::move(h)), executor(std::move(ex)), slot(s) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) = delete;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    std::uint64_t id = 0;
    WaitHandler handler;
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
  };

  // Wraps a concrete completion handler, keeping its executor (with work
  // tracked) and cancellation slot.
  template <typename Handler>
  [[nodiscard]] static Waiter make_waiter(Handler&& handler) {
    boost::asio::any_io_executor executor = boost::asio::prefer(
        boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
        boost::asio::execution::outstanding_work.tracked);
    const auto slot = boost::asio::get_associated_cancellation_slot(handler);
    return Waiter(WaitHandler(std::forward<Handler>(handler)), std::move(executor), slot);
  }

  // Queues the waiter and hooks its cancellation slot to remove it again.
  template <typename Self>
  std::uint64_t push(Waiter waiter, const std::shared_ptr<Self>& owner) {
    waiter.id = next_id_++;
    if (waiter.slot.is_connected()) {
      waiter.slot.template emplace<CancelHandler<Self>>(std::weak_ptr<Self>(owner), waiter.id);
    }
    waiters_.push_back(std::move(waiter));
    return waiters_.back().id;
  }

  // Completes a handler that need not wait, on its own executor.
  template <typename Handler>
  static void complete_now(Handler&& handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [h = std::forward<Handler>(handler)]() mutable {
      std::move(h)(boost::system::error_code{});
    });
  }

  [[nodiscard]] bool empty() const { return waiters_.empty(); }
  [[nodiscard]] std::size_t size() const { return waiters_.size(); }

  [[nodiscard]] std::optional<Waiter> pop_front() {
    if (waiters_.empty()) {
      return std::nullopt;
    }
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    return waiter;
  }

  [[nodiscard]] std::optional<Waiter> remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        Waiter waiter = std::move(*it);
        waiters_.erase(it);
        return waiter;
      }
    }
    return std::nullopt;
  }

  // Removes the waiters for which `pred` is true, in queue order.
  template <typename Pred>
  [[nodiscard]] std::vector<Waiter> remove_if(Pred pred) {
    std::vector<Waiter> out;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (pred(*it)) {
        out.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  [[nodiscard]] std::vector<Waiter> take_all() {
    std::vector<Waiter> out;
    for (auto& waiter : waiters_) {
      out.push_back(std::move(waiter));
    }
    waiters_.clear();
    return out;
  }

  // Resumes the waiter on its executor with `ec`. Call without the lock.
  static void complete(Waiter waiter, boost::system::error_code ec = {}) {
    auto executor = waiter.executor;
    boost::asio::post(executor, [w = std::move(waiter), ec]() mutable {
      if (w.slot.is_connected()) {
        w.slot.clear();
      }
      std::move(w.handler)(ec);
    });
  }

 private:
  // Installed in the waiter's cancellation slot. Runs where the cancellation is
  // emitted; a waiter that was already taken for completion is left alone.
  template <typename Self>
  struct CancelHandler {
    // Spelled out: emplace() constructs it with parentheses, which clang 14
    // does not accept for aggregates.
    CancelHandler(std::weak_ptr<Self> owner_in, std::uint64_t id_in) : owner(std::move(owner_in)), id(id_in) {}

    std::weak_ptr<Self> owner;
    std::uint64_t id;

    void operator()(boost::asio::cancellation_type type) {
      if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                   boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none) {
        return;
      }
      auto self = owner.lock();
      if (!self) {
        return;
      }
      std::unique_lock lock(self->mutex);
      auto waiter = self->queue.remove(id);
      lock.unlock();
      if (waiter) {
        complete(std::move(*waiter), boost::asio::error::operation_aborted);
      }
    }
  };

  std::uint64_t next_id_ = 1;
  std::list<Waiter> waiters_;
};

// The lockable home of a WaitQueue; the primitives' shared states derive from it.
struct WaitableState {
  std::mutex mutex;
  WaitQueue queue;
};

} // namespace vorn::core::detail
