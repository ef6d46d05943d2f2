/*
 * Drives libpulse through a private main loop to find playback streams and to record each chosen
 * one separately. Connecting waits for a ready context and starts a first listing; the caller then
 * dispatches until that cycle finishes, applies the chosen streams, and goes on dispatching,
 * reading and handling dead streams. Callbacks run inside a dispatch on the same thread, so they
 * fill the discovery state, the change flag and the unread counts without locks. The chosen map
 * decides which record streams exist, while the failure counts live in the caller's mixer and so
 * outlast a single stream.
 */
#include "media/linux_share_audio/connection.h"

#include <thread>

namespace vorn::linux_share_audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kContextName = "Vorn screen audio";
constexpr const char* kStreamName = "Vorn isolated playback";
constexpr auto kConnectWait = std::chrono::seconds(3);
constexpr auto kConnectPoll = std::chrono::milliseconds(5);
constexpr int kDispatchPerPoll = 32;
constexpr int kDispatchPerPass = 1024;
constexpr auto kStreamReadyWait = std::chrono::seconds(3);
// A stream must be older than this, counted from its creation, before the earlier deaths of its
// input are forgotten.
constexpr auto kStreamHealthy = std::chrono::seconds(5);
// Keeps one stream with a backlog from holding up the others; what is left stays counted in
// `unread` for the next pass.
constexpr int kChunksPerPass = 16;

// Copies the value, because the string belongs to the property list; a missing list and a missing
// key both give an empty string.
std::string text_or_empty(const audio::PulseApi& api, const pa_proplist* list, const char* key) {
  if (list == nullptr) return {};
  const char* value = api.pa_proplist_gets(list, key);
  return value != nullptr ? std::string(value) : std::string();
}

AppIdentity read_app_identity(const audio::PulseApi& api, const pa_proplist* list) {
  return {text_or_empty(api, list, "application.process.binary"), text_or_empty(api, list, "application.name"),
          text_or_empty(api, list, "application.process.id")};
}

} // namespace

// The callbacks get the connection's table and state, which outlive every
// operation the connection started (they are cancelled at teardown).
struct ListingCallbacks {
  using ListingContext = DesktopAudioConnection::Listing;

  // Runs once per sink with `eol` 0 and a last time with a nonzero `eol`. A negative one is a
  // failure, yet it still marks the listing done, so the cycle can end and show the error instead
  // of running into a timeout.
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto& state = *static_cast<ListingContext*>(user)->state;
    if (eol != 0) {
      state.sinks_done = true;
      if (eol < 0) state.listing_error = true;
      return;
    }
    // A sink without a monitor is left out, and a stream chosen on it is then skipped when the
    // capture streams are opened.
    if (info != nullptr && info->monitor_source_name != nullptr) state.sinks[info->index] = info->monitor_source_name;
  }
  static void on_client_info(pa_context*, const pa_client_info* info, int eol, void* user) {
    auto& listing = *static_cast<ListingContext*>(user);
    if (eol != 0) {
      listing.state->clients_done = true;  // a failed client listing only costs the client data
      return;
    }
    if (info == nullptr || info->proplist == nullptr) return;
    ClientRecord record{read_app_identity(*listing.api, info->proplist), {}};
    // For any other driver the property is ignored and `sec_pid` stays empty, even if the client
    // carries one.
    if (info->driver != nullptr && std::string_view(info->driver) == "PipeWire") {
      record.sec_pid = text_or_empty(*listing.api, info->proplist, "pipewire.sec.pid");
    }
    listing.state->clients[info->index] = std::move(record);
  }
  static void on_sink_input_info(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
    auto& listing = *static_cast<ListingContext*>(user);
    auto& state = *listing.state;
    if (eol != 0) {
      state.inputs_done = true;
      if (eol < 0) state.listing_error = true;
      return;
    }
    if (info == nullptr) return;
    // A stream without an owning client goes to `reject` and never enters `sink_inputs`.
    if (info->client == kNoClient) {
      state.reject("missing_client", false);
      return;
    }
    // Only indexes of the client and sink are stored; they are resolved once the listings have
    // ended, not while entries are still arriving.
    state.sink_inputs.push_back({read_app_identity(*listing.api, info->proplist), info->index, info->client,
                                 info->sink, info->mute != 0, info->corked != 0});
  }
};

