#include "peerweave/tor/tor_layer.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "peerweave/account/account_scope.h"
#include "peerweave/account/tor_state_dir.h"
#include "peerweave/tor/socket_event.h"
#include "vorn/core/log.h"
#include "vorn/core/race.h"

namespace vorn::peerweave {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kFriendsPerService = 160;

// Until the watched value passes `done`, or its sender is gone.
template <typename T, typename Done>
asio::awaitable<void> until_watched(core::WatchReceiver<T> watched, Done done) {
  for (;;) {
    if (done(watched.get())) break;
    // Named local: g++ 12 mishandles a co_await inside a condition.
    const bool alive = co_await watched.changed();
    if (!alive) break;
  }
}

} // namespace

asio::awaitable<void> until_closed(core::WatchReceiver<bool> closed) {
  return until_watched(std::move(closed), [](bool value) { return value; });
}

core::Unexpected<std::string> tor_unavailable() { return core::unexpected(std::string(kTorUnavailable)); }

// ---- TorClientSlot ----

SharedTorClient TorClientSlot::client() {
  std::lock_guard lock(mutex_);
  if (client_ && client_->ended()) client_.reset();
  return client_;
}

void TorClientSlot::fill(SharedTorClient client) {
  std::lock_guard lock(mutex_);
  client_ = std::move(client);
}

// ---- TorRuntime ----

TorRuntime::TorRuntime(TorRuntimeSettings settings, TorClientSlotPtr slot,
                       std::optional<PrivateCallDeviceTable> private_call)
    : settings_(std::move(settings)), slot_(std::move(slot)), private_call_(std::move(private_call)) {}

TorRuntime::~TorRuntime() {
  wipe(settings_.device_signing_key);
  wipe(settings_.client_auth_key);
  wipe(settings_.onion_key);
}

std::uint64_t TorRuntime::event_channel_id() const { return settings_.events ? settings_.events->id() : 0; }

void TorRuntime::close() {
  if (closed_.get()) return;
  closed_.send(true);
  apply_private_call_config(std::nullopt, core::Clock::time_point::max());
}

TorExpected<OnionSocketHandle> TorRuntime::register_onion_socket(const std::string& socket_id) {
  std::lock_guard lock(sockets_mutex_);
  if (sockets_.size() >= kMaxOnionSockets || sockets_.contains(socket_id) || closed()) return tor_unavailable();
  auto [sender, receiver] = core::make_bounded_queue<OnionSocketSend>(kOnionSocketQueue);
  auto signal = std::make_shared<core::WatchSender<bool>>(false);
  sockets_.emplace(socket_id, SocketEntry{std::move(sender), signal});
  return OnionSocketHandle{std::move(receiver), std::move(signal)};
}

void TorRuntime::unregister_onion_socket(const std::string& socket_id,
                                         const std::shared_ptr<core::WatchSender<bool>>& closed) {
  std::lock_guard lock(sockets_mutex_);
  auto it = sockets_.find(socket_id);
  if (it != sockets_.end() && it->second.closed == closed) sockets_.erase(it);
}

std::size_t TorRuntime::onion_socket_count() const {
  std::lock_guard lock(sockets_mutex_);
  return sockets_.size();
}

void TorRuntime::close_onion_socket(const std::string& socket_id) {
  std::lock_guard lock(sockets_mutex_);
  auto it = sockets_.find(socket_id);
  if (it == sockets_.end()) return;
  it->second.closed->send(true);
  sockets_.erase(it);
}

bool TorRuntime::queue_onion_send(const std::string& socket_id, OnionSocketSend message) {
  std::lock_guard lock(sockets_mutex_);
  auto it = sockets_.find(socket_id);
  if (it == sockets_.end()) return false;
  return it->second.sender.try_send(std::move(message)).has_value();
}

