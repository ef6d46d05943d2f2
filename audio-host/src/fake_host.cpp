#include "vorn/audio_host/fake_host.h"

#include <thread>

namespace vorn::audio {

namespace {

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeStreamControl> control, std::chrono::milliseconds drop_delay)
      : control_(std::move(control)), drop_delay_(drop_delay) {}
  ~FakeStream() override {
    control_->release();
    if (drop_delay_.count() > 0) std::this_thread::sleep_for(drop_delay_);
  }
  core::Expected<void, std::string> start() override {
    control_->started = true;
    return {};
  }

 private:
  std::shared_ptr<FakeStreamControl> control_;
  std::chrono::milliseconds drop_delay_;
};

} // namespace

core::Expected<std::vector<ConfigRange>, std::string> FakeDevice::supported_configs(Direction direction) const {
  const auto& ranges = direction == Direction::input ? input_ranges : output_ranges;
  if (!ranges) return core::unexpected(std::string("the device has no such direction"));
  return *ranges;
}

core::Expected<StreamConfig, std::string> FakeDevice::default_config(Direction direction) const {
  const auto& config = direction == Direction::input ? default_input : default_output;
  if (!config) return core::unexpected(std::string("no default configuration"));
  return *config;
}

core::Expected<std::unique_ptr<Stream>, BuildStreamError> FakeDevice::build_stream(Direction direction,
                                                                                   const StreamConfig& config,
                                                                                   DataCallback data,
                                                                                   ErrorCallback error) const {
  if (build_failure) return core::unexpected(*build_failure);
  auto control = std::make_shared<FakeStreamControl>(direction, config, std::move(data), std::move(error));
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(control);
  }
  return std::unique_ptr<Stream>(new FakeStream(control, drop_delay));
}

std::vector<std::shared_ptr<FakeStreamControl>> FakeDevice::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<FakeStreamControl> FakeDevice::last_stream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

core::Expected<std::vector<DevicePtr>, std::string> FakeHost::devices() const {
  ++enumerations;
  if (enumeration_fails) return core::unexpected(std::string("enumeration failed"));
  return std::vector<DevicePtr>(devices_listed.begin(), devices_listed.end());
}

DevicePtr FakeHost::default_device(Direction direction) const {
  return direction == Direction::input ? default_input : default_output;
}

} // namespace vorn::audio
