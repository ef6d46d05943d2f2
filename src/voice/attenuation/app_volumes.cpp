#include "voice/attenuation/app_volumes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <vorn/audio_host/pulse_api.h>

#include "general/text_rules.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn::attenuation {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIterationsPerRound = 32;
constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr auto kListLimit = std::chrono::seconds(2);
constexpr auto kConnectPause = std::chrono::milliseconds(5);
constexpr auto kListPause = std::chrono::milliseconds(2);
// How long closing waits for the server to confirm the volumes set so far.
constexpr auto kSettleLimit = std::chrono::seconds(1);
// How long a confirmation waits: well inside the 800 ms the exit gives the
// worker to restore everything.
constexpr auto kConfirmLimit = std::chrono::milliseconds(500);
constexpr const char* kNotConfirmedText = "desktop audio did not confirm the volumes";
constexpr double kNormalVolume = 65536.0;
// Below this the stream is as good as muted and its channels no longer say
// what the balance was.
constexpr std::uint32_t kMutedBelow = 1024;
constexpr int kMaxParentSteps = 16;
constexpr const char* kClientName = "Vorn attenuation";

AppProps read_props(const audio::PulseApi& api, const pa_proplist* list) {
  AppProps props;
  if (list == nullptr) return props;
  auto get = [&](const char* key) {
    const char* value = api.pa_proplist_gets(list, key);
    return value != nullptr ? core::utf8_lossy(value) : std::string();
  };
  props.binary = get(PA_PROP_APPLICATION_PROCESS_BINARY);
  props.name = get(PA_PROP_APPLICATION_NAME);
  props.pid = get(PA_PROP_APPLICATION_PROCESS_ID);
  return props;
}

ChannelVolumes channels_of(const pa_cvolume& volume) {
  const std::size_t count = std::min<std::size_t>(volume.channels, PA_CHANNELS_MAX);
  return ChannelVolumes(volume.values, volume.values + count);
}

// What the two list callbacks of one listing gather.
struct ListingState {
  struct SinkInput {
    std::uint32_t index = 0;
    std::uint32_t client = 0;
    ChannelVolumes channels;
    AppProps props;
  };
  const audio::PulseApi* api = nullptr;
  std::vector<SinkInput> inputs;
  std::map<std::uint32_t, AppProps> clients;
  bool streams_done = false;
  bool clients_done = false;
  bool failed = false;
};

void on_client_info(pa_context*, const pa_client_info* info, int eol, void* user) {
  auto& state = *static_cast<ListingState*>(user);
  if (eol != 0) {
    state.clients_done = true;
    if (eol < 0) state.failed = true;
    return;
  }
  if (info == nullptr) return;
  state.clients[info->index] = read_props(*state.api, info->proplist);
}

void on_sink_input_info(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
  auto& state = *static_cast<ListingState*>(user);
  if (eol != 0) {
    state.streams_done = true;
    if (eol < 0) state.failed = true;
    return;
  }
  if (info == nullptr) return;
  state.inputs.push_back({info->index, info->client, channels_of(info->volume), read_props(*state.api, info->proplist)});
}

class PulseAppVolumes final : public AppVolumeBackend {
 public:
  PulseAppVolumes(audio::PulseApi api, pa_mainloop* loop, pa_context* context, HostProcess host)
      : api_(api), loop_(loop), context_(context), host_(std::move(host)) {}
  ~PulseAppVolumes() override { close(); }
  PulseAppVolumes(const PulseAppVolumes&) = delete;
  PulseAppVolumes& operator=(const PulseAppVolumes&) = delete;