// Loop and context stay null here and are filled in by `connect`, so the destructor has to cope
// with either one missing.
DesktopAudioConnection::DesktopAudioConnection(audio::PulseApi api, const AudioTarget& target,
                                               const SoundServerEnv& env)
    : api_(api) {
  state_.target = target;
  state_.proc = env.proc;
  state_.own_pid = env.own_pid;
}

// Operations go first, so that no listing callback can reach the state any more. Streams are
// released while their context still exists, the context goes before the loop it runs on, and the
// library is closed last because each call above goes through its function table.
DesktopAudioConnection::~DesktopAudioConnection() {
  release_pending_operations();
  for (auto& [index, stream] : streams_) release_capture_stream(*stream);
  streams_.clear();
  if (context_ != nullptr) {
    api_.pa_context_disconnect(context_);
    api_.pa_context_unref(context_);
  }
  if (loop_ != nullptr) api_.pa_mainloop_free(loop_);
  api_.close();
}

core::Expected<std::unique_ptr<DesktopAudioConnection>, std::string> DesktopAudioConnection::connect(
    const std::atomic<bool>& stop, const AudioTarget& target, const SoundServerEnv& env) {
  // Checked before the library is loaded, so a closed application costs nothing to refuse.
  if (!audio_target_alive(target, env.proc)) return core::unexpected(std::string("selected audio app has closed"));
  auto loaded = audio::PulseApi::load(env.library.c_str());
  if (!loaded) return core::unexpected(loaded.error());
  audio::PulseApi api = loaded.value();
  pa_mainloop* loop = api.pa_mainloop_new();
  // No connection object exists yet, so the library has to be closed by hand on this path.
  if (loop == nullptr) {
    api.close();
    return core::unexpected(std::string("create audio mainloop"));
  }
  // From here the connection owns what is built and tears it down on every exit.
  std::unique_ptr<DesktopAudioConnection> connection(new DesktopAudioConnection(api, target, env));
  connection->loop_ = loop;
  connection->context_ = api.pa_context_new(api.pa_mainloop_get_api(loop), kContextName);
  if (connection->context_ == nullptr) return core::unexpected(std::string("create audio context"));
  // This only begins the handshake, which the dispatches below carry forward. With NOAUTOSPAWN an
  // absent server is an error instead of being started.
  if (api.pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return core::unexpected(std::string("connect to desktop audio"));
  }
  const auto deadline = Clock::now() + kConnectWait;
  for (;;) {
    if (auto dispatched = connection->dispatch(); !dispatched) return core::unexpected(dispatched.error());
    const pa_context_state_t state = api.pa_context_get_state(connection->context_);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      return core::unexpected(std::string("desktop audio server rejected the connection"));
    }
    if (state == PA_CONTEXT_READY) {
      // Only 1 passes, so a remote server (0) and a negative error are both refused. The target is
      // looked up in this machine's process table, which says nothing about clients of a remote
      // server.
      if (api.pa_context_is_local(connection->context_) != 1) {
        return core::unexpected(std::string("desktop audio requires a local server"));
      }
      if (auto started = connection->start_discovery_cycle(); !started) return core::unexpected(started.error());
      return connection;
    }
    // Tested after the state, so a context that became ready in the last dispatch is still
    // accepted; a stop is noticed within about one poll.
    if (stop.load() || Clock::now() >= deadline) {
      return core::unexpected(std::string("desktop audio connection timed out or cancelled"));
    }
    std::this_thread::sleep_for(kConnectPoll);
  }
}

core::Expected<void, std::string> DesktopAudioConnection::dispatch() { return dispatch_up_to(kDispatchPerPoll); }

// A pass takes one 10 ms fragment of each of at most 32 streams, a few
// packets each; the bound only keeps a flooding server from holding the
// mixer up.
core::Expected<void, std::string> DesktopAudioConnection::dispatch_all() { return dispatch_up_to(kDispatchPerPass); }

