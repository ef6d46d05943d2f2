#pragma once

// The classes that confine a peer connection's ICE: to loopback only, or to
// loopback plus real networks, sockets and name lookups that live only while
// the user's network consent is on.
//
// Thread-safety: everything here lives on the kit's network thread. The
// policy, the listener registry, fenced sockets and resolvers have no locks;
// that confinement is what makes them safe. Other threads reach them only by
// blocking calls onto the network thread.
//
// Kit-facing: include only from sources compiled with the kit's defines.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "api/async_dns_resolver.h"
#include "api/async_resolver_factory.h"
#include "rtc_base/async_resolver_interface.h"
#include "api/packet_socket_factory.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/pending_task_safety_flag.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "rtc_base/async_packet_socket.h"
#include "rtc_base/network.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/socket_factory.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"

namespace vorn::media_bindings {

// Every refusal of the isolation classes: permission denied.
inline constexpr int kIceRefused = EACCES;

// True for a resolved address that is neither unspecified, an any-address
// nor loopback. IPv4-mapped IPv6 addresses are judged as the IPv4 address
// they carry, so ::ffff:127.0.0.1 is loopback, not a real path.
[[nodiscard]] bool IsConcreteIceAddress(const rtc::SocketAddress& address);
// An IP in 127.0.0.0/8 or ::1, or an any-address named "localhost".
[[nodiscard]] bool IsResolvedLoopbackAddress(const rtc::SocketAddress& address);

class FencedIceSocket;
class FencedIceDnsResolver;

// Whether real networking is allowed now, and the registers that let a
// revocation take back everything handed out under the consent that ended.
class ConsentFencedIcePolicy {
 public:
  ConsentFencedIcePolicy() = default;
  ConsentFencedIcePolicy(const ConsentFencedIcePolicy&) = delete;
  ConsentFencedIcePolicy& operator=(const ConsentFencedIcePolicy&) = delete;

  [[nodiscard]] bool consent() const { return consent_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] const std::set<rtc::SocketAddress>& allowed_ice_hosts() const { return allowed_; }

  // A change advances the generation; turning consent off cancels every
  // registered resolver and closes every live fenced socket with 13.
  void SetConsent(bool consent);
  void RevokeIceConsent() { SetConsent(false); }
  // A different set cancels every registered resolver.
  void SetAllowedIceHosts(std::set<rtc::SocketAddress> hosts);

  void AddSocket(FencedIceSocket* socket) { sockets_.insert(socket); }
  void RemoveSocket(FencedIceSocket* socket) { sockets_.erase(socket); }
  void AddResolver(FencedIceDnsResolver* resolver) { resolvers_.insert(resolver); }
  void RemoveResolver(FencedIceDnsResolver* resolver) { resolvers_.erase(resolver); }
  void SetListener(std::function<void(bool)> listener) { listener_ = std::move(listener); }
  void ClearListener() { listener_ = nullptr; }

  [[nodiscard]] std::size_t live_sockets() const { return sockets_.size(); }
  [[nodiscard]] std::size_t registered_resolvers() const { return resolvers_.size(); }
  [[nodiscard]] bool has_listener() const { return static_cast<bool>(listener_); }

 private:
  bool consent_ = false;
  std::uint64_t generation_ = 0;
  std::set<FencedIceSocket*> sockets_;
  std::set<rtc::SocketAddress> allowed_;
  std::set<FencedIceDnsResolver*> resolvers_;
  std::function<void(bool)> listener_;
};

using ConsentFencedIcePolicyPtr = std::shared_ptr<ConsentFencedIcePolicy>;

// A real socket that works only while its consent is current, and only
// towards and from concrete, non-loopback addresses.
class FencedIceSocket : public rtc::Socket, public sigslot::has_slots<> {
 public:
  FencedIceSocket(std::unique_ptr<rtc::Socket> inner, ConsentFencedIcePolicyPtr policy,
                  std::uint64_t generation);
  ~FencedIceSocket() override;

