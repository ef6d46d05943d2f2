#include "vorn/tor_client/fake_tor_client.h"

#include <sys/socket.h>

#include <algorithm>

namespace vorn::tor_client {

namespace {

namespace asio = boost::asio;
constexpr std::size_t kFakeBacklog = 16;
constexpr auto kForever = std::chrono::hours(24 * 365);

TorError error_of(TorErrorKind kind, std::string message) { return TorError{kind, std::move(message)}; }
TorError gone() { return error_of(TorErrorKind::process, "the fake tor has ended"); }

class FakeService final : public OnionService {
 public:
  FakeService(FakeTorNetwork& network, OnionIdentity identity, core::QueueReceiver<IncomingStream> receiver)
      : network_(network), identity_(identity), receiver_(std::move(receiver)) {}
  ~FakeService() override { network_.remove(identity_); }

  [[nodiscard]] const OnionIdentity& identity() const override { return identity_; }

  [[nodiscard]] asio::awaitable<TorResult<IncomingStream>> accept() override {
    auto next = co_await receiver_.receive();
    if (!next) co_return core::unexpected(error_of(TorErrorKind::service_ended, "the onion service has ended"));
    co_return std::move(*next);
  }

 private:
  FakeTorNetwork& network_;
  OnionIdentity identity_;
  core::QueueReceiver<IncomingStream> receiver_;
};

} // namespace

bool FakeTorNetwork::add(const OnionIdentity& identity, std::shared_ptr<Service> service) {
  std::lock_guard lock(mutex_);
  return services_.emplace(identity, std::move(service)).second;
}

void FakeTorNetwork::remove(const OnionIdentity& identity) {
  std::shared_ptr<Service> gone;
  std::lock_guard lock(mutex_);
  auto it = services_.find(identity);
  if (it == services_.end()) return;
  gone = std::move(it->second);
  services_.erase(it);
}

std::shared_ptr<FakeTorNetwork::Service> FakeTorNetwork::find(const OnionIdentity& identity) const {
  std::lock_guard lock(mutex_);
  auto it = services_.find(identity);
  return it == services_.end() ? nullptr : it->second;
}

std::size_t FakeTorNetwork::service_count() const {
  std::lock_guard lock(mutex_);
  return services_.size();
}

FakeTorClient::FakeTorClient(FakeTorNetwork& network, asio::any_io_executor executor, core::Clock& clock,
                             FakeTorBehaviour behaviour)
    : network_(network), executor_(std::move(executor)), clock_(clock), behaviour_(behaviour) {}

bool FakeTorClient::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void FakeTorClient::end() {
  std::vector<OnionIdentity> launched;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    launched.swap(launched_);
  }
  for (const auto& identity : launched) network_.remove(identity);
}

void FakeTorClient::set_behaviour(FakeTorBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

std::size_t FakeTorClient::bootstraps_started() const {
  std::lock_guard lock(mutex_);
  return bootstraps_started_;
}

std::size_t FakeTorClient::client_auth_adds() const {
  std::lock_guard lock(mutex_);
  return client_auth_adds_;
}

std::size_t FakeTorClient::services_launched() const {
  std::lock_guard lock(mutex_);
  return services_launched_;
}

asio::awaitable<TorResult<void>> FakeTorClient::bootstrap() {
  FakeTorBehaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    if (ended_) co_return core::unexpected(gone());
    if (bootstrapped_) co_return TorResult<void>{};
    ++bootstraps_started_;
    behaviour = behaviour_;
  }
  if (behaviour.bootstrap == FakeBootstrap::stalls) {
    co_await clock_.sleep_for(kForever);
    co_return core::unexpected(error_of(TorErrorKind::process, "the fake bootstrap stalled"));
  }
  co_await clock_.sleep_for(behaviour.bootstrap_time);
  if (behaviour.bootstrap == FakeBootstrap::fails) {
    co_return core::unexpected(error_of(TorErrorKind::process, "the fake bootstrap failed"));
  }
  std::lock_guard lock(mutex_);
  if (ended_) co_return core::unexpected(gone());
  bootstrapped_ = true;
  co_return TorResult<void>{};
}

