// Isolated factories and peer connections: the one-connection rule, the ICE
// server checks, configuration changes and consent. Nothing here gathers
// candidates, so no socket is opened and no name is looked up.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit.h"
#include "peers.h"

namespace vorn::media_bindings::testing {
namespace {

const std::string kRefusedAtCreation = "Invalid ICE servers or duplicate isolated peer connection";
const std::string kRefusedOnChange = "Invalid ICE servers for the isolated peer connection";

RtcConfiguration servers(std::vector<IceServer> list) {
  RtcConfiguration configuration;
  configuration.ice_servers = std::move(list);
  return configuration;
}

const RtcConfiguration kStun = servers({{{"stun:stun.example.org:3478"}, "", ""}});

BridgeResult<PeerConnectionPtr> create(PeerConnectionFactory& factory, const RtcConfiguration& configuration,
                                       std::uint8_t tcp_choice = 0, bool renomination = false) {
  return factory.CreateIsolatedPeerConnection(configuration, tcp_choice, renomination,
                                              std::make_unique<PeerConnectionObserver>());
}

void expect_refused(const BridgeResult<PeerConnectionPtr>& result, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().type(), RtcErrorType::invalid_parameter);
  EXPECT_EQ(result.error().message(), message);
}

bool consent_of(const PeerConnection& pc) { return isolation_policy(pc)->consent(); }

TEST(IsolatedFactory, LoopbackOnlyGivesOnePeerConnectionAndRefusedTriesDoNotSpendIt) {
  auto factory = NewLoopbackFactory();
  EXPECT_EQ(factory->isolation_mode(), kLoopbackOnlyIsolation);
  expect_refused(create(*factory, kStun), kRefusedAtCreation);
  auto first = create(*factory, {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  expect_refused(create(*factory, {}), kRefusedAtCreation);
  expect_refused(factory->CreatePeerConnection({}, std::make_unique<PeerConnectionObserver>()), kRefusedAtCreation);
  EXPECT_FALSE((*first)->SetIceConsent(true)) << "no consent policy";
  auto changed = (*first)->ChangeConfiguration(kStun);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), kRefusedOnChange);
  EXPECT_TRUE(kit_configuration(**first).servers.empty());
}

TEST(IsolatedFactory, StandardFactoryTakesAnyServersAndHasNoConsent) {
  auto factory = NewStandardFactory();
  for (int i = 0; i < 2; ++i) {
    auto pc = create(*factory, kStun);
    ASSERT_TRUE(pc.has_value());
    EXPECT_FALSE((*pc)->SetIceConsent(true));
  }
}

TEST(IsolatedFactory, HybridRefusesServersItMayNotLookUp) {
  const std::string long_label(63, 'a');
  const std::string name_253 = long_label + "." + long_label + "." + long_label + "." + std::string(61, 'b');
  ASSERT_EQ(name_253.size(), 253u);
  const std::vector<IceServer> refused[] = {
      {{{"stun:127.0.0.1:3478"}, "", ""}},
      {{{"stun:0.0.0.0:3478"}, "", ""}},
      {{{"stun:[::ffff:127.0.0.1]:3478"}, "", ""}},
      {{{"stun:stunhost:3478"}, "", ""}},
      {{{"stun:stun_1.example.org:3478"}, "", ""}},
      {{{"stun:" + name_253 + "b:3478"}, "", ""}},
      {{{"stun:"}, "", ""}},
  };
  auto factory = NewHybridFactory();
  for (const auto& list : refused) {
    SCOPED_TRACE(list.front().urls.front());
    expect_refused(create(*factory, servers(list)), kRefusedAtCreation);
  }
  // A TURN server that checks no certificate.
  webrtc::PeerConnectionInterface::IceServer insecure;
  insecure.urls = {"turns:turn.example.org:5349"};
  insecure.username = "u";
  insecure.password = "p";
  insecure.tls_cert_policy = webrtc::PeerConnectionInterface::kTlsCertPolicyInsecureNoCheck;
  EXPECT_FALSE(CollectAllowedIceHosts({insecure}).has_value());

  auto pc = create(*factory, servers({{{"stun:" + name_253 + ":3478", "stun:198.51.100.7:3478"}, "", ""}}));
  ASSERT_TRUE(pc.has_value()) << pc.error().message();
  const auto& hosts = isolation_policy(**pc)->allowed_ice_hosts();
  ASSERT_EQ(hosts.size(), 1u) << "the IP literal is not recorded";
  EXPECT_EQ(hosts.begin()->hostname(), name_253);
}

TEST(CollectAllowedIceHosts, RecordsNamesWithTheirPortsAndCase) {
  using Server = webrtc::PeerConnectionInterface::IceServer;
  Server stun;
  stun.urls = {"stun:Stun.Example.org:3478", "stun:Stun.Example.org:3478", "stun:Stun.Example.org:3479"};
  Server turn;
  turn.urls = {"turn:turn.example.org:3478?transport=tcp"};
  turn.username = "u";
  turn.password = "p";
  auto hosts = CollectAllowedIceHosts({stun, turn});
  ASSERT_TRUE(hosts.has_value());
  std::vector<std::string> seen;
  for (const auto& host : *hosts) seen.push_back(host.hostname() + ":" + std::to_string(host.port()));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Stun.Example.org:3478", "Stun.Example.org:3479",
                                            "turn.example.org:3478"}));
  for (const auto& host : *hosts) EXPECT_TRUE(host.IsUnresolvedIP());
  EXPECT_TRUE(CollectAllowedIceHosts({})->empty());
}

