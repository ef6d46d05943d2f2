// The isolation classes on a kit network thread of their own: the consent
// policy, the resolvers, the loopback world, fenced sockets and the hybrid
// network manager; and the lean UDP sockets of the standard factories.

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isolated_ice.h"
#include "lean_udp_socket.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/thread.h"

namespace vorn::media_bindings {
namespace {

// A kit network thread; every step of a test runs on it.
class NetworkThread : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = rtc::Thread::CreateWithSocketServer();
    thread_->Start();
  }
  void TearDown() override { thread_->Stop(); }

  template <typename F>
  auto run(F&& step) {
    return thread_->BlockingCall(std::forward<F>(step));
  }
  // Lets every task posted so far run.
  void next_turn() {
    run([] {});
  }
  rtc::SocketServer* socket_server() { return thread_->socketserver(); }

  std::unique_ptr<rtc::Thread> thread_;
};

rtc::SocketAddress ip(const char* text, int port = 0) {
  rtc::IPAddress address;
  EXPECT_TRUE(rtc::IPFromString(text, &address)) << text;
  return rtc::SocketAddress(address, port);
}

// A kit socket that records what reaches it.
class FakeSocket : public rtc::Socket {
 public:
  explicit FakeSocket(rtc::SocketAddress local = ip("192.0.2.10", 5000)) : local_(local) {}
  rtc::SocketAddress GetLocalAddress() const override { return local_; }
  rtc::SocketAddress GetRemoteAddress() const override { return {}; }
  int Bind(const rtc::SocketAddress& address) override {
    ++binds;
    local_ = address;
    return 0;
  }
  int Connect(const rtc::SocketAddress&) override { return ++connects, 0; }
  int Send(const void*, size_t length) override { return ++sends, static_cast<int>(length); }
  int SendTo(const void*, size_t length, const rtc::SocketAddress&) override {
    return ++sends, static_cast<int>(length);
  }
  int Recv(void*, size_t, int64_t*) override { return 0; }
  int RecvFrom(void*, size_t, rtc::SocketAddress*, int64_t*) override { return 0; }
  int Listen(int) override { return 0; }
  rtc::Socket* Accept(rtc::SocketAddress* address) override {
    if (address != nullptr) *address = accept_from;
    return new FakeSocket();
  }
  int Close() override { return ++closes, 0; }
  int GetError() const override { return error; }
  void SetError(int e) override { error = e; }
  ConnState GetState() const override { return CS_CONNECTED; }
  int GetOption(Option, int*) override { return 0; }
  int SetOption(Option, int) override { return 0; }

  int binds = 0, connects = 0, sends = 0, closes = 0, error = 0;
  rtc::SocketAddress accept_from = ip("198.51.100.7", 4000);

 private:
  rtc::SocketAddress local_;
};

// Records a fenced socket's re-emitted events.
struct EventLog : public sigslot::has_slots<> {
  void watch(rtc::Socket& socket) {
    socket.SignalReadEvent.connect(this, &EventLog::on_read);
    socket.SignalCloseEvent.connect(this, &EventLog::on_close);
  }
  void on_read(rtc::Socket*) { ++reads; }
  void on_close(rtc::Socket*, int error) { close_errors.push_back(error); }
  int reads = 0;
  std::vector<int> close_errors;
};