// Ends early when an iteration handles nothing. Reaching the bound is no error: the remaining
// events wait for the next call.
core::Expected<void, std::string> DesktopAudioConnection::dispatch_up_to(int iterations) {
  for (int i = 0; i < iterations; ++i) {
    const int handled = api_.pa_mainloop_iterate(loop_, 0, nullptr);
    if (handled < 0) return core::unexpected(std::string("desktop audio mainloop stopped"));
    if (handled == 0) break;
  }
  return {};
}

// The mask strips the kind of event, so a new, changed or removed object counts alike: the removal
// of a sink input is 0x22, which masks to 2, the sink input facility.
void DesktopAudioConnection::on_change(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
  const auto facility = static_cast<unsigned>(type) & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
      facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
    // Only a flag is set, so a burst of events folds into one new listing, started later by the
    // capture loop.
    static_cast<DesktopAudioConnection*>(user)->changed_ = true;
  }
}

void DesktopAudioConnection::subscribe_changes() {
  // Set before the request is sent, so that no event can arrive without a receiver.
  api_.pa_context_set_subscribe_callback(context_, &DesktopAudioConnection::on_change, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                         PA_SUBSCRIPTION_MASK_CLIENT);
  // The context keeps the operation until the server answers; a refusal
  // turns the capture back to listing on its period.
  pa_operation* operation = api_.pa_context_subscribe(
      context_, mask,
      [](pa_context*, int success, void* user) {
        if (success == 0) static_cast<DesktopAudioConnection*>(user)->subscribed_ = false;
      },
      this);
  if (operation == nullptr) return;
  // Kept out of `pending_`, where the next discovery cycle would cancel it, possibly before the
  // answer has come.
  api_.pa_operation_unref(operation);
  // Assumes success until told otherwise. The refusal callback can run only in a later dispatch,
  // so this assignment cannot overwrite it.
  subscribed_ = true;
}