void TorRuntime::apply_private_call_config(std::optional<PrivateCallDeviceTable> table,
                                           core::Clock::time_point now) {
  std::lock_guard lock(private_call_mutex_);
  DeviceKeySet surviving;
  if (private_call_) {
    for (auto& [id, old_peer] : private_call_->devices) {
      PrivateCallPeer* kept = nullptr;
      if (table && table->localDeviceId == private_call_->localDeviceId) {
        auto found = table->devices.find(id);
        if (found != table->devices.end() && found->second.deviceKey == old_peer.deviceKey &&
            found->second.onions == old_peer.onions) {
          kept = &found->second;
        }
      }
      if (kept != nullptr) {
        // Watchers of the old signal must notice nothing: the new entry takes it over.
        kept->change = std::move(old_peer.change);
        surviving.insert(kept->deviceKey);
      } else {
        old_peer.change.send(1);
      }
    }
  }
  {
    std::lock_guard admissions(admissions_mutex_);
    std::erase_if(admissions_, [&](const std::weak_ptr<PrivateCallAdmission>& weak) {
      auto admission = weak.lock();
      if (!admission) return true;
      const bool stays = surviving.contains(admission->device_key) && now < admission->deadline &&
                         !admission->closed.get();
      if (stays) return false;
      admission->closed.send(true);
      return true;
    });
  }
  private_call_ = std::move(table);
}

std::optional<std::string> TorRuntime::private_call_generation() const {
  std::lock_guard lock(private_call_mutex_);
  if (!private_call_) return std::nullopt;
  return private_call_->generation;
}

bool TorRuntime::with_private_call_table(const std::function<void(const PrivateCallDeviceTable&)>& look) const {
  std::lock_guard lock(private_call_mutex_);
  if (!private_call_) return false;
  look(*private_call_);
  return true;
}

void TorRuntime::admit_private_call(const std::shared_ptr<PrivateCallAdmission>& admission) {
  std::lock_guard lock(admissions_mutex_);
  admissions_.push_back(admission);
}

std::uint64_t TorRuntime::add_ready_service() { return ready_services_.fetch_add(1) + 1; }

std::uint64_t TorRuntime::ready_service_count() const { return ready_services_.load(); }

std::size_t TorRuntime::service_group_count() const {
  const auto keys = settings_.friend_auth_keys.size();
  return std::max<std::size_t>(1, (keys + kFriendsPerService - 1) / kFriendsPerService);
}

void TorRuntime::mark_service_ready() {
  std::lock_guard lock(private_call_mutex_);
  const auto ready = add_ready_service();
  if (ready == service_group_count() && private_call_ && settings_.events) {
    (void)settings_.events->send(tor_private_call_ready_event(private_call_->generation));
  }
}

void TorRuntime::mark_service_down() {
  std::lock_guard lock(private_call_mutex_);
  if (ready_services_.load() > 0) ready_services_.fetch_sub(1);
}

void TorRuntime::announce_private_call_ready_if_complete() const {
  std::lock_guard lock(private_call_mutex_);
  if (private_call_ && settings_.events && ready_service_count() == service_group_count()) {
    (void)settings_.events->send(tor_private_call_ready_event(private_call_->generation));
  }
}

TorRuntimePtr post_setup_copy(const TorRuntime& runtime) {
  const auto& old = runtime.settings();
  TorRuntimeSettings settings;
  settings.account_id = old.account_id;
  settings.listen = false;
  settings.require_tor_relays = old.require_tor_relays;
  settings.friend_auth_keys = old.friend_auth_keys;
  settings.device_signing_key = old.device_signing_key;
  settings.client_auth_key = old.client_auth_key;
  settings.onion_key = old.onion_key;
  settings.events = old.events;
  auto slot = old.require_tor_relays ? runtime.slot() : std::make_shared<TorClientSlot>();
  return std::make_shared<TorRuntime>(std::move(settings), std::move(slot), std::nullopt);
}

// ---- TorLayer ----

tor_client::TorrcOptions tor_client_options(const std::filesystem::path& tor_dir,
                                            const std::optional<std::filesystem::path>& snowflake) {
  const auto mode_dir = tor_dir / (snowflake ? "snowflake" : "direct");
  tor_client::TorrcOptions options;
  options.state_directory = mode_dir / "state";
  options.cache_directory = mode_dir / "cache";
  options.snowflake_program = snowflake;
  return options;
}