// A kit lookup that answers with a chosen address when completed by hand.
struct FakeLookup : public webrtc::AsyncDnsResolverInterface, public webrtc::AsyncDnsResolverResult {
  struct Script {
    std::vector<std::string> queries;
    std::optional<rtc::IPAddress> answer;  // when set, completes on the next turn
  };
  explicit FakeLookup(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void Start(const rtc::SocketAddress& address, std::function<void()> callback) override {
    Start(address, AF_UNSPEC, std::move(callback));
  }
  void Start(const rtc::SocketAddress& address, int, std::function<void()> callback) override {
    script_->queries.push_back(address.hostname());
    requested_ = address;
    if (script_->answer) {
      rtc::Thread::Current()->PostTask(webrtc::SafeTask(safety_.flag(), std::move(callback)));
    }
  }
  const webrtc::AsyncDnsResolverResult& result() const override { return *this; }
  bool GetResolvedAddress(int, rtc::SocketAddress* address) const override {
    *address = requested_;
    address->SetResolvedIP(*script_->answer);
    return true;
  }
  int GetError() const override { return 0; }

  std::shared_ptr<Script> script_;
  rtc::SocketAddress requested_;
  webrtc::ScopedTaskSafety safety_;
};

InnerDnsLookupMaker fake_lookups(const std::shared_ptr<FakeLookup::Script>& script) {
  return [script] { return std::make_unique<FakeLookup>(script); };
}

const rtc::SocketAddress kStunHost("stun.example.org", 3478);

// ---- The consent policy ----

using ConsentPolicy = NetworkThread;

TEST_F(ConsentPolicy, GenerationAdvancesOnlyOnChange) {
  run([] {
    ConsentFencedIcePolicy policy;
    std::vector<bool> heard;
    policy.SetListener([&](bool consent) { heard.push_back(consent); });
    EXPECT_FALSE(policy.consent());
    EXPECT_EQ(policy.generation(), 0u);
    policy.RevokeIceConsent();
    EXPECT_EQ(policy.generation(), 0u);
    policy.SetConsent(true);
    EXPECT_EQ(policy.generation(), 1u);
    policy.SetConsent(true);
    EXPECT_EQ(policy.generation(), 1u);
    EXPECT_EQ(heard, std::vector<bool>{true});
  });
}

TEST_F(ConsentPolicy, RevocationCancelsResolversAndClosesSocketsOnce) {
  auto script = std::make_shared<FakeLookup::Script>();
  auto policy = std::make_shared<ConsentFencedIcePolicy>();
  std::vector<int> callbacks(2, 0);
  std::vector<std::unique_ptr<webrtc::AsyncDnsResolverInterface>> resolvers;
  std::vector<FakeSocket*> inners;
  std::vector<std::unique_ptr<FencedIceSocket>> sockets;
  EventLog log;
  std::vector<bool> heard;
  run([&] {
    policy->SetConsent(true);
    policy->SetAllowedIceHosts({kStunHost});
    policy->SetListener([&](bool consent) { heard.push_back(consent); });
    FencedIceDnsFactory dns(policy, fake_lookups(script));
    for (int i = 0; i < 2; ++i) {
      resolvers.push_back(dns.CreateAndResolve(kStunHost, [&callbacks, i] { ++callbacks[i]; }));
    }
    for (int i = 0; i < 3; ++i) {
      auto inner = std::make_unique<FakeSocket>();
      inners.push_back(inner.get());
      sockets.push_back(std::make_unique<FencedIceSocket>(std::move(inner), policy, policy->generation()));
      log.watch(*sockets.back());
    }
    // A close handler that destroys the next socket of the list.
    sockets[0]->SignalCloseEvent.connect(&log, &EventLog::on_close);
  });
  EXPECT_EQ(script->queries.size(), 2u);
  run([&] {
    policy->SetConsent(false);
    EXPECT_EQ(policy->generation(), 2u);
    EXPECT_EQ(callbacks, (std::vector<int>{0, 0})) << "never from inside the revocation";
  });
  next_turn();
  run([&] {
    EXPECT_EQ(callbacks, (std::vector<int>{1, 1}));
    for (auto& resolver : resolvers) EXPECT_EQ(resolver->result().GetError(), kIceRefused);
    for (auto* inner : inners) EXPECT_EQ(inner->closes, 1);
    EXPECT_EQ(heard, std::vector<bool>{false});
    EXPECT_EQ(policy->live_sockets(), 3u);
    EXPECT_EQ(policy->registered_resolvers(), 2u);
    policy->SetConsent(true);
    EXPECT_FALSE(sockets[0]->open()) << "generation 1 stays refused at 3";
    EXPECT_EQ(sockets[0]->Send("x", 1), -1);
    sockets.clear();
    resolvers.clear();
    EXPECT_EQ(policy->live_sockets(), 0u);
    EXPECT_EQ(policy->registered_resolvers(), 0u);
  });
  // Each socket's close reached its watchers with 13; socket 0 has two watchers.
  EXPECT_EQ(log.close_errors, (std::vector<int>{13, 13, 13, 13}));
}

struct Destroyer : public sigslot::has_slots<> {
  std::unique_ptr<FencedIceSocket>* victim = nullptr;
  int closes = 0;
  void on_close(rtc::Socket*, int) {
    ++closes;
    victim->reset();
  }
};

TEST_F(ConsentPolicy, CloseHandlerDestroyingAnotherSocketIsSafe) {
  run([&] {
    auto policy = std::make_shared<ConsentFencedIcePolicy>();
    policy->SetConsent(true);
    auto a = std::make_unique<FencedIceSocket>(std::make_unique<FakeSocket>(), policy, 1);
    auto b = std::make_unique<FencedIceSocket>(std::make_unique<FakeSocket>(), policy, 1);
    // Whichever comes first in the policy's order destroys the other.
    auto& first = std::less<FencedIceSocket*>()(a.get(), b.get()) ? a : b;
    auto& second = &first == &a ? b : a;
    Destroyer destroyer;
    destroyer.victim = &second;
    first->SignalCloseEvent.connect(&destroyer, &Destroyer::on_close);
    second->SignalCloseEvent.connect(&destroyer, &Destroyer::on_close);
    policy->SetConsent(false);
    EXPECT_EQ(destroyer.closes, 1);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(policy->live_sockets(), 1u);
  });
}

TEST_F(ConsentPolicy, SameAllowedHostsCancelNothing) {
  auto script = std::make_shared<FakeLookup::Script>();
  int called = 0;
  run([&] {
    auto policy = std::make_shared<ConsentFencedIcePolicy>();
    policy->SetConsent(true);
    policy->SetAllowedIceHosts({kStunHost});
    FencedIceDnsFactory dns(policy, fake_lookups(script));
    auto resolver = dns.CreateAndResolve(kStunHost, [&] { ++called; });
    policy->SetAllowedIceHosts({kStunHost});
    rtc::Thread::Current()->ProcessMessages(0);
    EXPECT_EQ(called, 0);
    policy->SetAllowedIceHosts({kStunHost, rtc::SocketAddress("turn.example.org", 3478)});
    rtc::Thread::Current()->ProcessMessages(0);
    EXPECT_EQ(called, 1);
  });
}

// ---- Resolvers ----

using Resolvers = NetworkThread;

TEST_F(Resolvers, LoopbackResolverFailsEveryLookupAsynchronously) {
  int called = 0;
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> kept;
  run([&] {
    LoopbackIceDnsFactory factory;
    kept = factory.Create();
    kept->Start(kStunHost, [&] { ++called; });
    kept->Start(kStunHost, AF_INET, [&] { ++called; });
    auto dropped = factory.CreateAndResolve(kStunHost, [&] { called += 100; });
    EXPECT_EQ(called, 0);
  });
  next_turn();
  run([&] {
    EXPECT_EQ(called, 2);
    rtc::SocketAddress out = ip("192.0.2.1", 1);
    EXPECT_FALSE(kept->result().GetResolvedAddress(AF_INET, &out));
    EXPECT_EQ(out, ip("192.0.2.1", 1));
    EXPECT_EQ(kept->result().GetError(), kIceRefused);
    kept.reset();
  });
}

struct RefusedLookup {
  const char* name;
  rtc::SocketAddress address;
  bool consent;
};

TEST_F(Resolvers, FencedLookupsOutsideTheFenceAreRefusedOnTheNextTurn) {
  const RefusedLookup cases[] = {
      {"IP literal", ip("203.0.113.9", 3478), true},
      {"another port", rtc::SocketAddress("stun.example.org", 3479), true},
      {"consent off", kStunHost, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<FakeLookup::Script>();
    auto policy = std::make_shared<ConsentFencedIcePolicy>();
    int called = 0;
    std::unique_ptr<webrtc::AsyncDnsResolverInterface> resolver;
    run([&] {
      policy->SetAllowedIceHosts({kStunHost});
      policy->SetConsent(c.consent);
      resolver = FencedIceDnsFactory(policy, fake_lookups(script)).CreateAndResolve(c.address, [&] { ++called; });
      EXPECT_EQ(called, 0);
    });
    next_turn();
    run([&] {
      EXPECT_EQ(called, 1);
      EXPECT_TRUE(script->queries.empty());
      policy->SetConsent(true);
      rtc::SocketAddress out;
      EXPECT_EQ(resolver->result().GetError(), kIceRefused);
      EXPECT_FALSE(resolver->result().GetResolvedAddress(AF_INET, &out));
      resolver.reset();
    });
  }
}

TEST_F(Resolvers, FencedLookupAddsOneTrailingDotAndReportsTheNameAsRequested) {
  auto script = std::make_shared<FakeLookup::Script>();
  rtc::IPAddress public_ip;
  rtc::IPFromString("203.0.113.9", &public_ip);
  script->answer = public_ip;
  const rtc::SocketAddress dotted("stun.example.org.", 3478);
  auto policy = std::make_shared<ConsentFencedIcePolicy>();
  std::vector<std::unique_ptr<webrtc::AsyncDnsResolverInterface>> resolvers;
  run([&] {
    policy->SetConsent(true);
    policy->SetAllowedIceHosts({kStunHost, dotted});
    FencedIceDnsFactory dns(policy, fake_lookups(script));
    resolvers.push_back(dns.CreateAndResolve(kStunHost, [] {}));
    resolvers.push_back(dns.CreateAndResolve(dotted, [] {}));
  });
  next_turn();
  run([&] {
    EXPECT_EQ(script->queries, (std::vector<std::string>{"stun.example.org.", "stun.example.org."}));
    rtc::SocketAddress out;
    ASSERT_TRUE(resolvers[0]->result().GetResolvedAddress(AF_INET, &out));
    EXPECT_EQ(out.hostname(), "stun.example.org");
    EXPECT_EQ(out.port(), 3478);
    EXPECT_EQ(out.ipaddr(), public_ip);
    EXPECT_EQ(resolvers[0]->result().GetError(), 0);
    // Consent switched off and on between completion and reading.
    policy->SetConsent(false);
    policy->SetConsent(true);
    EXPECT_FALSE(resolvers[0]->result().GetResolvedAddress(AF_INET, &out));
    EXPECT_EQ(resolvers[0]->result().GetError(), kIceRefused);
    resolvers.clear();
  });
}

TEST_F(Resolvers, LocalAndUnspecifiedResultsGiveNoAddress) {
  for (const char* answer : {"127.0.0.1", "127.5.6.7", "::1", "::ffff:127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(answer);
    auto script = std::make_shared<FakeLookup::Script>();
    script->answer = ip(answer).ipaddr();
    auto policy = std::make_shared<ConsentFencedIcePolicy>();
    std::unique_ptr<webrtc::AsyncDnsResolverInterface> resolver;
    int called = 0;
    run([&] {
      policy->SetConsent(true);
      policy->SetAllowedIceHosts({kStunHost});
      resolver = FencedIceDnsFactory(policy, fake_lookups(script)).CreateAndResolve(kStunHost, [&] { ++called; });
    });
    next_turn();
    run([&] {
      EXPECT_EQ(called, 1);
      rtc::SocketAddress out;
      EXPECT_FALSE(resolver->result().GetResolvedAddress(AF_UNSPEC, &out));
      EXPECT_EQ(resolver->result().GetError(), 0);
      resolver.reset();
    });
  }
}

TEST_F(Resolvers, RevocationMidLookupAndASecondStartEachGiveOneCallback) {
  auto script = std::make_shared<FakeLookup::Script>();  // never completes
  auto policy = std::make_shared<ConsentFencedIcePolicy>();
  std::vector<int> called(3, 0);
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> resolver;
  run([&] {
    policy->SetConsent(true);
    policy->SetAllowedIceHosts({kStunHost});
    resolver = FencedIceDnsFactory(policy, fake_lookups(script)).CreateAndResolve(kStunHost, [&] { ++called[0]; });
    resolver->Start(kStunHost, [&] { ++called[1]; });
    policy->RevokeIceConsent();
  });
  next_turn();
  run([&] {
    EXPECT_EQ(called, (std::vector<int>{0, 1, 0})) << "the second Start silences the first";
    EXPECT_EQ(resolver->result().GetError(), kIceRefused);
    // Destroyed with a refusal posted: never called.
    resolver->Start(kStunHost, [&] { ++called[2]; });
    resolver.reset();
  });
  next_turn();
  EXPECT_EQ(called[2], 0);
}

// ---- The loopback world ----

using LoopbackWorld = NetworkThread;

TEST_F(LoopbackWorld, TwoFixedLoopbackNetworks) {
  int changes = 0;
  struct Counter : sigslot::has_slots<> {
    int* count;
    void on_change() { ++*count; }
  } counter;
  counter.count = &changes;
  auto manager = std::make_unique<LoopbackIceNetworkManager>();
  run([&] {
    EXPECT_TRUE(manager->GetNetworks().empty());
    manager->SignalNetworksChanged.connect(&counter, &Counter::on_change);
    manager->StartUpdating();
    manager->StartUpdating();
    const auto networks = manager->GetNetworks();
    ASSERT_EQ(networks.size(), 2u);
    std::vector<std::string> prefixes;
    for (const auto* network : networks) {
      EXPECT_EQ(network->name(), "loopback");
      EXPECT_EQ(network->description(), "ICE loopback");
      EXPECT_EQ(network->type(), rtc::ADAPTER_TYPE_LOOPBACK);
      ASSERT_EQ(network->GetIPs().size(), 1u);
      prefixes.push_back(network->prefix().ToString() + "/" + std::to_string(network->prefix_length()) + " " +
                         static_cast<const rtc::IPAddress&>(network->GetIPs()[0]).ToString());
    }
    std::sort(prefixes.begin(), prefixes.end());
    EXPECT_EQ(prefixes, (std::vector<std::string>{"127.0.0.0/8 127.0.0.1", "::1/128 ::1"}));
    EXPECT_TRUE(manager->GetAnyAddressNetworks().empty());
  });
  next_turn();
  EXPECT_EQ(changes, 2);
  run([&] {
    manager->StartUpdating();
    manager.reset();  // before its notice runs
  });
  next_turn();
  EXPECT_EQ(changes, 2);
}

TEST_F(LoopbackWorld, SocketsOnlyBetweenLoopbackAddresses) {
  auto registry = std::make_shared<LoopbackIceListeners>();
  run([&] {
    LoopbackIcePacketSocketFactory factory(socket_server(), registry);
    EXPECT_EQ(factory.CreateUdpSocket(ip("127.0.0.1"), 0, 0), nullptr);

    std::unique_ptr<rtc::AsyncListenSocket> v4(factory.CreateServerTcpSocket(ip("127.0.0.1"), 0, 0, 0));
    ASSERT_NE(v4, nullptr);
    const auto port = v4->GetLocalAddress().port();
    ASSERT_EQ(registry->ports.count(port), 1u);
    EXPECT_EQ(registry->ports[port], v4.get());
    EXPECT_TRUE(LoopbackIceListenerAvailable(*registry, port));

    std::unique_ptr<rtc::AsyncListenSocket> v6(factory.CreateServerTcpSocket(ip("::1"), 0, 0, 0));
    ASSERT_NE(v6, nullptr) << "::1 must be configured on lo";
    EXPECT_EQ(dynamic_cast<OwnedLoopbackIceListener*>(v6.get()), nullptr);
    EXPECT_EQ(registry->ports.size(), 1u);
    EXPECT_FALSE(LoopbackIceListenerAvailable(*registry, v6->GetLocalAddress().port()));

    // Binds (we run as root), then refuses the low port.
    EXPECT_EQ(factory.CreateServerTcpSocket(ip("127.0.0.1"), 1, 9, 0), nullptr);
    EXPECT_EQ(factory.CreateServerTcpSocket(ip("192.0.2.10"), 0, 0, 0), nullptr);
    EXPECT_EQ(factory.CreateServerTcpSocket(ip("0.0.0.0"), 0, 0, 0), nullptr);
    rtc::SocketAddress localhost_any("localhost", 0);
    localhost_any.SetResolvedIP(rtc::IPAddress(INADDR_ANY));
    EXPECT_EQ(factory.CreateServerTcpSocket(localhost_any, 0, 0, 0), nullptr);
    EXPECT_EQ(registry->ports.size(), 1u);

    const rtc::ProxyInfo proxy;
    const rtc::PacketSocketTcpOptions options;
    std::unique_ptr<rtc::AsyncPacketSocket> client(
        factory.CreateClientTcpSocket(ip("127.0.0.1"), ip("127.0.0.1", port), proxy, "", options));
    EXPECT_NE(client, nullptr);
    EXPECT_EQ(factory.CreateClientTcpSocket(ip("127.0.0.1"), ip("192.0.2.10", 80), proxy, "", options), nullptr);
    EXPECT_EQ(factory.CreateClientTcpSocket(ip("192.0.2.10"), ip("127.0.0.1", port), proxy, "", options), nullptr);

    registry->closed = true;
    EXPECT_FALSE(LoopbackIceListenerAvailable(*registry, port));
    registry->closed = false;
    v4.reset();
    EXPECT_TRUE(registry->ports.empty());
    EXPECT_FALSE(LoopbackIceListenerAvailable(*registry, port));
  });
}

// ---- Fenced sockets ----

using FencedSockets = NetworkThread;

TEST_F(FencedSockets, OnlyConcreteAddressesUnderCurrentConsent) {
  run([&] {
    auto policy = std::make_shared<ConsentFencedIcePolicy>();
    policy->SetConsent(true);
    auto* inner = new FakeSocket(rtc::SocketAddress());
    FencedIceSocket socket(std::unique_ptr<rtc::Socket>(inner), policy, policy->generation());
    for (const char* refused : {"0.0.0.0", "127.0.0.1", "::1", "::ffff:127.0.0.1", "::ffff:0.0.0.0"}) {
      EXPECT_EQ(socket.Bind(ip(refused, 4000)), -1) << refused;
      EXPECT_EQ(inner->error, kIceRefused);
    }
    EXPECT_EQ(inner->binds, 0);
    EXPECT_EQ(socket.Bind(ip("192.0.2.10", 4000)), 0);
    EXPECT_EQ(inner->binds, 1);
    EXPECT_EQ(socket.SendTo("x", 1, ip("127.0.0.1", 80)), -1);
    EXPECT_EQ(socket.SendTo("x", 1, ip("198.51.100.7", 80)), 1);

    auto* loopback_inner = new FakeSocket(ip("127.0.0.1", 4000));
    FencedIceSocket on_loopback(std::unique_ptr<rtc::Socket>(loopback_inner), policy, policy->generation());
    EXPECT_EQ(on_loopback.SendTo("x", 1, ip("198.51.100.7", 80)), -1);
    EXPECT_EQ(on_loopback.Connect(ip("198.51.100.7", 80)), -1);
    EXPECT_EQ(loopback_inner->sends + loopback_inner->connects, 0);

    // A loopback peer accepted by a fenced listener is refused.
    inner->accept_from = ip("127.0.0.1", 5555);
    EXPECT_EQ(socket.Accept(nullptr), nullptr);
    inner->accept_from = ip("198.51.100.7", 5555);
    std::unique_ptr<rtc::Socket> accepted(socket.Accept(nullptr));
    EXPECT_NE(accepted, nullptr);
  });
}

TEST_F(FencedSockets, StaleSocketRefusesAndReadsClosed) {
  run([&] {
    auto policy = std::make_shared<ConsentFencedIcePolicy>();
    policy->SetConsent(true);
    auto* inner = new FakeSocket();
    FencedIceSocket stale(std::unique_ptr<rtc::Socket>(inner), policy, policy->generation());
    EventLog log;
    log.watch(stale);
    inner->SignalReadEvent(inner);
    EXPECT_EQ(log.reads, 1);
    policy->SetConsent(false);
    policy->SetConsent(true);
    EXPECT_EQ(stale.Send("x", 1), -1);
    EXPECT_EQ(stale.GetError(), kIceRefused);
    EXPECT_EQ(stale.GetState(), rtc::Socket::CS_CLOSED);
    inner->SignalReadEvent(inner);
    EXPECT_EQ(log.reads, 1);
    EXPECT_EQ(stale.GetLocalAddress(), inner->GetLocalAddress());

    FencedIceSocketFactory factory(socket_server(), policy);
    std::unique_ptr<rtc::Socket> fresh(factory.CreateSocket(AF_INET, SOCK_DGRAM));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->GetState(), rtc::Socket::CS_CLOSED);  // a UDP socket reads closed when open too
    policy->SetConsent(false);
    EXPECT_EQ(factory.CreateSocket(AF_INET, SOCK_DGRAM), nullptr);
  });
}

// ---- The hybrid network manager ----

using HybridNetworks = NetworkThread;

TEST_F(HybridNetworks, CountsStartsAndListsRealNetworksOnlyUnderConsent) {
  auto policy = std::make_shared<ConsentFencedIcePolicy>();
  std::unique_ptr<HybridIceNetworkManager> manager;
  run([&] {
    manager = std::make_unique<HybridIceNetworkManager>(policy, socket_server());
    manager->StartUpdating();
    manager->StartUpdating();
    manager->StopUpdating();
    EXPECT_TRUE(policy->has_listener());
    EXPECT_FALSE(manager->real_networks_updating());
  });
  next_turn();
  run([&] {
    const auto networks = manager->GetNetworks();
    ASSERT_EQ(networks.size(), 2u);
    for (const auto* network : networks) EXPECT_EQ(network->description(), "ICE loopback");
    policy->SetConsent(true);
    EXPECT_TRUE(manager->real_networks_updating());
  });
  next_turn();
  run([&] {
    const auto networks = manager->GetNetworks();
    ASSERT_GE(networks.size(), 2u);
    EXPECT_EQ(networks[0]->description(), "ICE loopback");
    EXPECT_EQ(networks[1]->description(), "ICE loopback");
    for (std::size_t i = 2; i < networks.size(); ++i) EXPECT_NE(networks[i]->type(), rtc::ADAPTER_TYPE_LOOPBACK);
    policy->SetConsent(false);
    EXPECT_FALSE(manager->real_networks_updating());
    EXPECT_EQ(manager->GetNetworks().size(), 2u);
    manager->StopUpdating();
    EXPECT_FALSE(policy->has_listener());
    EXPECT_EQ(manager->start_count(), 0);
    manager->StopUpdating();
    EXPECT_EQ(manager->start_count(), 0);
    manager.reset();
  });
}

TEST(ConcreteIceAddress, MappedAddressesAreJudgedAsIpv4) {
  const std::pair<const char*, bool> cases[] = {
      {"198.51.100.7", true}, {"2001:db8::1", true},        {"::ffff:198.51.100.7", true},
      {"127.0.0.1", false},   {"127.5.6.7", false},         {"::1", false},
      {"0.0.0.0", false},     {"::", false},                {"::ffff:0.0.0.0", false},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto& [text, concrete] : cases) {
    EXPECT_EQ(IsConcreteIceAddress(ip(text, 3478)), concrete) << text;
  }
  EXPECT_FALSE(IsConcreteIceAddress(rtc::SocketAddress("stun.example.org", 3478)));
  EXPECT_FALSE(IsConcreteIceAddress(rtc::SocketAddress()));
}

// The bound address asked once and forgotten at close; arrival times read
// only where asked for.
TEST_F(NetworkThread, LeanUdpSocketsKeepTheirAddressAndReadArrivalTimesOnlyWhereAsked) {
  for (const bool arrival_times : {true, false}) {
    SCOPED_TRACE(arrival_times ? "with arrival times" : "without arrival times");
    run([&] {
      LeanUdpSocketFactory factory(socket_server(), arrival_times);
      const rtc::SocketAddress loopback = ip("127.0.0.1");
      std::unique_ptr<rtc::Socket> a(factory.CreateSocket(AF_INET, SOCK_DGRAM));
      std::unique_ptr<rtc::Socket> b(factory.CreateSocket(AF_INET, SOCK_DGRAM));
      ASSERT_NE(dynamic_cast<LeanUdpSocket*>(a.get()), nullptr);
      // Streams are the inner factory's own.
      std::unique_ptr<rtc::Socket> stream(factory.CreateSocket(AF_INET, SOCK_STREAM));
      EXPECT_EQ(dynamic_cast<LeanUdpSocket*>(stream.get()), nullptr);

      // Not bound yet: no port, and nothing kept.
      EXPECT_EQ(a->GetLocalAddress().port(), 0);
      ASSERT_EQ(a->Bind(loopback), 0);
      ASSERT_EQ(b->Bind(loopback), 0);
      const rtc::SocketAddress bound = a->GetLocalAddress();
      EXPECT_NE(bound.port(), 0);
      EXPECT_EQ(bound.ipaddr(), loopback.ipaddr());
      EXPECT_EQ(a->GetLocalAddress(), bound);
      EXPECT_NE(b->GetLocalAddress(), bound);

      const std::array<char, 3> sent{'v', 'r', 'n'};
      ASSERT_EQ(b->SendTo(sent.data(), sent.size(), bound), 3);
      std::array<char, 16> got{};
      rtc::SocketAddress from;
      std::int64_t timestamp = 0;
      // Loopback delivers before the send returns.
      ASSERT_EQ(a->RecvFrom(got.data(), got.size(), &from, &timestamp), 3);
      EXPECT_EQ(std::string(got.data(), 3), "vrn");
      EXPECT_EQ(from, b->GetLocalAddress());
      if (arrival_times) {
        EXPECT_GT(timestamp, 0);
      } else {
        EXPECT_EQ(timestamp, -1);
      }

      // A closed socket is bound to nothing any more.
      ASSERT_EQ(a->Close(), 0);
      EXPECT_NE(a->GetLocalAddress(), bound);
    });
  }
}

// The system's cap on a socket buffer an unprivileged socket may ask for.
int system_buffer_cap(const char* name) {
  std::ifstream file(std::string("/proc/sys/net/core/") + name);
  int cap = 0;
  file >> cap;
  return cap;
}

// Every UDP socket of the factory holds the buffers it asked for, as far as
// the system allows (Linux reports twice what it grants to the request), on
// both families and with or without arrival times; streams keep the system's.
TEST_F(NetworkThread, LeanUdpSocketsGetTheBuffersTheyAskFor) {
  const int receive_cap = system_buffer_cap("rmem_max");
  const int send_cap = system_buffer_cap("wmem_max");
  ASSERT_GT(receive_cap, 0);
  ASSERT_GT(send_cap, 0);
  for (const bool arrival_times : {true, false}) {
    for (const int family : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(::testing::Message() << "arrival times " << arrival_times << ", family " << family);
      run([&] {
        LeanUdpSocketFactory factory(socket_server(), arrival_times);
        std::unique_ptr<rtc::Socket> socket(factory.CreateSocket(family, SOCK_DGRAM));
        ASSERT_NE(socket, nullptr);
        int receive = 0;
        int send = 0;
        ASSERT_EQ(socket->GetOption(rtc::Socket::OPT_RCVBUF, &receive), 0);
        ASSERT_EQ(socket->GetOption(rtc::Socket::OPT_SNDBUF, &send), 0);
        EXPECT_GE(receive, 2 * std::min(kUdpSocketBufferBytes, receive_cap));
        EXPECT_GE(send, 2 * std::min(kUdpSocketBufferBytes, send_cap));
      });
    }
  }
}

} // namespace
} // namespace vorn::media_bindings
