#pragma once

// The audio device library of the host: devices named by their ALSA PCM
// names, their configuration ranges and default configurations per direction,
// and streams whose data callbacks run on a real-time thread of their own and
// receive timestamps. `alsa_host()` is the real implementation; `FakeHost`
// (fake_host.h) stands in for devices no software PCM gives.
//
// A stream plays or captures once started and stops when it is dropped. Data
// callbacks get the device buffer in the stream's sample format and must not
// wait; error callbacks report a broken stream.
//
// Thread-safety: hosts and devices may be used from any thread; a stream's
// callbacks run on its own thread, one call at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>

namespace vorn::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

[[nodiscard]] std::string_view format_name(SampleFormat format);
[[nodiscard]] std::size_t sample_bytes(SampleFormat format);

enum class Direction : std::uint8_t { input, output };

struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  friend bool operator==(const BufferSizeRange&, const BufferSizeRange&) = default;
};

// One entry of a device's supported configurations.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::optional<BufferSizeRange> buffer;  // none: unknown
  SampleFormat format = SampleFormat::F32;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::optional<BufferSizeRange> buffer;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

using Instant = std::chrono::steady_clock::time_point;

// For input: the callback instant and the capture instant of the first sample.
// For output: the callback instant and the playback instant of the first sample.
struct StreamTimestamps {
  Instant callback;
  Instant moment;
};

// Interleaved samples of one callback, in the stream's format.
struct DeviceBuffer {
  SampleFormat format = SampleFormat::F32;
  void* data = nullptr;
  std::size_t samples = 0;  // samples, not frames and not bytes

  template <typename T>
  [[nodiscard]] T* as() const noexcept {
    return static_cast<T*>(data);
  }
};

struct StreamError {
  enum class Kind : std::uint8_t { device_gone, backend };
  Kind kind = Kind::backend;
  std::string description;
  // "The requested device is no longer available. For example, it has been unplugged."
  // or "A backend-specific error has occurred: {}".
  [[nodiscard]] std::string text() const;
};

struct BuildStreamError {
  enum class Kind : std::uint8_t { device_gone, unsupported_config, invalid_argument, id_overflow, backend };
  Kind kind = Kind::backend;
  std::string description;
  [[nodiscard]] std::string text() const;
};

using DataCallback = std::function<void(const DeviceBuffer& buffer, const StreamTimestamps& timestamps)>;
using ErrorCallback = std::function<void(const StreamError& error)>;

class Stream {
 public:
  virtual ~Stream() = default;  // stops the stream and joins its thread
  [[nodiscard]] virtual core::Expected<void, std::string> start() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual core::Expected<std::vector<ConfigRange>, std::string> supported_configs(
      Direction direction) const = 0;
  [[nodiscard]] virtual core::Expected<StreamConfig, std::string> default_config(Direction direction) const = 0;
  // The library's default buffer size is used; the callbacks run on the
  // stream's own thread once start() succeeded.
  [[nodiscard]] virtual core::Expected<std::unique_ptr<Stream>, BuildStreamError> build_stream(
      Direction direction, const StreamConfig& config, DataCallback data, ErrorCallback error) const = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  // Every device the host can name, in its order (enumeration opens them).
  [[nodiscard]] virtual core::Expected<std::vector<DevicePtr>, std::string> devices() const = 0;
  // The device named "default" of a direction, without enumerating; none when
  // the host has no default device.
  [[nodiscard]] virtual DevicePtr default_device(Direction direction) const = 0;
};

using HostPtr = std::shared_ptr<Host>;

// The ALSA host of this machine.
[[nodiscard]] HostPtr alsa_host();

} // namespace vorn::audio
