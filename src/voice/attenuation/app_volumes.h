#pragma once

// The desktop sound server as the attenuation worker sees it: the playback
// streams of the applications with their volumes, and a way to set one
// stream's volume. Volumes here are linear gains (1.0 = the server's normal
// volume); the cube-root mapping of PulseAudio's software volume is applied
// only at the server boundary.
//
// `PulseAppVolumes` speaks the PulseAudio client protocol through the libpulse
// entry points loaded at run time, on a private main loop that runs only
// inside its calls: every call blocks its caller for at most a few seconds.
// It serves PipeWire's PulseAudio server the same way.
//
// Thread-safety: a backend belongs to the thread that opened it (the worker).
// The pure helpers below may be called from any thread.

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/expected.h"

namespace vorn::attenuation {

// One application's playback stream.
struct AppStream {
  // The server's stream index in decimal; identifies the stream while it exists.
  std::string key;
  // The lower-cased application name; never empty.
  std::string app;
  // The name to show: the stream's application name as it is, or `app`.
  std::string label;
  // The loudest channel as a linear gain; 0 without channels.
  float volume = 0;
  // Played by the host or by a process the host started.
  bool own = false;
};

class AppVolumeBackend {
 public:
  virtual ~AppVolumeBackend() = default;  // closes the connection

  // Every application stream in the server's order.
  [[nodiscard]] virtual core::Expected<std::vector<AppStream>, std::string> list_app_streams() = 0;
  // Sets a listed stream to `gain`, keeping its channel balance. Succeeds
  // without doing anything for a key that is not a u32 decimal, a stream the
  // last listing did not show, or a gain that is not finite.
  [[nodiscard]] virtual core::Expected<void, std::string> set_app_stream_volume(std::string_view key,
                                                                                float gain) = 0;
  // Waits, at most 500 ms, until the server has answered every volume change
  // sent since the last confirmation. Until then a change may still be lost
  // (the server drops what a client that dies sent last), so nothing that
  // would be needed to redo it may be forgotten. Error "desktop audio did not
  // confirm the volumes" when it did not answer them all in time or the
  // connection dropped some.
  [[nodiscard]] virtual core::Expected<void, std::string> confirm_volumes() = 0;
};
using AppVolumeBackendPtr = std::unique_ptr<AppVolumeBackend>;

// Opens a backend; the error text says why not.
using AppVolumeConnector = std::function<core::Expected<AppVolumeBackendPtr, std::string>()>;

// Which processes count as the host's own.
struct HostProcess {
  pid_t pid = ::getpid();
  std::filesystem::path proc_root = "/proc";
};

// Connects to the default server through `library` (libpulse's file name).
// Errors: the load error of the library, "create audio mainloop", "create
// audio context", "connect to desktop audio", "desktop audio mainloop
// stopped", "desktop audio server rejected the connection", "desktop audio
// connection timed out" (3 s).
[[nodiscard]] core::Expected<AppVolumeBackendPtr, std::string> connect_app_volumes(
    const std::string& library, const HostProcess& host = {});

// A connector for connect_app_volumes.
[[nodiscard]] AppVolumeConnector pulse_connector(std::string library, HostProcess host = {});

// Whether libpulse loads completely; asked once per library name and process.
[[nodiscard]] bool probe_app_volume_support(const std::string& library);

// ---- the rules of the backend, exposed for their tests ----

// Channel volumes of one stream (PulseAudio's: at most 32 channels).
using ChannelVolumes = std::vector<std::uint32_t>;

// The properties a stream or its client names its application with.
struct AppProps {
  std::string binary;  // application.process.binary
  std::string name;    // application.name
  std::string pid;     // application.process.id
};

// Each property is `own`'s when not empty, else `client`'s.
[[nodiscard]] AppProps merged_props(const AppProps& own, const AppProps& client);
// The binary's file name, else the name; trimmed and lower-cased. Empty when
// neither gives one (the stream is then not listed).
[[nodiscard]] std::string application_key(const AppProps& props);
// A stream key as a sink-input index: u32 decimal, one leading "+" allowed.
[[nodiscard]] std::optional<std::uint32_t> parse_stream_key(std::string_view key);
// The loudest channel as a linear gain ((v / 65536)^3); 0 without channels.
[[nodiscard]] float linear_volume(const ChannelVolumes& channels);
// The channels for `gain` from the cached ones: the loudest gets ∛gain × 65536,
// the others keep their ratio to it.
[[nodiscard]] ChannelVolumes scaled_channels(const ChannelVolumes& cached, float gain);
// The cache record to keep for a stream: the old one when the stream is
// nearly muted (loudest channel below 1024) and the channel count is the
// same, so that a later raise restores the balance; else the current one.
[[nodiscard]] const ChannelVolumes& cached_channels(const ChannelVolumes& current, const ChannelVolumes* old);
// Whether the process `pid_text` is the host or descends from it within 16
// parent steps of /proc/<pid>/stat.
[[nodiscard]] bool is_own_process(std::string_view pid_text, const HostProcess& host);

} // namespace vorn::attenuation