  rtc::SocketAddress GetLocalAddress() const override { return inner_->GetLocalAddress(); }
  rtc::SocketAddress GetRemoteAddress() const override { return inner_->GetRemoteAddress(); }
  int Bind(const rtc::SocketAddress& address) override;
  int Connect(const rtc::SocketAddress& address) override;
  int Send(const void* data, size_t length) override;
  int SendTo(const void* data, size_t length, const rtc::SocketAddress& address) override;
  int Recv(void* buffer, size_t length, int64_t* timestamp) override;
  int RecvFrom(void* buffer, size_t length, rtc::SocketAddress* address, int64_t* timestamp) override;
  int Listen(int backlog) override;
  rtc::Socket* Accept(rtc::SocketAddress* address) override;
  int Close() override { return inner_->Close(); }
  int GetError() const override { return open() ? inner_->GetError() : kIceRefused; }
  void SetError(int error) override { inner_->SetError(error); }
  ConnState GetState() const override { return open() ? inner_->GetState() : CS_CLOSED; }
  int GetOption(Option option, int* value) override { return inner_->GetOption(option, value); }
  int SetOption(Option option, int value) override { return inner_->SetOption(option, value); }

  [[nodiscard]] bool open() const;
  [[nodiscard]] bool revoked() const { return revoked_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  // The policy's revocation: refuse from now on, close the inner socket and
  // report the close with 13, once.
  void Revoke();

 private:
  int refuse();
  void OnRead(rtc::Socket*);
  void OnWrite(rtc::Socket*);
  void OnConnect(rtc::Socket*);
  void OnClose(rtc::Socket*, int error);

  std::unique_ptr<rtc::Socket> inner_;
  ConsentFencedIcePolicyPtr policy_;
  std::uint64_t generation_;
  bool revoked_ = false;
};

// Real sockets, made only while consent is on, each fenced.
class FencedIceSocketFactory : public rtc::SocketFactory {
 public:
  FencedIceSocketFactory(rtc::SocketFactory* inner, ConsentFencedIcePolicyPtr policy)
      : inner_(inner), policy_(std::move(policy)) {}
  rtc::Socket* CreateSocket(int family, int type) override;

 private:
  rtc::SocketFactory* inner_;
  ConsentFencedIcePolicyPtr policy_;
};

// Every lookup fails, asynchronously, with 13.
class LoopbackIceDnsResolver : public webrtc::AsyncDnsResolverInterface,
                               public webrtc::AsyncDnsResolverResult {
 public:
  void Start(const rtc::SocketAddress& address, std::function<void()> callback) override;
  void Start(const rtc::SocketAddress& address, int family, std::function<void()> callback) override;
  const webrtc::AsyncDnsResolverResult& result() const override { return *this; }
  bool GetResolvedAddress(int /*family*/, rtc::SocketAddress* /*address*/) const override { return false; }
  int GetError() const override { return kIceRefused; }

 private:
  webrtc::ScopedTaskSafetyDetached safety_;
};

class LoopbackIceDnsFactory : public webrtc::AsyncDnsResolverFactoryInterface {
 public:
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAndResolve(
      const rtc::SocketAddress& address, std::function<void()> callback) override;
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAndResolve(
      const rtc::SocketAddress& address, int family, std::function<void()> callback) override;
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> Create() override;
};

// Makes the kit lookup behind a fenced resolver; tests hand in their own.
using InnerDnsLookupMaker = std::function<std::unique_ptr<webrtc::AsyncDnsResolverInterface>()>;

// Looks up only the allowed ICE-server hosts, only under a current consent,
// and never reports a loopback or unspecified address.
class FencedIceDnsResolver : public webrtc::AsyncDnsResolverInterface,
                             public webrtc::AsyncDnsResolverResult {
 public:
  FencedIceDnsResolver(ConsentFencedIcePolicyPtr policy, InnerDnsLookupMaker maker = {});
  ~FencedIceDnsResolver() override;

  void Start(const rtc::SocketAddress& address, std::function<void()> callback) override;
  void Start(const rtc::SocketAddress& address, int family, std::function<void()> callback) override;
  const webrtc::AsyncDnsResolverResult& result() const override { return *this; }
  int GetError() const override;
  bool GetResolvedAddress(int family, rtc::SocketAddress* address) const override;

  // Drops a lookup in flight and delivers the pending callback on the next turn.
  void Cancel();

 private:
  [[nodiscard]] bool admitted() const;
  void Completed();

  ConsentFencedIcePolicyPtr policy_;
  InnerDnsLookupMaker maker_;
  std::optional<rtc::SocketAddress> requested_;
  std::uint64_t generation_ = 0;
  std::function<void()> callback_;
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> inner_;
  bool inner_done_ = false;
  webrtc::ScopedTaskSafetyDetached safety_;
};

class FencedIceDnsFactory : public webrtc::AsyncDnsResolverFactoryInterface {
 public:
  explicit FencedIceDnsFactory(ConsentFencedIcePolicyPtr policy, InnerDnsLookupMaker maker = {})
      : policy_(std::move(policy)), maker_(std::move(maker)) {}
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAndResolve(
      const rtc::SocketAddress& address, std::function<void()> callback) override;
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAndResolve(
      const rtc::SocketAddress& address, int family, std::function<void()> callback) override;
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> Create() override;

