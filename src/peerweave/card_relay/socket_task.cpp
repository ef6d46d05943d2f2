#include "peerweave/card_relay/socket_task.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "peerweave/relay_frames/frame_checks.h"
#include "peerweave/relay_frames/socket_message.h"
#include "vorn/core/race.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using TimePoint = core::Clock::time_point;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Completes once the close signal is true or its sender is gone.
asio::awaitable<void> until_close_signal(core::WatchReceiver<bool> closed) { return until_closed(std::move(closed)); }

// Never completes on its own; a loop branch for sockets without a deadline.
asio::awaitable<void> sleep_until_or_forever(core::Clock& clock, std::optional<TimePoint> deadline) {
  if (deadline) {
    co_await clock.sleep_until(*deadline);
    co_return;
  }
  // A watch nobody sends on: waits until the race cancels this branch.
  core::WatchSender<bool> never(false);
  auto receiver = never.subscribe();
  (void)co_await receiver.changed();
}

struct DropOnExit {
  RelayStreamPtr stream;
  ~DropOnExit() {
    if (stream) stream->drop();
  }
};

class Exchange {
 public:
  explicit Exchange(RelaySocketTask& task) : t_(task), clock_(*task.clock) {}

  asio::awaitable<void> run() {
    // Named locals: g++ 12 mishandles a co_await inside a condition.
    const bool connected = co_await connect();
    if (!connected) co_return;
    if (!t_.events || !t_.events->send(relay_open_message())) co_return;
    opened_ = clock_.now();
    last_activity_ = opened_;
    window_start_ = opened_;
    for (;;) {
      fold_control_frames();
      if (inbound_over_budget_) co_return;
      const auto deadline = loop_deadline();
      auto event = co_await core::race(until_close_signal(t_.ends.closed), sleep_until_or_forever(clock_, deadline),
                                       t_.ends.outbound.receive(), guard_.stream->next());
      switch (event.index()) {
        case 0:
        case 1:
          co_return;
        case 2: {
          auto frame = std::get<2>(std::move(event));
          if (!frame) co_return;  // every sender gone: the entry was removed
          const bool sent = co_await send(std::move(*frame));
          if (!sent) co_return;
          break;
        }
        default: {
          auto inbound = std::get<3>(std::move(event));
          if (!receive(std::move(inbound))) co_return;
        }
      }
    }
  }

 private:
  asio::awaitable<bool> connect() {
    if (t_.ends.closed.get()) co_return false;
    auto outcome = co_await core::race(until_close_signal(t_.ends.closed), t_.connect(),
                                       clock_.sleep_for(t_.connect_deadline));
    if (outcome.index() != 1) co_return false;
    auto connected = std::get<1>(std::move(outcome));
    if (!connected) co_return false;
    guard_.stream = std::move(*connected);
    guard_.stream->start(co_await asio::this_coro::executor);
    co_return true;
  }

  std::optional<TimePoint> loop_deadline() const {
    if (!t_.rules.idle) return std::nullopt;
    return std::min(last_activity_ + *t_.rules.idle, opened_ + t_.rules.lifetime);
  }

  asio::awaitable<bool> send(std::string frame) {
    if (!t_.rules.check(frame, t_.url)) {
      warn_unexpected_relay_frame(t_.rules.label, frame);
      co_return false;
    }
    if (t_.ends.closed.get()) co_return false;
    if (outbound_frames_ >= kRelayOutboundFrames) co_return false;
    ++outbound_frames_;
    outbound_bytes_ = saturating_add(outbound_bytes_, frame.size());
    if (outbound_bytes_ > t_.rules.outbound_bytes) co_return false;
    if (t_.rules.idle) last_activity_ = clock_.now();
    auto outcome = co_await core::race(until_close_signal(t_.ends.closed), sleep_until_or_forever(clock_, loop_deadline()),
                                       guard_.stream->write_text(frame));
    co_return outcome.index() == 2 && std::get<2>(outcome);
  }

  void count_inbound(std::uint64_t length) {
    const auto now = clock_.now();
    if (t_.rules.inbound_window) {
      if (now >= window_start_ && now - window_start_ < *t_.rules.inbound_window) {
        inbound_bytes_ = saturating_add(inbound_bytes_, length);
      } else {
        window_start_ = now;
        inbound_bytes_ = length;
      }
    } else {
      inbound_bytes_ = saturating_add(inbound_bytes_, length);
    }
    if (inbound_bytes_ > t_.rules.inbound_bytes) inbound_over_budget_ = true;
  }

  // Ping and pong frames answered inside the stream count as traffic on
  // mailbox sockets.
  void fold_control_frames() {
    const auto bytes = guard_.stream->take_control_bytes();
    if (!t_.rules.inbound_window || bytes == 0) return;
    last_activity_ = clock_.now();
    count_inbound(bytes);
  }

  bool receive(RelayInbound inbound) {
    if (inbound.kind != RelayInbound::Kind::text) return false;
    if (inbound.text.size() > kRelayMessageLimit) return false;
    fold_control_frames();
    if (t_.rules.idle) last_activity_ = clock_.now();
    count_inbound(inbound.text.size());
    if (inbound_over_budget_) return false;
    return t_.events->send(relay_text_message(inbound.text));
  }

  RelaySocketTask& t_;
  core::Clock& clock_;
  DropOnExit guard_;
  TimePoint opened_{};
  TimePoint last_activity_{};
  TimePoint window_start_{};
  std::uint64_t outbound_frames_ = 0;
  std::uint64_t outbound_bytes_ = 0;
  std::uint64_t inbound_bytes_ = 0;
  bool inbound_over_budget_ = false;
};

asio::awaitable<void> exchange(RelaySocketTask& task) {
  Exchange exchange(task);
  co_await exchange.run();
}

} // namespace

asio::awaitable<void> run_relay_socket(RelaySocketTask task) {
  // The lifetime bound drops the exchange wherever it stands.
  (void)co_await core::race(exchange(task), task.clock->sleep_for(task.rules.lifetime));
  task.registry->remove_own(task.socket_id, task.ends.identity);
  if (task.events) (void)task.events->send(relay_close_message());
}

} // namespace vorn::peerweave