TEST(IsolatedFactory, ChangesKeepConsentOnlyForTheSameServers) {
  auto factory = NewHybridFactory();
  auto created = create(*factory, kStun, 2, false);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto& pc = **created;
  using Kit = webrtc::PeerConnectionInterface;
  EXPECT_EQ(kit_configuration(pc).tcp_candidate_policy, Kit::kTcpCandidatePolicyDisabled);

  EXPECT_TRUE(pc.SetIceConsent(true));
  EXPECT_TRUE(pc.SetIceConsent(true));
  EXPECT_EQ(isolation_policy(pc)->generation(), 1u);
  ASSERT_TRUE(pc.ChangeConfiguration(kStun).has_value());
  EXPECT_TRUE(consent_of(pc)) << "the same servers";

  auto refused = pc.ChangeConfiguration(servers({{{"stun:127.0.0.1:3478"}, "", ""}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().type(), RtcErrorType::invalid_parameter);
  EXPECT_EQ(refused.error().message(), kRefusedOnChange);
  EXPECT_TRUE(consent_of(pc)) << "nothing changed";

  const RtcConfiguration with_turn = servers({{{"turn:turn.example.org:3478"}, "u", "p"}});
  RtcConfiguration new_password = with_turn;
  new_password.ice_servers[0].password = "q";
  ASSERT_TRUE(pc.ChangeConfiguration(with_turn).has_value());
  EXPECT_FALSE(consent_of(pc));
  EXPECT_EQ(isolation_policy(pc)->allowed_ice_hosts().begin()->hostname(), "turn.example.org");
  EXPECT_TRUE(pc.SetIceConsent(true));
  ASSERT_TRUE(pc.ChangeConfiguration(new_password).has_value());
  EXPECT_FALSE(consent_of(pc)) << "a changed password";
  EXPECT_EQ(kit_configuration(pc).tcp_candidate_policy, Kit::kTcpCandidatePolicyDisabled);

  EXPECT_TRUE(pc.SetIceConsent(true));
  pc.Close();
  EXPECT_FALSE(consent_of(pc));
  EXPECT_FALSE(pc.SetIceConsent(true));
}

TEST(IsolatedFactory, WithoutOptionsEachConfigurationIsTakenAsGiven) {
  auto factory = NewHybridFactory();
  auto created = create(*factory, {});
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(isolation_policy(**created)->allowed_ice_hosts().empty());
  RtcConfiguration relay = kStun;
  relay.ice_transport_type = 1;
  ASSERT_TRUE((*created)->ChangeConfiguration(relay).has_value());
  const auto kit = kit_configuration(**created);
  EXPECT_EQ(kit.tcp_candidate_policy, webrtc::PeerConnectionInterface::kTcpCandidatePolicyEnabled);
  EXPECT_EQ(kit.type, webrtc::PeerConnectionInterface::kRelay);
  // The kit's own refusal reaches the caller unchanged.
  RtcConfiguration gathering = relay;
  gathering.continual_gathering_policy = 1;
  auto refused = (*created)->ChangeConfiguration(gathering);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().type(), RtcErrorType::invalid_modification);
}

} // namespace
} // namespace vorn::media_bindings::testing
