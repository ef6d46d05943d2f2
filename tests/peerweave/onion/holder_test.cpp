// The onion holder between two hosts on the fake Tor network and the manual
// clock: A listens, B calls A's holder address, A's page answers.

#include "two_hosts.h"

#include "peerweave/holder/holder.h"

namespace vorn::peerweave {
namespace {

using namespace testing;

class HolderTest : public TwoHostsTest {
 protected:
  // A and B friends; A's holder listening with its requests on `requests_`.
  void listen() {
    befriend();
    auto address = run_on(io_, peerweave_tor_holder_listen(*a_.layer, *a_.holder_slot, seed_loader(a_), "main",
                                                           a_.account, requests_));
    ASSERT_TRUE(address.has_value()) << address.error();
    holder_address_ = *address;
    ASSERT_TRUE(settle(io_, [&] { return network_.service_count() == 3; }));
  }

  using CallSlot = std::shared_ptr<std::optional<TorExpected<std::string>>>;
  CallSlot call(std::string body, std::string onion = {}) {
    auto slot = std::make_shared<std::optional<TorExpected<std::string>>>();
    asio::co_spawn(io_, [this, slot, body = std::move(body), onion = std::move(onion)]() -> asio::awaitable<void> {
      *slot = co_await peerweave_tor_holder_call(*b_.layer, *b_.holder_slot, "main", b_.account,
                                                 onion.empty() ? holder_address_ : onion, body);
    }, asio::detached);
    return slot;
  }

  TorExpected<std::nullptr_t> respond(const std::string& id, std::string body, std::string account = {}) {
    return peerweave_tor_holder_respond(*a_.holder_slot, "main", account.empty() ? a_.account : account, id,
                                        std::move(body));
  }

  std::string request_id(std::size_t index) const {
    return nlohmann::json::parse(requests_->sent.at(index)).at("requestId");
  }

  std::shared_ptr<RecordingChannel> requests_ = std::make_shared<RecordingChannel>(9);
  std::string holder_address_;
};

TEST_F(HolderTest, PrepareAndListenGiveTheHolderAddressApartFromTheSockets) {
  auto first = run_on(io_, peerweave_tor_holder_prepare(seed_loader(a_), "main", a_.account));
  auto second = run_on(io_, peerweave_tor_holder_prepare(seed_loader(a_), "main", a_.account));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 62u);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, onion_address_from_key(a_.holder_seed));
  EXPECT_NE(*first, a_.address);
  listen();
  EXPECT_EQ(holder_address_, *first);
}

TEST_F(HolderTest, ARequestIsAnsweredByThePage) {
  listen();
  auto answer = call("héllo");
  ASSERT_TRUE(settle(io_, [&] { return requests_->sent.size() == 1; }));
  const auto id = request_id(0);
  EXPECT_EQ(requests_->sent[0], R"({"requestId":")" + id + R"(","body":"héllo"})");
  EXPECT_TRUE(is_lower_hex32(id));
  EXPECT_EQ(id[12], '4');
  ASSERT_TRUE(respond(id, std::string(kHolderAnswerMaxPacket, 'x')));
  ASSERT_TRUE(settle(io_, [&] { return answer->has_value(); }));
  ASSERT_TRUE((*answer)->has_value()) << (*answer)->error();
  EXPECT_EQ((*answer)->value().size(), kHolderAnswerMaxPacket);
  // Answered once: a second respond fails.
  EXPECT_EQ(respond(id, "again").error(), kUnavailable);
}