asio::awaitable<TorResult<BootstrapStatus>> FakeTorClient::bootstrap_status() {
  std::lock_guard lock(mutex_);
  if (ended_) co_return core::unexpected(gone());
  if (bootstrapped_) co_return BootstrapStatus{100, "done", "Done"};
  co_return BootstrapStatus{0, "starting", "Starting"};
}

asio::awaitable<TorResult<DataStream>> FakeTorClient::connect(std::string host, std::uint16_t port) {
  std::optional<SecretKey32> auth;
  {
    std::lock_guard lock(mutex_);
    if (ended_) co_return core::unexpected(gone());
    if (!bootstrapped_) co_return core::unexpected(error_of(TorErrorKind::not_bootstrapped, "tor is not bootstrapped"));
  }
  const auto identity = parse_onion_address(host);
  if (!identity) co_return core::unexpected(error_of(TorErrorKind::stream, "the fake network has no exits"));
  {
    std::lock_guard lock(mutex_);
    if (auto it = client_auth_.find(*identity); it != client_auth_.end()) auth = it->second;
  }
  auto service = network_.find(*identity);
  if (!service) co_return core::unexpected(error_of(TorErrorKind::stream, "onion service not found"));
  if (service->client_keys) {
    const bool admitted = auth && std::find(service->client_keys->begin(), service->client_keys->end(),
                                            x25519_public_key(*auth)) != service->client_keys->end();
    if (!admitted) co_return core::unexpected(error_of(TorErrorKind::stream, "onion service not found"));
  }
  if (std::find(service->ports.begin(), service->ports.end(), port) == service->ports.end()) {
    co_return core::unexpected(error_of(TorErrorKind::stream, "onion service refused the port"));
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    co_return core::unexpected(error_of(TorErrorKind::stream, "no socket pair"));
  }
  const asio::generic::stream_protocol protocol(AF_UNIX, 0);
  DataStream ours(executor_, protocol, fds[0]);
  DataStream theirs(executor_, protocol, fds[1]);
  if (!service->streams.try_send(IncomingStream{port, std::move(theirs)})) {
    co_return core::unexpected(error_of(TorErrorKind::stream, "onion service is busy"));
  }
  co_return std::move(ours);
}

asio::awaitable<TorResult<std::optional<SecretKey32>>> FakeTorClient::client_auth_view(const OnionIdentity& service) {
  std::lock_guard lock(mutex_);
  if (ended_) co_return core::unexpected(gone());
  auto it = client_auth_.find(service);
  if (it == client_auth_.end()) co_return std::optional<SecretKey32>{};
  co_return std::optional<SecretKey32>(it->second);
}

asio::awaitable<TorResult<void>> FakeTorClient::client_auth_add(const OnionIdentity& service,
                                                               const SecretKey32& secret) {
  std::lock_guard lock(mutex_);
  if (ended_) co_return core::unexpected(gone());
  ++client_auth_adds_;
  client_auth_.insert_or_assign(service, secret);
  co_return TorResult<void>{};
}

asio::awaitable<TorResult<OnionServicePtr>> FakeTorClient::launch_onion_service(OnionServiceConfig config,
                                                                                const OnionKeyPair& keys) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) co_return core::unexpected(gone());
    if (behaviour_.launch_fails) co_return core::unexpected(error_of(TorErrorKind::refused, "the fake launch failed"));
  }
  if (config.ports.empty() || (config.client_keys && config.client_keys->empty())) {
    co_return core::unexpected(error_of(TorErrorKind::invalid_argument, "unusable service configuration"));
  }
  auto [sender, receiver] = core::make_bounded_queue<IncomingStream>(kFakeBacklog);
  auto service = std::make_shared<FakeTorNetwork::Service>(
      FakeTorNetwork::Service{std::move(config.client_keys), {}, std::move(sender)});
  for (const auto& mapping : config.ports) service->ports.push_back(mapping.virtual_port);
  if (!network_.add(keys.public_key, std::move(service))) {
    co_return core::unexpected(error_of(TorErrorKind::refused, "an onion service with that identity runs already"));
  }
  {
    std::lock_guard lock(mutex_);
    ++services_launched_;
    launched_.push_back(keys.public_key);
  }
  co_return std::make_unique<FakeService>(network_, keys.public_key, std::move(receiver));
}

} // namespace vorn::tor_client
