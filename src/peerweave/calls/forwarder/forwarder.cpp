/*
 * Copies length-prefixed frames both ways between two streams. Each direction is a pump_frames
 * call: read_loop cuts frames out of the source with FrameReader and queues them, and write_loop
 * takes them off and writes them. The loops share a FrameQueue, whose mutex guards the frames and
 * the two end flags, and a change is followed by wake so the other side looks again. run_both
 * joins the loops of one direction and then the two directions, so a failure anywhere cancels the
 * rest.
 */
#include "peerweave/calls/forwarder/forwarder.h"

#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn/core/race.h"
#include "vorn/core/sync.h"

namespace vorn::peerweave {

namespace asio = boost::asio;

namespace {

// The hand-off of one direction: its reader produces, its writer consumes.
struct FrameQueue : core::detail::WaitableState {
  std::deque<ForwardFrame> frames;
  // Set when the reader has left: the writer still drains what is queued, then shuts its
  // destination.
  bool producer_done = false;
  // Set when the writer has left: a reader waiting for room must stop, since no frame will be
  // taken any more.
  bool consumer_gone = false;
};
using FrameQueuePtr = std::shared_ptr<FrameQueue>;

// Call with the lock held; it returns with the lock released, so the queue must not be touched
// afterwards. Waiters are completed after the unlock because a resumed loop takes the same mutex.
void wake(FrameQueue& queue, std::unique_lock<std::mutex>& lock) {
  auto waiters = queue.queue.take_all();
  lock.unlock();
  for (auto& waiter : waiters) core::detail::WaitQueue::complete(std::move(waiter));
}

// Marks its end of the queue released when the loop ends in any way,
// cancellation included.
struct QueueEnd {
  FrameQueuePtr queue;
  bool producer;
  ~QueueEnd() {
    std::unique_lock lock(queue->mutex);
    (producer ? queue->producer_done : queue->consumer_gone) = true;
    wake(*queue, lock);
  }
};

asio::awaitable<IoResult<void>> read_loop(ByteStream& source, core::Clock& clock, FrameQueuePtr queue) {
  QueueEnd end{queue, true};
  FrameReader reader(source, clock);
  for (;;) {
    auto reading = reader.next();
    auto next = co_await std::move(reading);
    if (!next) co_return core::unexpected(std::move(next).error());
    if (!*next) co_return IoResult<void>{};
    ForwardFrame frame = std::move(**next);
    if (frame.deadline) {
      // Media never waits: a full queue drops it.
      std::unique_lock lock(queue->mutex);
      // Not an error of the reader: if the writer failed, its own result carries the reason.
      if (queue->consumer_gone) co_return IoResult<void>{};
      // The newcomer is the one dropped: with four frames queued, a fifth media frame is discarded
      // and the four keep their order.
      if (queue->frames.size() >= kForwardQueueFrames) continue;
      queue->frames.push_back(std::move(frame));
      wake(*queue, lock);
      continue;
    }
    for (;;) {
      {
        // Room is tested again under the lock after each wait, because the wait returns without
        // holding it.
        std::unique_lock lock(queue->mutex);
        if (queue->consumer_gone) co_return IoResult<void>{};
        if (queue->frames.size() < kForwardQueueFrames) {
          queue->frames.push_back(std::move(frame));
          wake(*queue, lock);
          break;
        }
      }
      auto room = core::detail::wait_until_ready(
          queue, [](const FrameQueue& q) { return q.frames.size() < kForwardQueueFrames || q.consumer_gone; });
      co_await std::move(room);
    }
  }
}

asio::awaitable<IoResult<void>> write_loop(ByteStream& destination, core::Clock& clock, FrameQueuePtr queue) {
  QueueEnd end{queue, false};
  for (;;) {
    auto available =
        core::detail::wait_until_ready(queue, [](const FrameQueue& q) { return !q.frames.empty() || q.producer_done; });
    co_await std::move(available);
    ForwardFrame frame;
    {
      std::unique_lock lock(queue->mutex);
      if (queue->frames.empty()) {
        // Empty alone is not the end; only an empty queue whose reader has left leads to the
        // shutdown.
        if (!queue->producer_done) continue;
        lock.unlock();
        auto shutting = destination.shutdown_write();
        co_return co_await std::move(shutting);
      }
      frame = std::move(queue->frames.front());
      queue->frames.pop_front();
      wake(*queue, lock);
    }
    if (frame.deadline) {
      // A frame read at 0 ms has its deadline at 150 ms: taken off the queue at 149 ms it may
      // still go out, at 150 ms it is dropped.
      if (clock.now() >= *frame.deadline) continue;
      // Late media is dropped before any of it is written; once the write
      // can start it is finished, whatever the time.
      auto late = clock.sleep_until(*frame.deadline);
      auto writable = destination.wait_writable();
      auto racing = core::race(std::move(late), std::move(writable));
      auto first = co_await std::move(racing);
      // Index 0 is the sleep: the deadline came before the destination could take data.
      if (first.index() == 0) continue;
      if (auto& ready = std::get<1>(first); !ready) co_return core::unexpected(std::move(ready).error());
    }
    auto writing = destination.write_all(frame.bytes);
    if (auto wrote = co_await std::move(writing); !wrote) co_return wrote;
    auto flushing = destination.flush();
    if (auto flushed = co_await std::move(flushing); !flushed) co_return flushed;
  }
}

// A failed direction, thrown so that the parallel group stops the other.
struct DirectionFailed : std::exception {
  explicit DirectionFailed(IoError e) : error(std::move(e)) {}
  IoError error;
};

// The parallel group sees only exceptions as errors; an IoResult holding an error would count as
// success and leave the other operation running.
asio::awaitable<void> throw_on_error(asio::awaitable<IoResult<void>> operation) {
  auto result = co_await std::move(operation);
  if (!result) throw DirectionFailed(std::move(result).error());
}

// Runs both until both end, or until the first fails (the other is then
// cancelled).
asio::awaitable<IoResult<void>> run_both(asio::awaitable<IoResult<void>> first,
                                         asio::awaitable<IoResult<void>> second) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, throw_on_error(std::move(first)), asio::deferred),
      asio::co_spawn(executor, throw_on_error(std::move(second)), asio::deferred));
  auto waiting = group.async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  auto [order, first_error, second_error] = co_await std::move(waiting);
  // The order is that of completion, so the failure that came first is reported and not the
  // cancellation it caused in the other. If the second operation fails first, order is {1, 0} and
  // second_error is read first. An exception other than DirectionFailed passes on to the caller.
  for (const auto index : order) {
    const auto& error = index == 0 ? first_error : second_error;
    if (!error) continue;
    try {
      std::rethrow_exception(error);
    } catch (const DirectionFailed& failed) {
      co_return core::unexpected(failed.error);
    }
  }
  co_return IoResult<void>{};
}

} // namespace

