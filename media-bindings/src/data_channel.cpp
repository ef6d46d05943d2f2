// DataChannel over the kit's data channel.

#include <atomic>
#include <deque>
#include <utility>
#include <vector>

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
struct DataChannel::Impl : public webrtc::DataChannelObserver {
  RtcRuntimePtr runtime;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;

  // Held while the observer runs, so replacing it waits for a running call.
  std::recursive_mutex observer_mutex;
  std::shared_ptr<media_bindings::DataChannelObserver> observer;
  // What arrived before there was an observer, kept for the first one, up to
  // the kit's own limit for a channel's queue.
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> early;
  std::size_t early_bytes = 0;
  std::atomic<std::uint64_t> low_threshold{0};
  std::atomic<bool> above_threshold{false};

  void OnStateChange() override {
    const auto state = from_kit(channel->state());
    std::lock_guard lock(observer_mutex);
    if (observer) {
      observer->on_state_change(state);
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
    if (channel->buffered_amount() > low_threshold.load()) {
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
};

DataChannel::DataChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DataChannel::~DataChannel() {
  impl_->channel->UnregisterObserver();
  // The kit channel before the runtime.
  impl_->channel = nullptr;
}

DataChannelPtr wrap_data_channel(const RtcRuntimePtr& runtime,
                                 rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  auto impl = std::make_unique<DataChannel::Impl>();
  impl->runtime = runtime;
  impl->channel = std::move(channel);
  impl->channel->RegisterObserver(impl.get());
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
  webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(data.data(), data.size()), binary);
  // Counted as buffered from the moment of sending, as the web's data
  // channels do: the kit reports the drain, also of a message that leaves at once.
  if (impl_->channel->buffered_amount() + data.size() > impl_->low_threshold.load()) {
    impl_->above_threshold.store(true);
  }
  return impl_->channel->Send(buffer);
}

std::uint64_t DataChannel::buffered_amount() const { return impl_->channel->buffered_amount(); }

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