TEST_F(HolderTest, SizesIdsAndAccountsThatAreRefused) {
  listen();
  for (const auto& body : {std::string(), std::string(kHolderRequestMaxPacket + 1, 'a')}) {
    auto refused = call(body);
    ASSERT_TRUE(settle(io_, [&] { return refused->has_value(); }));
    EXPECT_EQ((*refused)->error(), kUnavailable);
  }
  auto bad_onion = call("x", holder_address_.substr(1));
  ASSERT_TRUE(settle(io_, [&] { return bad_onion->has_value(); }));
  EXPECT_EQ((*bad_onion)->error(), kUnavailable);
  EXPECT_TRUE(requests_->sent.empty());

  auto full = call(std::string(kHolderRequestMaxPacket, 'a'));
  ASSERT_TRUE(settle(io_, [&] { return requests_->sent.size() == 1; }));
  const auto id = request_id(0);
  EXPECT_EQ(respond(id, "").error(), kUnavailable);
  EXPECT_EQ(respond(id, std::string(kHolderAnswerMaxPacket + 1, 'x')).error(), kUnavailable);
  EXPECT_EQ(respond(std::string(32, 'f'), "x").error(), kUnavailable);
  EXPECT_EQ(respond(id, "x", b_.account).error(), kUnavailable);
  EXPECT_EQ(peerweave_tor_holder_respond(*a_.holder_slot, "other", a_.account, id, "x").error(), kUnavailable);
  // None of that touched the pending request.
  ASSERT_TRUE(respond(id, "ok"));
  ASSERT_TRUE(settle(io_, [&] { return full->has_value(); }));
  EXPECT_EQ((*full)->value(), "ok");
}

TEST_F(HolderTest, AnUnansweredRequestClosesAfter12Seconds) {
  listen();
  auto answer = call("ping");
  ASSERT_TRUE(settle(io_, [&] { return requests_->sent.size() == 1; }));
  clock_.advance(11s);
  run_for(io_, 10ms);
  EXPECT_FALSE(answer->has_value());
  clock_.advance(1s);
  ASSERT_TRUE(settle(io_, [&] { return answer->has_value(); }));
  EXPECT_EQ((*answer)->error(), kUnavailable);
  EXPECT_EQ(respond(request_id(0), "late").error(), kUnavailable);
}

TEST_F(HolderTest, NonUtf8RequestsAndAnswersFail) {
  listen();
  // A raw stream to the holder with bytes that are not UTF-8.
  auto client = b_.clients.back();
  auto stream = run_on(io_, client->connect(holder_address_, kPeerSocketPort));
  ASSERT_TRUE(stream.has_value());
  TorDataByteStream raw(std::move(stream).value());
  const std::vector<std::uint8_t> bad{0xff, 0xfe};
  std::optional<IoResult<std::vector<std::uint8_t>>> reply;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    (void)co_await write_packet(raw, bad);
    reply = co_await read_packet(raw, kHolderAnswerMaxPacket);
  }, asio::detached);
  ASSERT_TRUE(settle(io_, [&] { return reply.has_value(); }));
  EXPECT_FALSE(reply->has_value());
  EXPECT_TRUE(requests_->sent.empty());
}

TEST_F(HolderTest, ANewListenStopsTheFirstAndItsPendingRequests) {
  listen();
  auto answer = call("one");
  ASSERT_TRUE(settle(io_, [&] { return requests_->sent.size() == 1; }));
  const auto id = request_id(0);
  auto again = run_on(io_, peerweave_tor_holder_listen(*a_.layer, *a_.holder_slot, seed_loader(a_), "main",
                                                       a_.account, std::make_shared<RecordingChannel>(10)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, holder_address_);
  ASSERT_TRUE(settle(io_, [&] { return answer->has_value(); }));
  EXPECT_EQ((*answer)->error(), kUnavailable);
  EXPECT_EQ(respond(id, "late").error(), kUnavailable);

  // Listening needs a runtime that listens.
  a_.layer->stop_account_tor(a_.account);
  auto without = run_on(io_, peerweave_tor_holder_listen(*a_.layer, *a_.holder_slot, seed_loader(a_), "main",
                                                         a_.account, requests_));
  EXPECT_EQ(without.error(), kUnavailable);
}

TEST_F(HolderTest, NineCallsAndNineInboundStreams) {
  listen();
  std::vector<CallSlot> calls;
  for (int i = 0; i < 9; ++i) calls.push_back(call("c" + std::to_string(i)));
  ASSERT_TRUE(settle(io_, [&] { return calls[8]->has_value(); }));
  EXPECT_EQ((*calls[8])->error(), kUnavailable);
  ASSERT_TRUE(settle(io_, [&] { return requests_->sent.size() == 8; }));
  // A ninth inbound stream (not through a call permit) is refused at once.
  auto stream = run_on(io_, b_.clients.back()->connect(holder_address_, kPeerSocketPort));
  ASSERT_TRUE(stream.has_value());
  TorDataByteStream raw(std::move(stream).value());
  std::optional<IoResult<std::vector<std::uint8_t>>> reply;
  const std::vector<std::uint8_t> one{'x'};
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    (void)co_await write_packet(raw, one);
    reply = co_await read_packet(raw, kHolderAnswerMaxPacket);
  }, asio::detached);
  ASSERT_TRUE(settle(io_, [&] { return reply.has_value(); }));
  EXPECT_FALSE(reply->has_value());
  EXPECT_EQ(requests_->sent.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(respond(request_id(i), "r"));
  ASSERT_TRUE(settle(io_, [&] {
    return std::all_of(calls.begin(), calls.begin() + 8, [](const CallSlot& c) { return c->has_value(); });
  }));
  for (int i = 0; i < 8; ++i) EXPECT_EQ((*calls[i])->value(), "r");
}