bool DesktopAudioConnection::context_ready() const {
  return api_.pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Cancelling keeps an unfinished listing from calling back; the unref gives up the reference held
// here. An empty list is fine, so it may be called at any point.
void DesktopAudioConnection::release_pending_operations() {
  for (pa_operation* operation : pending_) {
    api_.pa_operation_cancel(operation);
    api_.pa_operation_unref(operation);
  }
  pending_.clear();
}

core::Expected<void, std::string> DesktopAudioConnection::start_discovery_cycle() {
  if (!audio_target_alive(state_.target, state_.proc)) {
    return core::unexpected(std::string("selected audio app has closed"));
  }
  // Must come before the clear: a late answer of the previous cycle would otherwise write old
  // entries into the fresh state or mark a listing done too early.
  release_pending_operations();
  state_.clear();
  void* user = &listing_;
  pa_operation* sinks = api_.pa_context_get_sink_info_list(context_, ListingCallbacks::on_sink_info, user);
  if (sinks == nullptr) return core::unexpected(std::string("list desktop audio streams"));
  pending_.push_back(sinks);
  pa_operation* clients = api_.pa_context_get_client_info_list(context_, ListingCallbacks::on_client_info, user);
  if (clients != nullptr) {
    pending_.push_back(clients);
  } else {
    // Client data is optional, but the cycle waits for this flag, so a request that was never sent
    // has to count as ended.
    state_.clients_done = true;
  }
  pa_operation* inputs = api_.pa_context_get_sink_input_info_list(context_, ListingCallbacks::on_sink_input_info, user);
  // Operations already pushed stay in `pending_` until the next cycle or the destructor releases
  // them.
  if (inputs == nullptr) return core::unexpected(std::string("list desktop audio streams"));
  pending_.push_back(inputs);
  return {};
}

// With streams {7: 1, 8: 1, 9: 2} and chosen {7: 1, 8: 3}, 7 stays, 8 goes because it moved to
// sink 3, and 9 goes because nobody wants it: the result is {8, 9}.
std::vector<std::uint32_t> streams_to_release(const std::map<std::uint32_t, std::uint32_t>& stream_sinks,
                                              const std::map<std::uint32_t, std::uint32_t>& chosen) {
  std::vector<std::uint32_t> release;
  for (const auto& [input, sink] : stream_sinks) {
    const auto wanted = chosen.find(input);
    if (wanted == chosen.end() || wanted->second != sink) release.push_back(input);
  }
  return release;
}

void DesktopAudioConnection::on_readable(pa_stream*, std::size_t bytes, void* user) {
  static_cast<CaptureStream*>(user)->unread = bytes;  // everything the library holds for it
}

void DesktopAudioConnection::release_capture_stream(CaptureStream& stream) {
  if (stream.stream == nullptr) return;
  // The stream outlives this record until the server confirms the
  // disconnect; sound arriving meanwhile must not reach the freed record.
  api_.pa_stream_set_read_callback(stream.stream, nullptr, nullptr);
  api_.pa_stream_disconnect(stream.stream);
  api_.pa_stream_unref(stream.stream);
  stream.stream = nullptr;
}

// Releases first and opens second. That frees places under the limit, and an input that moved to
// another sink is reopened on the new monitor within the same call.
core::Expected<void, std::string> DesktopAudioConnection::apply_chosen_streams(MixerState& mixer) {
  const auto& chosen = state_.chosen;
  std::map<std::uint32_t, std::uint32_t> stream_sinks;
  for (const auto& [input, stream] : streams_) stream_sinks[input] = stream->sink;
  for (const std::uint32_t input : streams_to_release(stream_sinks, chosen)) {
    release_capture_stream(*streams_[input]);
    streams_.erase(input);
  }
  for (const auto& [input, sink] : chosen) {
    if (streams_.contains(input)) continue;
    // Tested before opening: 32 streams may exist, and the need for a 33rd ends the capture with
    // an error.
    if (streams_.size() >= kMaxCaptureStreams) return core::unexpected(std::string("too many desktop audio streams"));
    const auto monitor = state_.sinks.find(sink);
    if (monitor == state_.sinks.end()) continue;  // counted as missing_monitors

    pa_proplist* properties = api_.pa_proplist_new();
    if (properties == nullptr) return core::unexpected(std::string("create isolated playback properties"));
    // A PipeWire server would otherwise move the record stream to another
    // source when this sink goes, capturing sound nobody chose.
    for (const char* key : {"node.dont-fallback", "node.dont-move", "node.dont-reconnect"}) {
      if (api_.pa_proplist_sets(properties, key, "true") < 0) {
        api_.pa_proplist_free(properties);
        return core::unexpected(std::string("set isolated playback policy"));
      }
    }
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_stream* stream = api_.pa_stream_new_with_proplist(context_, kStreamName, &format, nullptr, properties);
    api_.pa_proplist_free(properties);
    if (stream == nullptr) return core::unexpected(std::string("create isolated playback capture"));
    pa_buffer_attr attributes{};
    // A frame is two 4-byte floats, 8 bytes. At 48000 Hz the 3840-byte fragment is 480 frames or
    // 10 ms, and the 38400-byte limit holds 100 ms.
    attributes.maxlength = 38400;
    attributes.fragsize = 3840;
    // These three concern playback streams only; the largest value leaves them to the server.
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    // No PA_STREAM_DONT_MOVE: PulseAudio then delivers no sound at all on a
    // stream restricted to one sink input. It gains nothing either: the
    // server kills such a stream when its input moves rather than moving it
    // elsewhere, and the node.* properties keep PipeWire from moving it.
    const auto flags = PA_STREAM_ADJUST_LATENCY;
    // Allocated on the heap because the read callback keeps its address, which must not change
    // when the record moves into the map.
    auto capture = std::make_unique<CaptureStream>();
    api_.pa_stream_set_read_callback(stream, &DesktopAudioConnection::on_readable, capture.get());
    // The restriction has to be set before the stream connects. If its failure were ignored, the
    // stream would record everything the sink plays, other applications included.
    if (api_.pa_stream_set_monitor_stream(stream, input) < 0 ||
        api_.pa_stream_connect_record(stream, monitor->second.c_str(), &attributes, flags) < 0) {
      api_.pa_stream_unref(stream);  // never connected: nothing can call back any more
      return core::unexpected(std::string("audio server does not support isolated playback capture"));
    }
    capture->created = Clock::now();
    // From here the record owns the stream; the failure paths above had to drop it themselves.
    capture->stream = stream;
    capture->sink = sink;
    streams_[input] = std::move(capture);
  }
  // Forgets inputs that are no longer chosen, so the counts do not pile up and an input chosen
  // again later starts from zero.
  std::erase_if(mixer.failure_counts, [&](const auto& entry) { return !chosen.contains(entry.first); });
  return {};
}

core::Expected<std::vector<std::uint32_t>, std::string> DesktopAudioConnection::read_capture_streams(
    MixerState& mixer, Clock::time_point now) {
  // Dead inputs are only collected, at most once each, since erasing them here would break the
  // iteration; `handle_dead_streams` removes them.
  std::vector<std::uint32_t> dead;
  for (auto& [input, capture] : streams_) {
    const pa_stream_state_t state = api_.pa_stream_get_state(capture->stream);
    if (state == PA_STREAM_READY) {
      // Deaths therefore add up only across streams that fail young: one that was read after 6 s
      // clears the count.
      if (now - capture->created > kStreamHealthy) mixer.failure_counts.erase(input);
      // Only what the library reported is peeked: the peek that would find
      // nothing is left out, as a size of 0 would end this stream's turn.
      for (int chunk = 0; chunk < kChunksPerPass && capture->unread > 0; ++chunk) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (api_.pa_stream_peek(capture->stream, &data, &bytes) < 0) {
          dead.push_back(input);
          break;
        }
        // The library holds nothing after all. There is no chunk to drop, so the count is put
        // right and the turn ends.
        if (bytes == 0) {
          capture->unread = 0;
          break;
        }
        // A chunk must hold whole 8-byte frames: 3844 bytes would end in half a frame and swap
        // left and right from then on.
        if (bytes > kLargestChunkBytes || bytes % 8 != 0) {
          return core::unexpected(std::string("invalid desktop audio frame"));
        }
        push_samples(capture->mix.ring, data, bytes);  // a hole (no data) pushes silence
        // Comes after the push, as `data` points into the library's buffer until the drop; without
        // it the next peek would return the same chunk.
        if (api_.pa_stream_drop(capture->stream) < 0) {
          dead.push_back(input);
          break;
        }
        // Limited to what is left, because an unsigned count would wrap: 3840 unread and a chunk
        // of 3848 give 0.
        capture->unread -= std::min(bytes, capture->unread);
      }
    } else if (state == PA_STREAM_UNCONNECTED || state == PA_STREAM_CREATING) {
      // Still connecting, which is allowed for 3 s from creation before it counts as a death.
      if (now - capture->created > kStreamReadyWait) dead.push_back(input);
    } else {
      // Failed or terminated: such a stream does not recover and has to be replaced.
      dead.push_back(input);
    }
  }
  return dead;
}

core::Expected<void, std::string> DesktopAudioConnection::handle_dead_streams(MixerState& mixer,
                                                                              const std::vector<std::uint32_t>& dead) {
  for (const std::uint32_t input : dead) {
    if (auto found = streams_.find(input); found != streams_.end()) {
      release_capture_stream(*found->second);
      streams_.erase(found);
    }
    // A new entry starts at 0, so the first two deaths only release the stream, and a later cycle
    // may open another. The third ends the capture, but only if the input is still chosen; one
    // whose playback simply ended does no harm.
    const int deaths = ++mixer.failure_counts[input];
    if (deaths >= kDeathsBeforeGivingUp && state_.chosen.contains(input)) {
      return core::unexpected(std::string("isolated playback capture repeatedly failed"));
    }
  }
  return {};
}

const std::vector<MixSource*>& DesktopAudioConnection::mix_sources() {
  mix_sources_.clear();  // keeps its storage: no allocation per frame
  // Collected anew on each call, so a stream erased since the last one leaves no dangling pointer
  // behind.
  for (auto& [input, capture] : streams_) mix_sources_.push_back(&capture->mix);
  return mix_sources_;
}

} // namespace vorn::linux_share_audio