TorLayer::TorLayer(TorLayerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.snowflake_program) deps_.snowflake_program = [] { return tor_client::snowflake_client_path(); };
}

TorExpected<TorRuntimePtr> TorLayer::with_tor_state(std::string_view account_id) {
  std::lock_guard lock(state_mutex_);
  return live_runtime(account_id);
}

TorExpected<TorRuntimePtr> TorLayer::with_tor_state(std::string_view account_id, const EventChannel& caller) {
  std::lock_guard lock(state_mutex_);
  if (!caller.page_current()) return tor_unavailable();
  return live_runtime(account_id);
}

TorExpected<TorRuntimePtr> TorLayer::live_runtime(std::string_view account_id) const {
  if (!runtime_ || runtime_->account_id() != account_id || runtime_->closed()) return tor_unavailable();
  const auto& deadline = runtime_->settings().setup_deadline;
  if (deadline && clock().now() >= *deadline) return tor_unavailable();
  return runtime_;
}

TorRuntimePtr TorLayer::current() {
  std::lock_guard lock(state_mutex_);
  return runtime_;
}

void TorLayer::stop_account_tor(std::string_view account_id) {
  TorRuntimePtr removed;
  {
    std::lock_guard lock(state_mutex_);
    if (runtime_ && runtime_->account_id() == account_id) {
      ++tor_epoch_;
      removed = std::exchange(runtime_, nullptr);
      removed->close();
    }
  }
  if (!removed) return;
  stop_onion_holder();
  close_relay_sockets();
}

void TorLayer::reset_tor_layer() {
  {
    std::lock_guard lock(state_mutex_);
    ++configure_generation_;
    ++tor_epoch_;
    if (auto removed = std::exchange(runtime_, nullptr)) removed->close();
  }
  stop_onion_holder();
  close_relay_sockets();
}

std::optional<std::uint64_t> TorLayer::direct_relay_epoch() {
  std::lock_guard lock(state_mutex_);
  if (runtime_ && runtime_->settings().require_tor_relays) return std::nullopt;
  return tor_epoch_.load();
}

TorLayerResult TorLayer::install(const TorRuntimePtr& runtime, std::uint64_t generation, bool relays_changed) {
  std::lock_guard lock(state_mutex_);
  if (configure_generation_.load() != generation) return tor_unavailable();
  // The page-load reset counts the load before it takes this lock: a page
  // being left gets no runtime the reset could no longer take out.
  const auto& events = runtime->settings().events;
  if (events && !events->page_current()) return tor_unavailable();
  const auto& deadline = runtime->settings().setup_deadline;
  if (deadline && clock().now() >= *deadline) return tor_unavailable();
  if (relays_changed) ++tor_epoch_;
  auto replaced = std::exchange(runtime_, runtime);
  if (replaced) replaced->close();
  return {};
}

void TorLayer::spawn_setup_expiry(const TorRuntimePtr& runtime, core::Clock::time_point deadline) {
  std::weak_ptr<TorRuntime> weak = runtime;
  auto task = [](TorLayer& layer, std::weak_ptr<TorRuntime> weak, core::Clock::time_point deadline)
      -> asio::awaitable<void> {
    co_await layer.clock().sleep_until(deadline);
    auto runtime = weak.lock();
    if (!runtime) co_return;
    std::lock_guard lock(layer.state_mutex_);
    if (layer.runtime_ != runtime) co_return;
    // No tor_epoch bump: the relay rule of the copy is the same.
    layer.runtime_ = post_setup_copy(*runtime);
    runtime->close();
  };
  asio::co_spawn(deps_.executor, task(*this, std::move(weak), deadline), asio::detached);
}

void TorLayer::stop_onion_holder() const {
  if (deps_.stop_onion_holder) deps_.stop_onion_holder();
}

void TorLayer::close_relay_sockets() const {
  if (deps_.close_relay_sockets) deps_.close_relay_sockets();
}