TEST_F(HolderTest, ListeningNeedsARuntimeThatListens) {
  configure(a_, nlohmann::json::array({b_.as_friend()}), std::nullopt, false);
  auto refused = run_on(io_, peerweave_tor_holder_listen(*a_.layer, *a_.holder_slot, seed_loader(a_), "main",
                                                         a_.account, requests_));
  EXPECT_EQ(refused.error(), kUnavailable);
  EXPECT_EQ(a_.holder_slot->current(), nullptr);
}

TEST_F(HolderTest, AnAnswerThatIsNotUtf8FailsTheCall) {
  listen();
  // A holder of A's that answers bytes which are not UTF-8.
  const auto seed = random_seed();
  auto config = onion_service_config("odd-holder", std::nullopt, {{kPeerSocketPort, "/unused"}});
  ASSERT_TRUE(config.has_value());
  auto service = run_on(io_, launch_onion_identity(*a_.clients.back(), *config, seed));
  ASSERT_TRUE(service.has_value());
  std::optional<IoResult<void>> answered;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    auto request = co_await (*service)->accept();
    if (!request) co_return;
    TorDataByteStream stream(std::move(request->stream));
    if (!co_await read_packet(stream, kHolderRequestMaxPacket)) co_return;
    const std::vector<std::uint8_t> bad{0xc3, 0x28};
    answered = co_await write_packet(stream, bad);
  }, asio::detached);
  auto answer = call("hi", onion_address_from_key(seed));
  ASSERT_TRUE(settle(io_, [&] { return answer->has_value(); }));
  EXPECT_TRUE(answered.has_value());
  EXPECT_EQ((*answer)->error(), kUnavailable);
}

// A holder whose launch keeps failing retries on its client; once that
// client's tor is gone it can never launch there, and the holder stops as it
// does when tor drops its running service, instead of knocking on the dead
// client every 30 s for good.
TEST_F(HolderTest, AHolderWhoseTorDiedBeforeItsLaunchStops) {
  befriend();
  auto client = a_.clients.back();
  client->set_behaviour({tor_client::FakeBootstrap::succeeds, {}, true});
  auto address = run_on(io_, peerweave_tor_holder_listen(*a_.layer, *a_.holder_slot, seed_loader(a_), "main",
                                                         a_.account, requests_));
  ASSERT_TRUE(address.has_value());
  const auto sleepers = clock_.sleeper_count();
  ASSERT_TRUE(settle(io_, [&] { return clock_.sleeper_count() > sleepers; }));
  clock_.advance(kLaunchPause);
  ASSERT_TRUE(settle(io_, [&] { return clock_.sleeper_count() > sleepers; }));
  EXPECT_NE(a_.holder_slot->running_for(a_.account), nullptr);
  client->end();
  clock_.advance(kLaunchPause);
  ASSERT_TRUE(settle(io_, [&] { return a_.holder_slot->running_for(a_.account) == nullptr; }));
  EXPECT_EQ(respond("0123", "x").error(), kUnavailable);
}

TEST_F(HolderTest, StopForAnotherAccountLeavesTheHolderRunning) {
  listen();
  EXPECT_TRUE(peerweave_tor_holder_stop(*a_.holder_slot, "main", b_.account));
  EXPECT_NE(a_.holder_slot->running_for(a_.account), nullptr);
  EXPECT_TRUE(peerweave_tor_holder_stop(*a_.holder_slot, "main", a_.account));
  EXPECT_EQ(a_.holder_slot->current(), nullptr);
  ASSERT_TRUE(settle(io_, [&] { return network_.service_count() == 2; }));
}

} // namespace
} // namespace vorn::peerweave