  static core::Expected<AppVolumeBackendPtr, std::string> connect(const std::string& library, HostProcess host) {
    auto loaded = audio::PulseApi::load(library.c_str());
    if (!loaded) return core::unexpected(std::move(loaded).error());
    audio::PulseApi api = loaded.value();
    pa_mainloop* loop = api.pa_mainloop_new();
    if (loop == nullptr) {
      api.close();
      return core::unexpected(std::string("create audio mainloop"));
    }
    pa_context* context = api.pa_context_new(api.pa_mainloop_get_api(loop), kClientName);
    if (context == nullptr) {
      api.pa_mainloop_free(loop);
      api.close();
      return core::unexpected(std::string("create audio context"));
    }
    // From here the backend owns the objects; its close releases them on every error.
    auto backend = std::make_unique<PulseAppVolumes>(api, loop, context, std::move(host));
    if (api.pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return core::unexpected(std::string("connect to desktop audio"));
    }
    const auto deadline = Clock::now() + kConnectLimit;
    while (true) {
      if (auto round = backend->iterate_round(); !round) return core::unexpected(std::move(round).error());
      const pa_context_state_t state = api.pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) return AppVolumeBackendPtr(std::move(backend));
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        return core::unexpected(std::string("desktop audio server rejected the connection"));
      }
      if (Clock::now() >= deadline) return core::unexpected(std::string("desktop audio connection timed out"));
      std::this_thread::sleep_for(kConnectPause);
    }
  }

  core::Expected<std::vector<AppStream>, std::string> list_app_streams() override {
    ListingState state;
    state.api = &api_;
    pa_operation* clients = api_.pa_context_get_client_info_list(context_, on_client_info, &state);
    pa_operation* inputs = api_.pa_context_get_sink_input_info_list(context_, on_sink_input_info, &state);
    auto release = [&](bool cancel) {
      for (pa_operation* op : {clients, inputs}) {
        if (op == nullptr) continue;
        if (cancel) api_.pa_operation_cancel(op);
        api_.pa_operation_unref(op);
      }
    };
    if (clients == nullptr || inputs == nullptr) {
      release(true);
      return core::unexpected(std::string("desktop audio listing could not start"));
    }
    const auto deadline = Clock::now() + kListLimit;
    while (true) {
      auto round = iterate_round();
      std::string error;
      if (!round) {
        error = std::move(round).error();
      } else if (state.failed) {
        error = "desktop audio listing failed";
      } else if (state.streams_done && state.clients_done) {
        break;
      } else if (Clock::now() >= deadline) {
        error = "desktop audio listing timed out";
      }
      if (!error.empty()) {
        release(true);
        return core::unexpected(std::move(error));
      }
      std::this_thread::sleep_for(kListPause);
    }
    release(false);
    return collect(state);
  }

  core::Expected<void, std::string> set_app_stream_volume(std::string_view key, float gain) override {
    const auto index = parse_stream_key(key);
    if (!index) return {};
    const auto cached = cache_.find(*index);
    if (cached == cache_.end() || !std::isfinite(gain) || cached->second.empty()) return {};
    const ChannelVolumes wanted = scaled_channels(cached->second, gain);
    pa_cvolume volume{};
    volume.channels = static_cast<std::uint8_t>(wanted.size());
    std::copy(wanted.begin(), wanted.end(), volume.values);
    pa_operation* op = api_.pa_context_set_sink_input_volume(context_, *index, &volume, nullptr, nullptr);
    if (op == nullptr) return core::unexpected(std::string("set app volume"));
    volume_ops_.push_back(op);
    auto round = iterate_round();
    release_settled();
    return round;
  }

  core::Expected<void, std::string> confirm_volumes() override {
    const auto deadline = Clock::now() + kConfirmLimit;
    while (!volume_ops_.empty() && !dropped_ && api_.pa_context_get_state(context_) == PA_CONTEXT_READY) {
      if (auto round = iterate_round(); !round) break;
      release_settled();
      if (volume_ops_.empty() || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(kListPause);
    }
    const bool confirmed = volume_ops_.empty() && !dropped_;
    // Unanswered now counts as not confirmed for good: a later confirmation
    // starts from what is sent after this one.
    for (pa_operation* op : volume_ops_) api_.pa_operation_unref(op);
    volume_ops_.clear();
    dropped_ = false;
    if (!confirmed) return core::unexpected(std::string(kNotConfirmedText));
    return {};
  }

 private:
  // Runs the main loop without blocking until it has nothing to dispatch, at
  // most 32 times.
  core::Expected<void, std::string> iterate_round() {
    for (int i = 0; i < kIterationsPerRound; ++i) {
      const int dispatched = api_.pa_mainloop_iterate(loop_, 0, nullptr);
      if (dispatched < 0) return core::unexpected(std::string("desktop audio mainloop stopped"));
      if (dispatched == 0) break;
    }
    return {};
  }

  std::vector<AppStream> collect(const ListingState& state) {
    static const AppProps kNoClient;
    std::map<std::uint32_t, ChannelVolumes> cache;
    std::vector<AppStream> streams;
    for (const auto& input : state.inputs) {
      const auto client = state.clients.find(input.client);
      const AppProps props = merged_props(input.props, client != state.clients.end() ? client->second : kNoClient);
      std::string app = application_key(props);
      if (app.empty()) continue;
      const auto old = cache_.find(input.index);
      cache[input.index] = cached_channels(input.channels, old != cache_.end() ? &old->second : nullptr);
      AppStream stream;
      stream.key = std::to_string(input.index);
      stream.label = props.name.empty() ? app : props.name;
      stream.app = std::move(app);
      stream.volume = linear_volume(input.channels);
      stream.own = is_own_process(props.pid, host_);
      streams.push_back(std::move(stream));
    }
    cache_ = std::move(cache);
    return streams;
  }

  // Lets go of the changes the server has answered; one the connection
  // cancelled was never answered.
  void release_settled() {
    std::erase_if(volume_ops_, [this](pa_operation* op) {
      const pa_operation_state_t state = api_.pa_operation_get_state(op);
      if (state == PA_OPERATION_RUNNING) return false;
      if (state == PA_OPERATION_CANCELLED) dropped_ = true;
      api_.pa_operation_unref(op);
      return true;
    });
  }

  // A server may drop what a client sent just before it hung up (PipeWire's
  // does when it reads late), so the volumes set last, such as the restore
  // on exit, would be lost: closing first waits, briefly, for them to be
  // confirmed.
  void settle() {
    const auto deadline = Clock::now() + kSettleLimit;
    while (!volume_ops_.empty() && api_.pa_context_get_state(context_) == PA_CONTEXT_READY &&
           Clock::now() < deadline) {
      if (!iterate_round()) break;
      release_settled();
      if (!volume_ops_.empty()) std::this_thread::sleep_for(kListPause);
    }
    for (pa_operation* op : volume_ops_) api_.pa_operation_unref(op);
    volume_ops_.clear();
  }

  void close() {
    if (context_ != nullptr) {
      settle();
      api_.pa_context_disconnect(context_);
      api_.pa_context_unref(context_);
      context_ = nullptr;
    }
    if (loop_ != nullptr) {
      api_.pa_mainloop_free(loop_);
      loop_ = nullptr;
    }
    api_.close();
    cache_.clear();
  }

  audio::PulseApi api_;
  pa_mainloop* loop_;
  pa_context* context_;
  HostProcess host_;
  // Volume changes the server has not confirmed yet.
  std::vector<pa_operation*> volume_ops_;
  // Some change since the last confirmation was cancelled unanswered.
  bool dropped_ = false;
  std::map<std::uint32_t, ChannelVolumes> cache_;
};

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The parent id from /proc/<pid>/stat: the second field after the command
// name, which ends at the last ")".
std::optional<std::uint64_t> parent_of(std::uint64_t pid, const std::filesystem::path& proc_root) {
  auto text = read_small_file(proc_root / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto fields = core::split_unicode_white_space(std::string_view(*text).substr(close + 1));
  if (fields.size() < 2) return std::nullopt;
  return core::parse_decimal<std::uint64_t>(fields[1]);
}

} // namespace