 private:
  ConsentFencedIcePolicyPtr policy_;
  InnerDnsLookupMaker maker_;
};

// This kit's peer connection takes its resolver factory only in the older
// form; this hands it our resolvers in that form.
class KitDnsResolverFactory : public webrtc::AsyncResolverFactory {
 public:
  explicit KitDnsResolverFactory(std::unique_ptr<webrtc::AsyncDnsResolverFactoryInterface> factory)
      : factory_(std::move(factory)) {}
  rtc::AsyncResolverInterface* Create() override;

 private:
  std::unique_ptr<webrtc::AsyncDnsResolverFactoryInterface> factory_;
};

class OwnedLoopbackIceListener;

// The IPv4 loopback listeners of one factory, by port, for the dial.
struct LoopbackIceListeners {
  std::map<std::uint16_t, OwnedLoopbackIceListener*> ports;
  bool closed = false;
};

using LoopbackIceListenersPtr = std::shared_ptr<LoopbackIceListeners>;

// Wraps a bound IPv4 loopback listening socket and registers it by port.
class OwnedLoopbackIceListener : public rtc::AsyncListenSocket {
 public:
  OwnedLoopbackIceListener(LoopbackIceListenersPtr registry, std::unique_ptr<rtc::AsyncListenSocket> wrapped);
  ~OwnedLoopbackIceListener() override;
  State GetState() const override { return wrapped_->GetState(); }
  rtc::SocketAddress GetLocalAddress() const override { return wrapped_->GetLocalAddress(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void OnNewConnection(rtc::AsyncListenSocket*, rtc::AsyncPacketSocket* socket);

  std::unique_ptr<rtc::AsyncListenSocket> wrapped_;
  LoopbackIceListenersPtr registry_;
  std::uint16_t port_;
};

// The lookup step of the dial, on the network thread: true only for a live,
// bound IPv4 loopback listener on exactly that port in an open registry.
[[nodiscard]] bool LoopbackIceListenerAvailable(const LoopbackIceListeners& registry, std::uint16_t port);

// Exactly two networks: 127.0.0.0/8 and ::1/128.
class LoopbackIceNetworkManager : public rtc::NetworkManagerBase {
 public:
  LoopbackIceNetworkManager() = default;
  ~LoopbackIceNetworkManager() override;
  void StartUpdating() override;
  void StopUpdating() override {}
  std::vector<const rtc::Network*> GetAnyAddressNetworks() override { return {}; }
  webrtc::MdnsResponderInterface* GetMdnsResponder() const override { return nullptr; }

  // Drops notices not yet run; on the thread that posted them.
  void EndSafety();

 private:
  bool started_ = false;
  // The kit destroys network managers on its signaling thread, while their
  // tasks run on the network thread: the flag is ended there.
  rtc::Thread* thread_ = nullptr;
  rtc::scoped_refptr<webrtc::PendingTaskSafetyFlag> safety_ = webrtc::PendingTaskSafetyFlag::CreateDetached();
};

// No UDP; TCP only between loopback addresses; IPv4 listeners registered.
class LoopbackIcePacketSocketFactory : public rtc::BasicPacketSocketFactory {
 public:
  LoopbackIcePacketSocketFactory(rtc::SocketFactory* socket_server, LoopbackIceListenersPtr registry)
      : rtc::BasicPacketSocketFactory(socket_server), registry_(std::move(registry)) {}
  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress&, uint16_t, uint16_t) override {
    return nullptr;
  }
  rtc::AsyncListenSocket* CreateServerTcpSocket(const rtc::SocketAddress& local, uint16_t min_port,
                                                uint16_t max_port, int options) override;
  rtc::AsyncPacketSocket* CreateClientTcpSocket(const rtc::SocketAddress& local,
                                                const rtc::SocketAddress& remote,
                                                const rtc::ProxyInfo& proxy, const std::string& user_agent,
                                                const rtc::PacketSocketTcpOptions& options) override;
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAsyncDnsResolver() override {
    return std::make_unique<LoopbackIceDnsResolver>();
  }

  // A plain, unfenced and unregistered socket of the kit's basic factory.
  rtc::AsyncListenSocket* CreatePlainServerTcpSocket(const rtc::SocketAddress& local, uint16_t min_port,
                                                     uint16_t max_port, int options) {
    return rtc::BasicPacketSocketFactory::CreateServerTcpSocket(local, min_port, max_port, options);
  }
  rtc::AsyncPacketSocket* CreatePlainClientTcpSocket(const rtc::SocketAddress& local,
                                                     const rtc::SocketAddress& remote,
                                                     const rtc::ProxyInfo& proxy, const std::string& user_agent,
                                                     const rtc::PacketSocketTcpOptions& options) {
    return rtc::BasicPacketSocketFactory::CreateClientTcpSocket(local, remote, proxy, user_agent, options);
  }
  // Registers a bound IPv4 loopback listener of port 10 or more; otherwise
  // destroys it and answers none.
  rtc::AsyncListenSocket* RegisterIpv4Listener(rtc::AsyncListenSocket* socket, const rtc::SocketAddress& local);

 private:
  LoopbackIceListenersPtr registry_;
};

// Loopback networks always; the machine's real networks while consent is on.
class HybridIceNetworkManager : public rtc::NetworkManager, public sigslot::has_slots<> {
 public:
  HybridIceNetworkManager(ConsentFencedIcePolicyPtr policy, rtc::SocketFactory* socket_server);
  ~HybridIceNetworkManager() override;
  void StartUpdating() override;
  void StopUpdating() override;
  std::vector<const rtc::Network*> GetNetworks() const override;
  std::vector<const rtc::Network*> GetAnyAddressNetworks() override { return {}; }