asio::awaitable<TorExpected<SharedTorClient>> TorLayer::start_tor_client(TorRuntimePtr runtime) {
  if (runtime->closed()) co_return tor_unavailable();
  if (auto client = runtime->slot()->client()) co_return client;
  auto closed = runtime->closed_watch();
  if (closed.get()) co_return tor_unavailable();
  // The closed branch first: a runtime that closes ends the build at once.
  auto build = build_client(runtime);
  auto pending_outcome = core::race(until_closed(std::move(closed)), std::move(build));
  auto outcome = co_await std::move(pending_outcome);
  if (outcome.index() == 0) co_return tor_unavailable();
  co_return std::get<1>(std::move(outcome));
}

asio::awaitable<TorExpected<SharedTorClient>> TorLayer::build_client(TorRuntimePtr runtime) {
  auto& slot = *runtime->slot();
  auto guard = co_await slot.build_lock().lock();
  if (auto client = slot.client()) co_return client;

  if (!deps_.app_data_dir) co_return tor_unavailable();
  auto data_dir = deps_.app_data_dir();
  if (!data_dir) co_return tor_unavailable();
  auto tor_dir = peerweave_tor_state_dir(*data_dir, "central", runtime->account_id());
  if (!tor_dir) co_return tor_unavailable();
  const auto snowflake = deps_.snowflake_program();

  auto direct = co_await construct(*tor_dir, std::nullopt);
  if (!direct) co_return tor_unavailable();
  SharedTorClient client = std::move(direct).value();

  if (snowflake) {
    auto bootstrap = client->bootstrap();
    auto pending_limited = core::with_timeout(clock(), kDirectBootstrapLimit, std::move(bootstrap));
    auto limited = co_await std::move(pending_limited);
    if (!limited || !limited->has_value()) {
      VORN_INFO(kTorLogTarget, "Peerweave Tor direct bootstrap did not finish; trying Snowflake");
      client.reset();
      auto bridged = co_await construct(*tor_dir, snowflake);
      if (!bridged) co_return tor_unavailable();
      client = std::move(bridged).value();
      auto bootstrapped = co_await client->bootstrap();
      if (!bootstrapped) co_return tor_unavailable();
    }
  } else {
    auto bootstrapped = co_await client->bootstrap();
    if (!bootstrapped) co_return tor_unavailable();
  }
  slot.fill(client);
  co_return client;
}

TorLayer::StreamEnding::StreamEnding(TorLayer& layer) : layer_(layer) {
  std::lock_guard lock(layer_.stream_ends_mutex_);
  layer_.stream_ends_.send(layer_.stream_ends_.get() + 1);
}

TorLayer::StreamEnding::~StreamEnding() {
  std::lock_guard lock(layer_.stream_ends_mutex_);
  layer_.stream_ends_.send(layer_.stream_ends_.get() - 1);
}

asio::awaitable<TorExpected<SharedTorClient>> TorLayer::construct(
    const std::filesystem::path& tor_dir, const std::optional<std::filesystem::path>& snowflake) {
  if (!deps_.make_client) co_return tor_unavailable();
  auto build_guard = co_await client_build_lock_.lock();
  auto ends_done = core::with_timeout(clock(), kStreamEndLimit,
                                      until_watched(stream_ends_.subscribe(), [](std::size_t ends) { return ends == 0; }));
  (void)co_await std::move(ends_done);
  auto pending_made = deps_.make_client(tor_client_options(tor_dir, snowflake));
  auto made = co_await std::move(pending_made);
  if (!made) {
    VORN_WARN(kTorLogTarget, "Peerweave Tor client could not be built", {"reason", made.error().message});
    co_return tor_unavailable();
  }
  co_return SharedTorClient(std::move(made).value());
}

TorLayerResult require_main_central_account(std::string_view window_label, std::string_view account_id) {
  if (window_label != "main") return tor_unavailable();
  if (auto scope = parse_account_scope("central", account_id); !scope) return core::unexpected(scope.error());
  return {};
}

} // namespace vorn::peerweave
