// DataChannel over the kit's data channel.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/task_queue/pending_task_safety_flag.h"
#include "kit.h"

namespace vorn::media_bindings {
namespace {

// The kit keeps as much of a channel's messages for an observer yet to come.
constexpr std::size_t kEarlyLimitBytes = 16 * 1024 * 1024;

[[nodiscard]] DataChannelState from_kit(webrtc::DataChannelInterface::DataState state) {
  switch (state) {
    case webrtc::DataChannelInterface::kConnecting: return DataChannelState::connecting;
    case webrtc::DataChannelInterface::kOpen: return DataChannelState::open;
    case webrtc::DataChannelInterface::kClosing: return DataChannelState::closing;
    case webrtc::DataChannelInterface::kClosed: return DataChannelState::closed;
  }
  return DataChannelState::closed;
}

} // namespace

// Registered with the kit for the channel's whole life; what the peer sends
// before the caller sets its observer is kept here for it.
//
// Sending does not wait for the kit. The kit's channel lives on its signaling
// thread, and handing it a message there waits in turn for the network
// thread: two thread hops per message that a loaded machine may take long to
// schedule, paid by the caller on every send and on every look at the
// buffered amount. So a message is posted to the signaling thread instead,
// and the buffered amount is kept here: the bytes posted and not yet handed
// over, and the kit's own queue as last seen on its thread.
struct DataChannel::Impl : public webrtc::DataChannelObserver {
  RtcRuntimePtr runtime;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  // Cancels the sends still posted when the channel goes.
  rtc::scoped_refptr<webrtc::PendingTaskSafetyFlag> alive = webrtc::PendingTaskSafetyFlag::CreateDetached();
  std::atomic<webrtc::DataChannelInterface::DataState> state{webrtc::DataChannelInterface::kConnecting};
  std::atomic<std::uint64_t> posted_bytes{0};
  std::atomic<std::uint64_t> kit_bytes{0};

  // Held while the observer runs, so replacing it waits for a running call.
  std::recursive_mutex observer_mutex;
  std::shared_ptr<media_bindings::DataChannelObserver> observer;
  // What arrived before there was an observer, kept for the first one, up to
  // the kit's own limit for a channel's queue.
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> early;
  std::size_t early_bytes = 0;
  std::atomic<std::uint64_t> low_threshold{0};
  std::atomic<bool> above_threshold{false};

  // The kit's verdict on what was posted. Messages are numbered as they are
  // posted (under the lock, so the signaling thread meets them in number
  // order); `decided` is the last one handed over or refused, `refused` the
  // first the kit refused (none after it is handed over).
  std::mutex verdict_mutex;
  std::condition_variable verdict_changed;
  std::uint64_t posted = 0;
  std::uint64_t decided = 0;
  std::optional<std::uint64_t> refused;

  // True when this verdict is the channel's first refusal.
  bool decide(std::uint64_t number, bool taken) {
    bool first_refusal = false;
    {
      std::lock_guard lock(verdict_mutex);
      if (!taken && !refused) {
        refused = number;
        first_refusal = true;
      }
      decided = std::max(decided, number);
    }
    verdict_changed.notify_all();
    return first_refusal;
  }

  // Posted first, then the kit's: a message moves from the first count to
  // the second before it leaves the first, so read in this order the sum is
  // never short of it.
  [[nodiscard]] std::uint64_t buffered() const { return posted_bytes.load() + kit_bytes.load(); }

  // On the signaling thread. After a refusal nothing more is handed over.
  void hand_over(const webrtc::DataBuffer& buffer, std::uint64_t number) {
    kit_bytes += buffer.size();
    posted_bytes -= buffer.size();
    bool earlier_refused = false;
    {
      std::lock_guard lock(verdict_mutex);
      earlier_refused = refused.has_value();
    }
    const bool taken = !earlier_refused && channel->Send(buffer);
    const bool first_refusal = decide(number, taken);
    kit_bytes = channel->buffered_amount();
    if (first_refusal) {
      std::lock_guard lock(observer_mutex);
      if (observer) observer->on_message_refused();
    }
    notify_if_low();
  }

  void notify_if_low() {
    if (buffered() > low_threshold.load()) {
      return;
    }
    if (!above_threshold.exchange(false)) {
      return;
    }
    std::lock_guard lock(observer_mutex);
    if (observer) {
      observer->on_buffered_amount_low();
    }
  }

  void OnStateChange() override {
    const auto kit_state = channel->state();
    state = kit_state;
    std::lock_guard lock(observer_mutex);
    if (observer) {
      observer->on_state_change(from_kit(kit_state));
    }
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    std::lock_guard lock(observer_mutex);
    if (observer) {
      observer->on_message(std::span<const std::uint8_t>(buffer.data.cdata(), buffer.data.size()),
                           buffer.binary);
      return;
    }
    if (early_bytes + buffer.data.size() > kEarlyLimitBytes) {
      RTC_LOG(LS_WARNING) << "data channel message dropped: no observer yet and its queue is full";
      return;
    }
    early_bytes += buffer.data.size();
    early.emplace_back(std::vector<std::uint8_t>(buffer.data.cdata(), buffer.data.cdata() + buffer.data.size()),
                       buffer.binary);
  }

