// The isolation classes of loopback-only and hybrid peer connections.

#include "isolated_ice.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "api/wrapping_async_dns_resolver.h"
#include "pc/ice_server_parsing.h"
#include "rtc_base/async_resolver.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/thread.h"

namespace vorn::media_bindings {

bool IsConcreteIceAddress(const rtc::SocketAddress& address) {
  if (address.IsUnresolvedIP()) {
    return false;
  }
  if (rtc::SocketAddress(address.ipaddr(), address.port()).IsNil()) {
    return false;
  }
  // An IPv4-mapped address reaches the IPv4 address it carries.
  const rtc::IPAddress ip = address.ipaddr().Normalized();
  return !rtc::IPIsAny(ip) && !rtc::IPIsLoopback(ip) && !rtc::IPIsUnspec(ip);
}

bool IsResolvedLoopbackAddress(const rtc::SocketAddress& address) {
  return !address.IsUnresolvedIP() && address.IsLoopbackIP();
}

// ---- ConsentFencedIcePolicy ----

void ConsentFencedIcePolicy::SetConsent(bool consent) {
  if (consent == consent_) {
    return;
  }
  ++generation_;
  consent_ = consent;
  if (!consent) {
    const std::vector<FencedIceDnsResolver*> resolvers(resolvers_.begin(), resolvers_.end());
    for (auto* resolver : resolvers) {
      resolver->Cancel();
    }
    // Close handlers may destroy other sockets of the list: look each up again.
    const std::vector<FencedIceSocket*> sockets(sockets_.begin(), sockets_.end());
    for (auto* socket : sockets) {
      if (sockets_.count(socket) == 0 || socket->revoked()) {
        continue;
      }
      socket->Revoke();
    }
  }
  if (listener_) {
    auto listener = listener_;
    listener(consent);
  }
}

void ConsentFencedIcePolicy::SetAllowedIceHosts(std::set<rtc::SocketAddress> hosts) {
  if (hosts.size() == allowed_.size() && std::equal(hosts.begin(), hosts.end(), allowed_.begin())) {
    return;
  }
  allowed_ = std::move(hosts);
  const std::vector<FencedIceDnsResolver*> resolvers(resolvers_.begin(), resolvers_.end());
  for (auto* resolver : resolvers) {
    resolver->Cancel();
  }
}

// ---- FencedIceSocket ----

FencedIceSocket::FencedIceSocket(std::unique_ptr<rtc::Socket> inner, ConsentFencedIcePolicyPtr policy,
                                 std::uint64_t generation)
    : inner_(std::move(inner)), policy_(std::move(policy)), generation_(generation) {
  policy_->AddSocket(this);
  inner_->SignalReadEvent.connect(this, &FencedIceSocket::OnRead);
  inner_->SignalWriteEvent.connect(this, &FencedIceSocket::OnWrite);
  inner_->SignalConnectEvent.connect(this, &FencedIceSocket::OnConnect);
  inner_->SignalCloseEvent.connect(this, &FencedIceSocket::OnClose);
}

FencedIceSocket::~FencedIceSocket() {
  policy_->RemoveSocket(this);
  inner_->SignalReadEvent.disconnect(this);
  inner_->SignalWriteEvent.disconnect(this);
  inner_->SignalConnectEvent.disconnect(this);
  inner_->SignalCloseEvent.disconnect(this);
  policy_.reset();
  inner_.reset();
}

bool FencedIceSocket::open() const {
  return !revoked_ && policy_->consent() && generation_ == policy_->generation();
}

int FencedIceSocket::refuse() {
  inner_->SetError(kIceRefused);
  return -1;
}

int FencedIceSocket::Bind(const rtc::SocketAddress& address) {
  return open() && IsConcreteIceAddress(address) ? inner_->Bind(address) : refuse();
}

int FencedIceSocket::Connect(const rtc::SocketAddress& address) {
  if (!open() || !IsConcreteIceAddress(address) || !IsConcreteIceAddress(inner_->GetLocalAddress())) {
    return refuse();
  }
  return inner_->Connect(address);
}

int FencedIceSocket::Send(const void* data, size_t length) {
  return open() ? inner_->Send(data, length) : refuse();
}

int FencedIceSocket::SendTo(const void* data, size_t length, const rtc::SocketAddress& address) {
  if (!open() || !IsConcreteIceAddress(address) || !IsConcreteIceAddress(inner_->GetLocalAddress())) {
    return refuse();
  }
  return inner_->SendTo(data, length, address);
}

int FencedIceSocket::Recv(void* buffer, size_t length, int64_t* timestamp) {
  return open() ? inner_->Recv(buffer, length, timestamp) : refuse();
}

int FencedIceSocket::RecvFrom(void* buffer, size_t length, rtc::SocketAddress* address, int64_t* timestamp) {
  return open() ? inner_->RecvFrom(buffer, length, address, timestamp) : refuse();
}

int FencedIceSocket::Listen(int backlog) {
  if (!open() || !IsConcreteIceAddress(inner_->GetLocalAddress())) {
    return refuse();
  }
  return inner_->Listen(backlog);
}

rtc::Socket* FencedIceSocket::Accept(rtc::SocketAddress* address) {
  if (!open()) {
    refuse();
    return nullptr;
  }
  rtc::SocketAddress peer;
  std::unique_ptr<rtc::Socket> accepted(inner_->Accept(&peer));
  if (!accepted) {
    return nullptr;
  }
  if (!IsConcreteIceAddress(peer)) {
    refuse();
    return nullptr;
  }
  if (address != nullptr) {
    *address = peer;
  }
  return new FencedIceSocket(std::move(accepted), policy_, generation_);
}

void FencedIceSocket::Revoke() {
  revoked_ = true;
  inner_->Close();
  SignalCloseEvent(this, kIceRefused);
}

void FencedIceSocket::OnRead(rtc::Socket*) {
  if (open()) SignalReadEvent(this);
}

void FencedIceSocket::OnWrite(rtc::Socket*) {
  if (open()) SignalWriteEvent(this);
}

void FencedIceSocket::OnConnect(rtc::Socket*) {
  if (open()) SignalConnectEvent(this);
}

void FencedIceSocket::OnClose(rtc::Socket*, int error) {
  if (open()) SignalCloseEvent(this, error);
}

rtc::Socket* FencedIceSocketFactory::CreateSocket(int family, int type) {
  if (!policy_->consent()) {
    return nullptr;
  }
  std::unique_ptr<rtc::Socket> inner(inner_->CreateSocket(family, type));
  if (!inner) {
    return nullptr;
  }
  return new FencedIceSocket(std::move(inner), policy_, policy_->generation());
}

// ---- Resolvers ----

void LoopbackIceDnsResolver::Start(const rtc::SocketAddress& /*address*/, std::function<void()> callback) {
  rtc::Thread::Current()->PostTask(webrtc::SafeTask(safety_.flag(), std::move(callback)));
}

void LoopbackIceDnsResolver::Start(const rtc::SocketAddress& address, int /*family*/,
                                   std::function<void()> callback) {
  Start(address, std::move(callback));
}

std::unique_ptr<webrtc::AsyncDnsResolverInterface> LoopbackIceDnsFactory::CreateAndResolve(
    const rtc::SocketAddress& address, std::function<void()> callback) {
  auto resolver = Create();
  resolver->Start(address, std::move(callback));
  return resolver;
}

std::unique_ptr<webrtc::AsyncDnsResolverInterface> LoopbackIceDnsFactory::CreateAndResolve(
    const rtc::SocketAddress& address, int family, std::function<void()> callback) {
  auto resolver = Create();
  resolver->Start(address, family, std::move(callback));
  return resolver;
}

std::unique_ptr<webrtc::AsyncDnsResolverInterface> LoopbackIceDnsFactory::Create() {
  return std::make_unique<LoopbackIceDnsResolver>();
}

FencedIceDnsResolver::FencedIceDnsResolver(ConsentFencedIcePolicyPtr policy, InnerDnsLookupMaker maker)
    : policy_(std::move(policy)), maker_(std::move(maker)) {}

FencedIceDnsResolver::~FencedIceDnsResolver() {
  policy_->RemoveResolver(this);
  safety_.flag()->SetNotAlive();
  inner_.reset();
  callback_ = nullptr;
}

bool FencedIceDnsResolver::admitted() const {
  return requested_ && policy_->consent() && generation_ == policy_->generation() &&
         requested_->IsUnresolvedIP() && policy_->allowed_ice_hosts().count(*requested_) != 0;
}

void FencedIceDnsResolver::Start(const rtc::SocketAddress& address, std::function<void()> callback) {
  Start(address, AF_UNSPEC, std::move(callback));
}

void FencedIceDnsResolver::Start(const rtc::SocketAddress& address, int family,
                                 std::function<void()> callback) {
  requested_ = address;
  generation_ = policy_->generation();
  callback_ = std::move(callback);
  if (!admitted()) {
    Cancel();
    return;
  }
  std::string name = address.hostname();
  if (name.back() != '.') {
    name.push_back('.');
  }
  inner_.reset();
  inner_done_ = false;
  inner_ = maker_ ? maker_() : std::make_unique<webrtc::WrappingAsyncDnsResolver>(new rtc::AsyncResolver());
  inner_->Start(rtc::SocketAddress(name, address.port()), family, [this] { Completed(); });
}

void FencedIceDnsResolver::Completed() {
  inner_done_ = true;
  auto callback = std::move(callback_);
  callback_ = nullptr;
  if (callback) {
    callback();
  }
}

void FencedIceDnsResolver::Cancel() {
  inner_.reset();
  if (callback_) {
    auto callback = std::move(callback_);
    callback_ = nullptr;
    rtc::Thread::Current()->PostTask(webrtc::SafeTask(safety_.flag(), std::move(callback)));
  }
}

int FencedIceDnsResolver::GetError() const {
  // The kit's lookup has no result to read before it completes.
  if (!admitted() || !inner_ || !inner_done_) {
    return kIceRefused;
  }
  return inner_->result().GetError();
}

bool FencedIceDnsResolver::GetResolvedAddress(int family, rtc::SocketAddress* address) const {
  if (!admitted() || !inner_ || !inner_done_) {
    return false;
  }
  rtc::SocketAddress found;
  if (!inner_->result().GetResolvedAddress(family, &found)) {
    return false;
  }
  if (found.port() != requested_->port() || found.IsUnresolvedIP()) {
    return false;
  }
  const rtc::SocketAddress candidate(found.ipaddr().Normalized(), found.port());
  if (candidate.IsNil() || rtc::IPIsAny(candidate.ipaddr()) || rtc::IPIsUnspec(candidate.ipaddr()) ||
      rtc::IPIsLoopback(candidate.ipaddr())) {
    return false;
  }
  *address = *requested_;
  address->SetResolvedIP(found.ipaddr());
  return true;
}

std::unique_ptr<webrtc::AsyncDnsResolverInterface> FencedIceDnsFactory::Create() {
  auto resolver = std::make_unique<FencedIceDnsResolver>(policy_, maker_);
  policy_->AddResolver(resolver.get());
  return resolver;
}

std::unique_ptr<webrtc::AsyncDnsResolverInterface> FencedIceDnsFactory::CreateAndResolve(
    const rtc::SocketAddress& address, std::function<void()> callback) {
  auto resolver = Create();
  resolver->Start(address, std::move(callback));
  return resolver;
}

std::unique_ptr<webrtc::AsyncDnsResolverInterface> FencedIceDnsFactory::CreateAndResolve(
    const rtc::SocketAddress& address, int family, std::function<void()> callback) {
  auto resolver = Create();
  resolver->Start(address, family, std::move(callback));
  return resolver;
}

namespace {

class DnsResolverAdapter : public rtc::AsyncResolverInterface {
 public:
  explicit DnsResolverAdapter(std::unique_ptr<webrtc::AsyncDnsResolverInterface> inner) : inner_(std::move(inner)) {}
  void Start(const rtc::SocketAddress& address) override {
    inner_->Start(address, [this] { SignalDone(this); });
  }
  void Start(const rtc::SocketAddress& address, int family) override {
    inner_->Start(address, family, [this] { SignalDone(this); });
  }
  bool GetResolvedAddress(int family, rtc::SocketAddress* address) const override {
    return inner_->result().GetResolvedAddress(family, address);
  }
  int GetError() const override { return inner_->result().GetError(); }
  void Destroy(bool /*wait*/) override { delete this; }

