#include "voice/separate_outputs.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <vorn/core/log.h>
#include <vorn/core/threads.h>

#include "voice/audio_devices.h"
#include "voice/device_id.h"
#include "voice/stream_callbacks.h"

namespace vorn {

namespace {

using namespace std::chrono_literals;

std::optional<std::chrono::seconds> retry_delay(std::uint32_t attempt) {
  if (attempt == 1) return 1s;
  if (attempt == 2) return 5s;
  return std::nullopt;
}

void send_reply(RouteReply& reply, std::variant<std::shared_ptr<RouteShared>, std::string> value) {
  std::lock_guard lock(reply.mutex);
  reply.value = std::move(value);
}

// Tells one route thread to end and keeps its thread among the closing ones.
void stop_route_thread(RouteHandle& handle, const std::string& key, RouteState& state) {
  handle.stop->store(true);
  if (!handle.thread) return;
  if (auto older = state.closing.find(key); older != state.closing.end()) {
    older->second.thread.detach();
    state.closing.erase(older);
  }
  state.closing.emplace(key, std::move(*handle.thread));
  handle.thread.reset();
}

std::uint16_t channels_of(const RouteHandle& handle) { return handle.shared ? handle.shared->channels : 0; }

} // namespace

void RoutesWake::post() {
  {
    std::lock_guard lock(mutex);
    message = true;
  }
  cv.notify_one();
}

void UnfinishedRouteThreads::add(std::string key, RouteThread thread) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(key), std::move(thread));
}

bool UnfinishedRouteThreads::running(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::erase_if(threads_, [](auto& entry) {
    if (!entry.second.finished()) return false;
    entry.second.thread.join();
    return true;
  });
  return std::any_of(threads_.begin(), threads_.end(), [&](const auto& entry) { return entry.first == key; });
}

UnfinishedRouteThreads& unfinished_route_threads() {
  static UnfinishedRouteThreads threads;
  return threads;
}

std::string route_device_key(const RouteState& state, const NativeOutputRoute& route) {
  return normalize_device_id(route.device, state.output_device);
}

std::set<std::string> collect_separate_output_identities(
    const std::vector<std::pair<std::string, std::string>>& participants) {
  std::set<std::string> out;
  for (const auto& [identity, metadata] : participants) {
    if (identity.find(':') != std::string::npos) continue;
    const auto value = nlohmann::json::parse(metadata, nullptr, false);
    if (!value.is_object()) continue;
    const auto found = value.find("separateOutput");
    if (found != value.end() && found->is_boolean() && found->get<bool>()) out.insert(identity);
  }
  return out;
}

std::size_t count_routed(const RouteState& state, const std::string& key) {
  std::size_t count = 0;
  for (const auto& [identity, route] : state.routes) {
    if (state.allowed.contains(identity) && route_device_key(state, route) == key) ++count;
  }
  return count;
}

void apply_routes(RouteState& state, VoiceOutputShared& shared) {
  std::vector<OutputSlot> slots;
  std::map<std::string, SlotRoute> table;
  std::map<std::string, std::size_t> slot_of_key;
  if (!state.allowed.empty()) {
    for (const auto& [identity, route] : state.routes) {
      if (!state.allowed.contains(identity)) continue;
      const std::string key = route_device_key(state, route);
      const auto open = state.open_outputs.find(key);
      if (open == state.open_outputs.end() || open->second.state != RouteHandle::State::open ||
          !open->second.shared || open->second.shared->closed.load()) {
        continue;
      }
      auto [slot, fresh] = slot_of_key.try_emplace(key, slots.size());
      if (fresh) {
        slots.push_back(OutputSlot{std::vector<float>(kBlockFrames * open->second.shared->channels, 0.0F),
                                   open->second.shared});
      }
      table[identity] = SlotRoute{slot->second, route.channel, route.keepInMain};
    }
  }
  std::lock_guard lock(shared.output_mutex);
  shared.slots.swap(slots);
  shared.slot_routes.swap(table);
}

void run_route_stream(const audio::Host& host, const std::string& key, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<RouteReply> reply) {
  audio::DevicePtr device;
  if (key.empty()) {
    device = host.default_device(audio::Direction::output);
  } else {
    for (auto& candidate : devices_of(host, audio::Direction::output)) {
      if (DeviceId::names(key, candidate->name())) {
        device = candidate;
        break;
      }
    }
  }
  if (!device) return send_reply(*reply, std::string("device not found"));
  const auto config = choose_output_config(*device, output_channel_cap(device->name()));
  if (!config) return send_reply(*reply, std::string("no 48 kHz configuration"));
  auto route = std::make_shared<RouteShared>(config->channels == 0 ? 1 : config->channels);
  for (std::size_t i = 0; i < kRouteQueueBlocks; ++i) {
    std::vector<float> block;
    block.reserve(kBlockFrames * route->channels);
    (void)route->free.try_push(block);
  }
  auto state = std::make_shared<RouteCallbackState>(route);
  auto stream = device->build_stream(
      audio::Direction::output, *config,
      [state](const audio::DeviceBuffer& buffer, const audio::StreamTimestamps&) { on_route_data(*state, buffer); },
      [state](const audio::StreamError& error) { on_route_error(*state, error); });
  if (!stream) return send_reply(*reply, "build stream: " + stream.error().text());
  if (auto started = (*stream)->start(); !started) return send_reply(*reply, "build stream: " + started.error());
  send_reply(*reply, route);
  while (!stop->load()) std::this_thread::sleep_for(100ms);
}