  void OnBufferedAmountChange(uint64_t /*sent_data_size*/) override {
    kit_bytes = channel->buffered_amount();
    notify_if_low();
  }
};

DataChannel::DataChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DataChannel::~DataChannel() {
  // On the signaling thread, behind the sends posted before: those reach the
  // kit, none after. (Released on that thread itself, it runs at once and the
  // sends still queued are dropped with the channel.)
  rtc::Thread* signaling = impl_->runtime->threads().signaling.get();
  auto end = [&] {
    impl_->alive->SetNotAlive();
    impl_->channel->UnregisterObserver();
    // What is still posted never reaches the kit.
    std::lock_guard lock(impl_->verdict_mutex);
    if (impl_->posted > impl_->decided) {
      if (!impl_->refused) impl_->refused = impl_->decided + 1;
      impl_->decided = impl_->posted;
    }
  };
  if (signaling->IsCurrent()) {
    end();
  } else {
    signaling->BlockingCall(end);
  }
  // The kit channel before the runtime.
  impl_->channel = nullptr;
}

DataChannelPtr wrap_data_channel(const RtcRuntimePtr& runtime,
                                 rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  auto impl = std::make_unique<DataChannel::Impl>();
  impl->runtime = runtime;
  impl->channel = std::move(channel);
  impl->channel->RegisterObserver(impl.get());
  // Read once registered, so that no change is missed between the two.
  impl->state = impl->channel->state();
  return std::make_shared<DataChannel>(std::move(impl));
}

std::string DataChannel::label() const { return impl_->channel->label(); }
std::string DataChannel::protocol() const { return impl_->channel->protocol(); }
bool DataChannel::ordered() const { return impl_->channel->ordered(); }

std::optional<int> DataChannel::id() const {
  const int id = impl_->channel->id();
  return id < 0 ? std::nullopt : std::optional<int>(id);
}

DataChannelState DataChannel::state() const { return from_kit(impl_->channel->state()); }

bool DataChannel::send(std::span<const std::uint8_t> data, bool binary) {
  if (impl_->state.load() != webrtc::DataChannelInterface::kOpen) return false;
  // The kit refuses a message that would take its queue past its limit. A
  // posted message is past the point of refusing, so the limit is applied
  // here, to the posted bytes and the kit's together.
  // Reserved with one exchange, so that two senders at once cannot both
  // take the last room.
  std::uint64_t posted = impl_->posted_bytes.load();
  std::uint64_t buffered = 0;
  do {
    buffered = posted + impl_->kit_bytes.load();
    if (buffered + data.size() > webrtc::DataChannelInterface::MaxSendQueueSize()) return false;
  } while (!impl_->posted_bytes.compare_exchange_weak(posted, posted + data.size()));
  std::unique_lock lock(impl_->verdict_mutex);
  if (impl_->refused) {
    lock.unlock();
    impl_->posted_bytes -= data.size();
    return false;
  }
  // Counted as buffered from the moment of sending, as the web's data
  // channels do, also a message that leaves at once.
  if (buffered + data.size() > impl_->low_threshold.load()) {
    impl_->above_threshold.store(true);
  }
  const std::uint64_t number = ++impl_->posted;
  impl_->runtime->threads().signaling->PostTask(webrtc::SafeTask(
      impl_->alive,
      [impl = impl_.get(), number,
       buffer = webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data.data(), data.size()), binary)] {
        impl->hand_over(buffer, number);
      }));
  return true;
}

bool DataChannel::refused() const {
  std::lock_guard lock(impl_->verdict_mutex);
  return impl_->refused.has_value();
}

bool DataChannel::wait_taken(std::chrono::milliseconds limit) {
  if (impl_->runtime->threads().signaling->IsCurrent()) return false;
  std::unique_lock lock(impl_->verdict_mutex);
  const std::uint64_t target = impl_->posted;
  const auto settled = [&] { return impl_->decided >= target || (impl_->refused && *impl_->refused <= target); };
  if (!impl_->verdict_changed.wait_for(lock, limit, settled)) return false;
  return !impl_->refused || *impl_->refused > target;
}

std::uint64_t DataChannel::buffered_amount() const { return impl_->buffered(); }

void DataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  impl_->low_threshold.store(bytes);
}

void DataChannel::set_observer(std::shared_ptr<DataChannelObserver> observer) {
  std::lock_guard lock(impl_->observer_mutex);
  impl_->observer = std::move(observer);
  if (!impl_->observer) return;
  // Under the lock, so that a message arriving meanwhile waits and order holds.
  for (const auto& [data, binary] : std::exchange(impl_->early, {})) impl_->observer->on_message(data, binary);
  impl_->early_bytes = 0;
}

void DataChannel::close() { impl_->channel->Close(); }

} // namespace vorn::media_bindings