 private:
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> inner_;
};

} // namespace

rtc::AsyncResolverInterface* KitDnsResolverFactory::Create() { return new DnsResolverAdapter(factory_->Create()); }

// ---- Listeners ----

OwnedLoopbackIceListener::OwnedLoopbackIceListener(LoopbackIceListenersPtr registry,
                                                   std::unique_ptr<rtc::AsyncListenSocket> wrapped)
    : wrapped_(std::move(wrapped)), registry_(std::move(registry)), port_(wrapped_->GetLocalAddress().port()) {
  registry_->ports.emplace(port_, this);
  wrapped_->SignalNewConnection.connect(this, &OwnedLoopbackIceListener::OnNewConnection);
}

OwnedLoopbackIceListener::~OwnedLoopbackIceListener() {
  if (auto it = registry_->ports.find(port_); it != registry_->ports.end() && it->second == this) {
    registry_->ports.erase(it);
  }
  wrapped_->SignalNewConnection.disconnect(this);
  registry_.reset();
  wrapped_.reset();
}

void OwnedLoopbackIceListener::OnNewConnection(rtc::AsyncListenSocket*, rtc::AsyncPacketSocket* socket) {
  SignalNewConnection(this, socket);
}

bool LoopbackIceListenerAvailable(const LoopbackIceListeners& registry, std::uint16_t port) {
  if (registry.closed) {
    return false;
  }
  const auto it = registry.ports.find(port);
  if (it == registry.ports.end()) {
    return false;
  }
  const rtc::SocketAddress local = it->second->GetLocalAddress();
  return it->second->GetState() == rtc::AsyncListenSocket::State::kBound && local.family() == AF_INET &&
         rtc::IPIsLoopback(local.ipaddr()) && local.port() == port;
}

// ---- Loopback network and sockets ----

namespace {

void end_safety(rtc::Thread* thread, const rtc::scoped_refptr<webrtc::PendingTaskSafetyFlag>& flag) {
  if (thread != nullptr && !thread->IsCurrent()) {
    thread->BlockingCall([&] { flag->SetNotAlive(); });
  } else {
    flag->SetNotAlive();
  }
}

} // namespace

LoopbackIceNetworkManager::~LoopbackIceNetworkManager() { EndSafety(); }

void LoopbackIceNetworkManager::EndSafety() { end_safety(thread_, safety_); }

void LoopbackIceNetworkManager::StartUpdating() {
  if (!started_) {
    struct Row {
      const char* address;
      int prefix_length;
    };
    std::vector<std::unique_ptr<rtc::Network>> list;
    for (const Row& row : {Row{"127.0.0.1", 8}, Row{"::1", 128}}) {
      rtc::IPAddress ip;
      rtc::IPFromString(row.address, &ip);
      auto network = std::make_unique<rtc::Network>("loopback", "ICE loopback",
                                                    rtc::TruncateIP(ip, row.prefix_length), row.prefix_length,
                                                    rtc::ADAPTER_TYPE_LOOPBACK);
      network->AddIP(rtc::InterfaceAddress(ip));
      list.push_back(std::move(network));
    }
    bool changed = false;
    MergeNetworkList(std::move(list), &changed);
    started_ = true;
  }
  thread_ = rtc::Thread::Current();
  thread_->PostTask(webrtc::SafeTask(safety_, [this] { SignalNetworksChanged(); }));
}

rtc::AsyncListenSocket* LoopbackIcePacketSocketFactory::CreateServerTcpSocket(const rtc::SocketAddress& local,
                                                                              uint16_t min_port, uint16_t max_port,
                                                                              int options) {
  if (!IsResolvedLoopbackAddress(local)) {
    return nullptr;
  }
  rtc::AsyncListenSocket* socket = CreatePlainServerTcpSocket(local, min_port, max_port, options);
  if (socket == nullptr || local.family() != AF_INET) {
    return socket;
  }
  return RegisterIpv4Listener(socket, local);
}

rtc::AsyncListenSocket* LoopbackIcePacketSocketFactory::RegisterIpv4Listener(rtc::AsyncListenSocket* socket,
                                                                             const rtc::SocketAddress& local) {
  std::unique_ptr<rtc::AsyncListenSocket> owned(socket);
  const rtc::SocketAddress bound = owned->GetLocalAddress();
  if (!IsResolvedLoopbackAddress(bound) || bound.ipaddr() != local.ipaddr() || bound.port() < 10) {
    return nullptr;
  }
  return new OwnedLoopbackIceListener(registry_, std::move(owned));
}

rtc::AsyncPacketSocket* LoopbackIcePacketSocketFactory::CreateClientTcpSocket(
    const rtc::SocketAddress& local, const rtc::SocketAddress& remote, const rtc::ProxyInfo& proxy,
    const std::string& user_agent, const rtc::PacketSocketTcpOptions& options) {
  if (!IsResolvedLoopbackAddress(local) || !IsResolvedLoopbackAddress(remote)) {
    return nullptr;
  }
  return CreatePlainClientTcpSocket(local, remote, proxy, user_agent, options);
}

// ---- Hybrid network and sockets ----

HybridIceNetworkManager::HybridIceNetworkManager(ConsentFencedIcePolicyPtr policy, rtc::SocketFactory* socket_server)
    : policy_(std::move(policy)), fenced_(socket_server, policy_), real_(nullptr, &fenced_) {}

HybridIceNetworkManager::~HybridIceNetworkManager() {
  // The policy and the flag belong to the network thread; the kit destroys
  // this manager on its signaling thread.
  auto finish = [this] {
    if (start_count_ > 0) {
      policy_->ClearListener();
    }
    safety_->SetNotAlive();
  };
  if (thread_ != nullptr && !thread_->IsCurrent()) {
    thread_->BlockingCall(finish);
  } else {
    finish();
  }
  loopback_.EndSafety();
}

void HybridIceNetworkManager::OnRealChanged() {
  if (policy_->consent()) SignalNetworksChanged();
}

void HybridIceNetworkManager::StartUpdating() {
  thread_ = rtc::Thread::Current();
  if (start_count_++ > 0) {
    thread_->PostTask(webrtc::SafeTask(safety_, [this] { SignalNetworksChanged(); }));
    return;
  }
  loopback_.SignalNetworksChanged.connect(this, &HybridIceNetworkManager::OnLoopbackChanged);
  real_.SignalNetworksChanged.connect(this, &HybridIceNetworkManager::OnRealChanged);
  policy_->SetListener([this](bool consent) {
    if (consent) {
      real_.StartUpdating();
    } else {
      real_.StopUpdating();
    }
    SignalNetworksChanged();
  });
  // Builds the loopback networks once and posts their change notice.
  loopback_.StartUpdating();
  if (policy_->consent()) {
    real_.StartUpdating();
  }
}

void HybridIceNetworkManager::StopUpdating() {
  if (start_count_ == 0 || --start_count_ > 0) {
    return;
  }
  policy_->ClearListener();
  if (policy_->consent()) {
    real_.StopUpdating();
  }
  real_.SignalNetworksChanged.disconnect(this);
  loopback_.SignalNetworksChanged.disconnect(this);
}

std::vector<const rtc::Network*> HybridIceNetworkManager::GetNetworks() const {
  std::vector<const rtc::Network*> networks = loopback_.GetNetworks();
  if (policy_->consent()) {
    for (const rtc::Network* network : real_.GetNetworks()) {
      if (network->type() != rtc::ADAPTER_TYPE_LOOPBACK) {
        networks.push_back(network);
      }
    }
  }
  return networks;
}

HybridIcePacketSocketFactory::HybridIcePacketSocketFactory(rtc::SocketFactory* socket_server,
                                                           LoopbackIceListenersPtr registry,
                                                           ConsentFencedIcePolicyPtr policy)
    : loopback_(socket_server, std::move(registry)),
      fenced_(socket_server, policy),
      real_(&fenced_),
      dns_(std::move(policy)) {}

rtc::AsyncPacketSocket* HybridIcePacketSocketFactory::CreateUdpSocket(const rtc::SocketAddress& local,
                                                                      uint16_t min_port, uint16_t max_port) {
  return IsConcreteIceAddress(local) ? real_.CreateUdpSocket(local, min_port, max_port) : nullptr;
}

rtc::AsyncListenSocket* HybridIcePacketSocketFactory::CreateServerTcpSocket(const rtc::SocketAddress& local,
                                                                            uint16_t min_port, uint16_t max_port,
                                                                            int options) {
  if (IsConcreteIceAddress(local)) {
    return real_.CreateServerTcpSocket(local, min_port, max_port, options);
  }
  if (!IsResolvedLoopbackAddress(local)) {
    return nullptr;
  }
  rtc::AsyncListenSocket* socket = loopback_.CreatePlainServerTcpSocket(local, min_port, max_port, options);
  if (socket == nullptr || local.family() != AF_INET) {
    return socket;
  }
  return loopback_.RegisterIpv4Listener(socket, local);
}

rtc::AsyncPacketSocket* HybridIcePacketSocketFactory::CreateClientTcpSocket(
    const rtc::SocketAddress& local, const rtc::SocketAddress& remote, const rtc::ProxyInfo& proxy,
    const std::string& user_agent, const rtc::PacketSocketTcpOptions& options) {
  if (IsConcreteIceAddress(local) && IsConcreteIceAddress(remote)) {
    return real_.CreateClientTcpSocket(local, remote, proxy, user_agent, options);
  }
  if (IsResolvedLoopbackAddress(local) && IsResolvedLoopbackAddress(remote)) {
    return loopback_.CreatePlainClientTcpSocket(local, remote, proxy, user_agent, options);
  }
  return nullptr;
}

// ---- Allowed ICE hosts ----

namespace {

[[nodiscard]] bool plain_host_name(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.find('.') == std::string::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

} // namespace

std::optional<std::set<rtc::SocketAddress>> CollectAllowedIceHosts(
    const std::vector<webrtc::PeerConnectionInterface::IceServer>& servers) {
  std::set<rtc::SocketAddress> hosts;
  if (servers.empty()) {
    return hosts;
  }
  cricket::ServerAddresses stun;
  std::vector<cricket::RelayServerConfig> turn;
  if (!webrtc::ParseIceServersOrError(servers, &stun, &turn).ok()) {
    return std::nullopt;
  }
  const auto check = [&hosts](const rtc::SocketAddress& address) {
    if (IsConcreteIceAddress(address)) {
      return true;
    }
    if (!address.IsUnresolvedIP() || !plain_host_name(address.hostname())) {
      return false;
    }
    hosts.insert(rtc::SocketAddress(address.hostname(), address.port()));
    return true;
  };
  for (const auto& address : stun) {
    if (!check(address)) return std::nullopt;
  }
  for (const auto& config : turn) {
    if (config.tls_cert_policy != cricket::TlsCertPolicy::TLS_CERT_POLICY_SECURE) {
      return std::nullopt;
    }
    for (const auto& port : config.ports) {
      if (!check(port.address)) return std::nullopt;
    }
  }
  if (stun.empty() && turn.empty()) {
    return std::nullopt;
  }
  return hosts;
}

} // namespace vorn::media_bindings