  [[nodiscard]] std::int64_t start_count() const { return start_count_; }
  [[nodiscard]] bool real_networks_updating() { return real_.started(); }

 private:
  void OnLoopbackChanged() { SignalNetworksChanged(); }
  void OnRealChanged();

  ConsentFencedIcePolicyPtr policy_;
  FencedIceSocketFactory fenced_;
  rtc::BasicNetworkManager real_;
  LoopbackIceNetworkManager loopback_;
  rtc::Thread* thread_ = nullptr;
  rtc::scoped_refptr<webrtc::PendingTaskSafetyFlag> safety_ = webrtc::PendingTaskSafetyFlag::CreateDetached();
  std::int64_t start_count_ = 0;
  bool loopback_set_up_ = false;
};

// Loopback TCP as the loopback factory gives it, real sockets fenced, and
// fenced name lookups.
class HybridIcePacketSocketFactory : public rtc::PacketSocketFactory {
 public:
  HybridIcePacketSocketFactory(rtc::SocketFactory* socket_server, LoopbackIceListenersPtr registry,
                               ConsentFencedIcePolicyPtr policy);
  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& local, uint16_t min_port,
                                          uint16_t max_port) override;
  rtc::AsyncListenSocket* CreateServerTcpSocket(const rtc::SocketAddress& local, uint16_t min_port,
                                                uint16_t max_port, int options) override;
  rtc::AsyncPacketSocket* CreateClientTcpSocket(const rtc::SocketAddress& local,
                                                const rtc::SocketAddress& remote,
                                                const rtc::ProxyInfo& proxy, const std::string& user_agent,
                                                const rtc::PacketSocketTcpOptions& options) override;
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAsyncDnsResolver() override {
    return dns_.Create();
  }

 private:
  LoopbackIcePacketSocketFactory loopback_;
  FencedIceSocketFactory fenced_;
  rtc::BasicPacketSocketFactory real_;
  FencedIceDnsFactory dns_;
};

// The ICE-server host names a hybrid peer connection may look up, or
// nothing when a server is refused: loopback or any-address literals, names
// without a dot, with other characters than letters, digits, "-" and ".",
// over 253 bytes, and TURN servers that check no certificate.
[[nodiscard]] std::optional<std::set<rtc::SocketAddress>> CollectAllowedIceHosts(
    const std::vector<webrtc::PeerConnectionInterface::IceServer>& servers);

} // namespace vorn::media_bindings