RouteHandle start_route_thread(const audio::HostPtr& host, const std::string& key, RouteInstant now) {
  RouteHandle handle;
  handle.reply = std::make_shared<RouteReply>();
  handle.started_at = now;
  RouteThread thread;
  auto done = thread.done;
  auto reply = handle.reply;
  auto stop = handle.stop;
  try {
    thread.thread = core::start_named_thread("vorn-voice-route", [host, key, stop, reply, done] {
      run_route_stream(*host, key, stop, reply);
      {
        std::lock_guard lock(reply->mutex);
        reply->ended = true;
      }
      done->store(true);
    });
    handle.thread = std::move(thread);
  } catch (const std::system_error& error) {
    VORN_WARN(kVoiceLogTarget, "native voice: separate output thread failed to start", {"error", error.what()});
    std::lock_guard lock(reply->mutex);
    reply->ended = true;
  }
  return handle;
}

std::vector<std::string> routes_pass(const audio::HostPtr& host, VoiceOutputShared& shared, RouteInstant now) {
  std::vector<std::string> messages;
  std::lock_guard lock(shared.route_mutex);
  if (shared.ended.load()) return messages;
  RouteState& state = *shared.routes;
  for (auto it = state.closing.begin(); it != state.closing.end();) {
    if (!it->second.finished()) {
      ++it;
      continue;
    }
    it->second.thread.join();
    it = state.closing.erase(it);
  }

  std::set<std::string> wanted;
  for (const auto& [identity, route] : state.routes) {
    if (state.allowed.contains(identity)) wanted.insert(route_device_key(state, route));
  }
  std::set<std::string> keys = wanted;
  for (const auto& [key, handle] : state.open_outputs) keys.insert(key);

  bool changed = false;
  for (const std::string& key : keys) {
    const std::size_t routed = count_routed(state, key);
    const bool is_wanted = wanted.contains(key);
    const auto closing = state.closing.find(key);
    const bool waiting = (closing != state.closing.end() && !closing->second.finished()) ||
                         unfinished_route_threads().running(key);
    if (waiting && is_wanted) {
      if (state.waiting.insert(key).second) {
        VORN_INFO(kVoiceLogTarget, "native voice: separate output waits for its previous stream to finish",
                  {"routed", routed});
      }
    } else if (!waiting) {
      state.waiting.erase(key);
    }

    auto found = state.open_outputs.find(key);
    if (found == state.open_outputs.end()) {
      if (is_wanted && !waiting) state.open_outputs.emplace(key, start_route_thread(host, key, now));
      continue;
    }
    RouteHandle& handle = found->second;

    auto fail = [&](std::string_view message) {
      const std::uint32_t attempt = handle.failures + 1;
      handle.failures = attempt;
      handle.state = RouteHandle::State::failed;
      const auto delay = retry_delay(attempt);
      handle.retry_at = delay ? std::optional<RouteInstant>(now + *delay) : std::nullopt;
      if (routed > 0 && !handle.notified) {
        handle.notified = true;
        messages.emplace_back(message);
      }
    };
    auto fail_open = [&](const std::string& reason) {
      VORN_WARN(kVoiceLogTarget, "native voice: separate output failed to open", {"reason", reason},
                {"attempt", handle.failures + 1});
      stop_route_thread(handle, key, state);
      fail(kRouteOpenFailed);
    };

    switch (handle.state) {
      case RouteHandle::State::failed:
        if (is_wanted && !waiting && handle.retry_at && now >= *handle.retry_at) {
          RouteHandle fresh = start_route_thread(host, key, now);
          fresh.failures = handle.failures;
          fresh.notified = handle.notified;
          handle = std::move(fresh);
        }
        break;
      case RouteHandle::State::opening: {
        std::optional<std::variant<std::shared_ptr<RouteShared>, std::string>> reply;
        bool ended = false;
        {
          std::lock_guard reply_lock(handle.reply->mutex);
          reply = std::move(handle.reply->value);
          handle.reply->value.reset();
          ended = handle.reply->ended;
        }
        if (reply && std::holds_alternative<std::shared_ptr<RouteShared>>(*reply)) {
          handle.state = RouteHandle::State::open;
          handle.shared = std::get<std::shared_ptr<RouteShared>>(*reply);
          handle.last_callbacks = 0;
          handle.last_change = now;
          handle.seen_calling_back = false;
          handle.last_errors = 0;
          handle.last_error_report.reset();
          handle.opened_at = now;
          handle.idle_since.reset();
          VORN_INFO(kVoiceLogTarget, "native voice: separate output opened", {"channels", channels_of(handle)},
                    {"routed", routed});
          changed = true;
        } else if (reply) {
          fail_open(std::get<std::string>(*reply));
        } else if (ended) {
          fail_open("open ended without a result");
        } else if (now - handle.started_at >= 10s) {
          fail_open("open timed out");
        }
        break;
      }
      case RouteHandle::State::open: {
        const std::uint64_t callbacks = handle.shared->callbacks.load();
        if (callbacks != handle.last_callbacks) {
          handle.last_callbacks = callbacks;
          handle.last_change = now;
          handle.seen_calling_back = true;
        } else if (now - handle.last_change >= (handle.seen_calling_back ? 500ms : 2000ms)) {
          handle.shared->closed = true;
          VORN_WARN(kVoiceLogTarget, "native voice: separate output stopped calling back",
                    {"channels", channels_of(handle)}, {"routed", routed}, {"attempt", handle.failures + 1});
          stop_route_thread(handle, key, state);
          fail(kRouteLost);
          changed = true;
          break;
        }
        if (!is_wanted) {
          if (!handle.idle_since) handle.idle_since = now;
          if (now - *handle.idle_since >= 20s) {
            VORN_INFO(kVoiceLogTarget, "native voice: separate output closed", {"channels", channels_of(handle)},
                      {"routed", routed});
            stop_route_thread(handle, key, state);
            state.open_outputs.erase(found);
            changed = true;
            continue;
          }
        } else {
          handle.idle_since.reset();
        }
        if (now - handle.opened_at >= 30s) {
          handle.failures = 0;
          handle.notified = false;
        }
        const std::uint64_t errors = handle.shared->errors.load();
        if (errors != handle.last_errors && (!handle.last_error_report || now - *handle.last_error_report >= 10s)) {
          VORN_WARN(kVoiceLogTarget, "native voice: separate output reported stream errors and kept playing",
                    {"new", errors - handle.last_errors}, {"total", errors});
          handle.last_errors = errors;
          handle.last_error_report = now;
        }
        break;
      }
    }
  }
  if (changed) apply_routes(state, shared);
  return messages;
}

