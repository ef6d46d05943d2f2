#pragma once

// A scripted audio host for what no software PCM gives: 44.1 kHz-only,
// six-channel or U32 devices, failing listings, broken builds, streams whose
// callbacks a test drives by hand with its own timestamps (a manual clock).
//
// Thread-safety: configure devices before handing the host out; the stream
// controls may then be driven from any thread.

#include <atomic>
#include <chrono>
#include <mutex>

#include "vorn/audio_host/audio_host.h"

namespace vorn::audio {

// The test's side of one built stream.
class FakeStreamControl {
 public:
  FakeStreamControl(Direction direction, StreamConfig config, DataCallback data, ErrorCallback error)
      : direction(direction), config(config), data_(std::move(data)), error_(std::move(error)) {}

  const Direction direction;
  const StreamConfig config;
  std::atomic<bool> started{false};
  std::atomic<bool> dropped{false};

  // Runs the data callback once, as the device thread would; false once the
  // stream was dropped or before it started.
  bool drive(const DeviceBuffer& buffer, const StreamTimestamps& timestamps) {
    std::lock_guard lock(mutex_);
    if (!started || dropped || !data_) return false;
    data_(buffer, timestamps);
    return true;
  }
  bool fail(const StreamError& error) {
    std::lock_guard lock(mutex_);
    if (dropped || !error_) return false;
    error_(error);
    return true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    dropped = true;
    data_ = nullptr;
    error_ = nullptr;
  }

 private:
  std::mutex mutex_;
  DataCallback data_;
  ErrorCallback error_;
};

class FakeDevice final : public Device {
 public:
  explicit FakeDevice(std::string device_name) : device_name_(std::move(device_name)) {}

  // Ranges per direction; none means the listing fails for that direction.
  std::optional<std::vector<ConfigRange>> input_ranges;
  std::optional<std::vector<ConfigRange>> output_ranges;
  std::optional<StreamConfig> default_input;
  std::optional<StreamConfig> default_output;
  std::optional<BuildStreamError> build_failure;
  // How long dropping one of its streams takes: a device whose close hangs.
  std::chrono::milliseconds drop_delay{0};

  std::string name() const override { return device_name_; }
  core::Expected<std::vector<ConfigRange>, std::string> supported_configs(Direction direction) const override;
  core::Expected<StreamConfig, std::string> default_config(Direction direction) const override;
  core::Expected<std::unique_ptr<Stream>, BuildStreamError> build_stream(Direction direction,
                                                                         const StreamConfig& config,
                                                                         DataCallback data,
                                                                         ErrorCallback error) const override;

  // Every stream built so far, oldest first.
  [[nodiscard]] std::vector<std::shared_ptr<FakeStreamControl>> streams() const;
  [[nodiscard]] std::shared_ptr<FakeStreamControl> last_stream() const;

 private:
  std::string device_name_;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<FakeStreamControl>> streams_;
};

class FakeHost final : public Host {
 public:
  std::vector<std::shared_ptr<FakeDevice>> devices_listed;
  std::shared_ptr<FakeDevice> default_input;
  std::shared_ptr<FakeDevice> default_output;
  bool enumeration_fails = false;
  // How many times devices() ran: "no enumeration" is checked through it.
  mutable std::atomic<int> enumerations{0};

  core::Expected<std::vector<DevicePtr>, std::string> devices() const override;
  DevicePtr default_device(Direction direction) const override;
};

} // namespace vorn::audio