asio::awaitable<IoResult<std::size_t>> FrameReader::fill() {
  // Unread bytes move to the front only when the tail is used up. The caller must need more than
  // is buffered and have a buffer that can hold it; otherwise the span is empty and a read of 0
  // bytes would look like the end of the stream.
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto reading = source_.read_some(std::span(buffer_).subspan(end_));
  auto got = co_await std::move(reading);
  if (got) end_ += *got;
  co_return got;
}

asio::awaitable<IoResult<std::optional<ForwardFrame>>> FrameReader::next() {
  while (end_ - begin_ < 2) {
    // Noted before the read: a single buffered length byte already counts as inside a frame, so an
    // end there is an error.
    const bool inside_frame = end_ > begin_;
    auto filling = fill();
    auto got = co_await std::move(filling);
    if (!got) co_return core::unexpected(std::move(got).error());
    if (*got == 0) {
      if (!inside_frame) co_return std::optional<ForwardFrame>();
      co_return core::unexpected(IoError{IoErrorKind::unexpected_eof, "stream ended inside a frame"});
    }
  }
  // Length bytes 01 02 give a payload of 258 and a whole frame of 260. Length 0 is valid and
  // yields a frame of just its two length bytes.
  const std::size_t payload = (std::size_t{buffer_[begin_]} << 8) | buffer_[begin_ + 1];
  const std::size_t whole = payload + 2;
  // Makes room for the whole frame from begin_ on. With begin_ at 16,000 of 16,384, a 1,202-byte
  // frame has only 384 bytes of space, so the data moves forward without growing the buffer. It
  // grows only for larger frames, up to 65,537 bytes.
  if (buffer_.size() - begin_ < whole) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buffer_.size() < whole) buffer_.resize(whole);
  }
  while (end_ - begin_ < whole) {
    auto filling = fill();
    auto got = co_await std::move(filling);
    if (!got) co_return core::unexpected(std::move(got).error());
    if (*got == 0) co_return core::unexpected(IoError{IoErrorKind::unexpected_eof, "stream ended inside a frame"});
  }
  ForwardFrame frame;
  frame.bytes.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + whole));
  begin_ += whole;
  if (begin_ == end_) begin_ = end_ = 0;
  // The time starts when the frame is taken out of the buffer, so waiting in the queue counts
  // against it.
  if (is_media_frame(frame.bytes)) frame.deadline = clock_.now() + kMediaFrameDeadline;
  co_return std::optional<ForwardFrame>(std::move(frame));
}

asio::awaitable<IoResult<void>> pump_frames(ByteStream& source, ByteStream& destination, core::Clock& clock) {
  auto queue = std::make_shared<FrameQueue>();
  auto reading = read_loop(source, clock, queue);
  auto writing = write_loop(destination, clock, queue);
  auto both = run_both(std::move(reading), std::move(writing));
  co_return co_await std::move(both);
}

asio::awaitable<ForwardResult> forward_private_call_stream(std::unique_ptr<ByteStream> call_stream,
                                                           std::unique_ptr<ByteStream> loopback, core::Clock& clock,
                                                           asio::awaitable<void> stop) {
  auto inward = pump_frames(*call_stream, *loopback, clock);
  auto outward = pump_frames(*loopback, *call_stream, clock);
  // An orderly end of one direction leaves the other running; the result comes when both have
  // ended or one has failed. The pumps hold references to the streams, which this coroutine owns
  // until it returns.
  auto directions = run_both(std::move(inward), std::move(outward));
  auto racing = core::race(std::move(stop), std::move(directions));
  auto first = co_await std::move(racing);
  if (first.index() == 0) co_return ForwardResult{ForwardOutcome::stopped, std::nullopt};
  auto& ended = std::get<1>(first);
  if (!ended) co_return ForwardResult{ForwardOutcome::failed, std::move(ended).error()};
  co_return ForwardResult{ForwardOutcome::finished, std::nullopt};
}

} // namespace vorn::peerweave