void wake_routes_thread(VoiceOutputShared& shared) {
  std::lock_guard lock(shared.wake_mutex);
  if (shared.wake) shared.wake->post();
}

void ensure_routes_thread(const audio::HostPtr& host, const VoiceEventEmitter& emitter,
                          const std::shared_ptr<VoiceOutputShared>& shared) {
  std::lock_guard lock(shared->wake_mutex);
  if (!shared->wake) {
    if (shared->ended.load()) return;
    auto wake = std::make_shared<RoutesWake>();
    std::weak_ptr<VoiceOutputShared> weak = shared;
    const bool started = core::start_named_detached_thread("vorn-voice-routes", [host, emitter, weak, wake] {
      for (;;) {
        {
          std::unique_lock wait(wake->mutex);
          wake->cv.wait_for(wait, 100ms, [&] { return wake->message || wake->closed; });
          if (wake->closed) return;
          wake->message = false;
        }
        auto output = weak.lock();
        if (!output || output->ended.load()) return;
        for (const auto& message : routes_pass(host, *output, std::chrono::steady_clock::now())) {
          emit_native_voice_event(emitter, NativeVoiceEvent::error(output->generation, "route", message));
        }
      }
    });
    if (!started) {
      VORN_WARN(kVoiceLogTarget, "native voice: separate outputs unavailable", {"error", "thread refused"});
      return;
    }
    shared->wake = wake;
  }
  shared->wake->post();
}

void close_separate_outputs(VoiceOutputShared& shared) {
  std::map<std::string, RouteThread> closing;
  {
    std::lock_guard lock(shared.route_mutex);
    RouteState& state = *shared.routes;
    if (state.open_outputs.empty() && state.closing.empty()) return;
    for (auto& [key, handle] : state.open_outputs) {
      if (handle.state == RouteHandle::State::open) {
        VORN_INFO(kVoiceLogTarget, "native voice: separate output closed", {"channels", channels_of(handle)},
                  {"routed", count_routed(state, key)});
      }
      stop_route_thread(handle, key, state);
    }
    state.open_outputs.clear();
    apply_routes(state, shared);
    closing.swap(state.closing);
  }
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (auto& [key, thread] : closing) {
    while (!thread.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (thread.finished()) {
      thread.thread.join();
    } else {
      unfinished_route_threads().add(key, std::move(thread));
    }
  }
}

} // namespace vorn