core::Expected<AppVolumeBackendPtr, std::string> connect_app_volumes(const std::string& library,
                                                                      const HostProcess& host) {
  return PulseAppVolumes::connect(library, host);
}

AppVolumeConnector pulse_connector(std::string library, HostProcess host) {
  return [library = std::move(library), host = std::move(host)] { return connect_app_volumes(library, host); };
}

bool probe_app_volume_support(const std::string& library) {
  static std::mutex mutex;
  static std::map<std::string, bool> answers;
  std::lock_guard lock(mutex);
  if (auto known = answers.find(library); known != answers.end()) return known->second;
  auto loaded = audio::PulseApi::load(library.c_str());
  const bool supported = loaded.has_value();
  if (supported) loaded.value().close();
  answers.emplace(library, supported);
  return supported;
}

AppProps merged_props(const AppProps& own, const AppProps& client) {
  auto pick = [](const std::string& mine, const std::string& theirs) { return mine.empty() ? theirs : mine; };
  return {pick(own.binary, client.binary), pick(own.name, client.name), pick(own.pid, client.pid)};
}

std::string application_key(const AppProps& props) {
  std::string_view binary = props.binary;
  if (const auto slash = binary.rfind('/'); slash != std::string_view::npos) binary.remove_prefix(slash + 1);
  std::string_view key = core::trim_unicode(binary);
  if (key.empty()) key = core::trim_unicode(props.name);
  return unicode::to_lower_unicode(key);
}

std::optional<std::uint32_t> parse_stream_key(std::string_view key) {
  return core::parse_decimal<std::uint32_t>(key);
}

float linear_volume(const ChannelVolumes& channels) {
  if (channels.empty()) return 0;
  const double loudest = *std::max_element(channels.begin(), channels.end()) / kNormalVolume;
  return static_cast<float>(loudest * loudest * loudest);
}

ChannelVolumes scaled_channels(const ChannelVolumes& cached, float gain) {
  const double target = std::cbrt(std::max(static_cast<double>(gain), 0.0)) * kNormalVolume;
  const std::uint32_t loudest = cached.empty() ? 0 : *std::max_element(cached.begin(), cached.end());
  ChannelVolumes out;
  out.reserve(cached.size());
  for (std::uint32_t value : cached) {
    const double wanted = loudest == 0 ? target : value / static_cast<double>(loudest) * target;
    const double rounded = std::round(wanted);
    out.push_back(static_cast<std::uint32_t>(
        std::clamp(rounded, 0.0, static_cast<double>(std::numeric_limits<std::int32_t>::max()))));
  }
  return out;
}

const ChannelVolumes& cached_channels(const ChannelVolumes& current, const ChannelVolumes* old) {
  const std::uint32_t loudest = current.empty() ? 0 : *std::max_element(current.begin(), current.end());
  if (loudest < kMutedBelow && old != nullptr && old->size() == current.size()) return *old;
  return current;
}

bool is_own_process(std::string_view pid_text, const HostProcess& host) {
  const auto start = core::parse_decimal<std::uint32_t>(pid_text);
  if (!start) return false;
  std::uint64_t id = *start;
  for (int step = 0; step < kMaxParentSteps; ++step) {
    if (host.pid > 0 && id == static_cast<std::uint64_t>(host.pid)) return true;
    const auto parent = parent_of(id, host.proc_root);
    if (!parent || *parent < 2 || *parent == id) return false;
    id = *parent;
  }
  return false;
}

} // namespace vorn::attenuation
