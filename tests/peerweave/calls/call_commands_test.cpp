// The call media commands through the command dispatcher, as the page binds
// them: argument errors, the begin answer's form, mute and close.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vorn/core/hex.h>

#include "bridge/command_dispatcher.h"
#include "peerweave/calls/call_media/commands.h"
#include "peerweave/direct/direct_layer.h"
#include "scripted_call.h"

namespace vorn::peerweave::testing {
namespace {

using namespace std::chrono_literals;

class RecordingChannel : public EventChannel {
 public:
  std::uint64_t id() const override { return 1; }
  bool send(std::string_view message) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(message);
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

class Site : public CallSite {
 public:
  Site(std::string label, std::shared_ptr<RecordingChannel> channel) : label_(std::move(label)), channel_(channel) {}
  bool calling_window_qualifies() const override { return true; }
  bool has_managed_state(ManagedState) const override { return true; }
  std::string window_label() const override { return label_; }
  std::shared_ptr<EventChannel> channel(const nlohmann::json&) const override { return channel_; }

 private:
  std::string label_;
  std::shared_ptr<RecordingChannel> channel_;
};

class CallCommands : public ::testing::Test {
 protected:
  CallCommands() : layer_({}), runtime_(core::RuntimeConfig{2}) {
    DirectConfigureRequest request{"main", std::string(kAccountA), "device-a", Mode::fallback,
                                   {{std::string(kAccountB), "device-b",
                                     core::to_lower_hex(key_from(2).public_key())}},
                                   {}};
    EXPECT_TRUE(layer_.configure(request));
    kit_->next_sdp = call_sdp({{"audio", "a=sendrecv"}});
    PeerweaveCallMediaCommandDeps deps;
    deps.runtime = &runtime_;
    deps.kit = kit_;
    deps.registry = &registry_;
    deps.layer = &layer_;
    deps.endpoint_key = [](std::string) -> boost::asio::awaitable<SignalResult<SigningKey>> { co_return key_from(1); };
    EXPECT_TRUE(register_peerweave_call_media_commands(bodies_, deps));
  }
  ~CallCommands() override {
    for (const auto& s : registry_.snapshot()) {
      if (s) s->peer->close();
    }
    runtime_.shutdown();
  }

  // The answer of one invoke.
  CommandAnswer invoke(std::string name, nlohmann::json payload, std::string window = "main") {
    std::mutex mutex;
    std::optional<CommandAnswer> answer;
    CommandCall call{{std::move(name), std::move(payload), {}, std::make_shared<Site>(window, channel_)},
                     Reply([&](CommandAnswer a) {
                       std::lock_guard lock(mutex);
                       answer = std::move(a);
                     }),
                     std::nullopt};
    EXPECT_TRUE(dispatcher_.dispatch(std::move(call)));
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (answer) return *answer;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no answer";
    return CommandAnswer::error("no answer");
  }

  nlohmann::json begin_payload() {
    return {{"accountId", kAccountA}, {"peerAccount", kAccountB}, {"peerDevice", "device-b"},
            {"callId", "00112233445566778899aabbccddeeff"}, {"directAllowed", true}, {"iceServers", nlohmann::json::array()},
            {"mediaKey", std::string(64, '7')}, {"events", "__VORN_CHANNEL__:1"}};
  }

  DirectLayerState layer_;
  core::Runtime runtime_;
  CallMediaRegistry registry_;
  std::shared_ptr<ScriptedKit> kit_ = std::make_shared<ScriptedKit>();
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  CommandBodies bodies_;
  CommandDispatcher dispatcher_{bodies_, [this](std::function<void()> task) {
                                  boost::asio::post(runtime_.executor(), std::move(task));
                                }};
};

TEST_F(CallCommands, ArgumentsAreBoundStrictly) {
  auto payload = begin_payload();
  payload["directAllowed"] = "true";
  auto answer = invoke("peerweave_call_media_begin", payload);
  EXPECT_EQ(answer.form(), CommandAnswer::Form::error);
  EXPECT_NE(answer.text().find("`directAllowed`"), std::string::npos) << answer.text();
  EXPECT_NE(answer.text().find("peerweave_call_media_begin"), std::string::npos);

  payload = begin_payload();
  payload["screen"] = {{"parentId", "p"}, {"kind", "Screen"}};
  answer = invoke("peerweave_call_media_begin", payload);
  EXPECT_NE(answer.text().find("`screen`"), std::string::npos) << answer.text();
  EXPECT_NE(answer.text().find("unknown variant"), std::string::npos) << answer.text();

  payload = begin_payload();
  payload["screen"] = {{"kind", "screen"}};
  EXPECT_NE(invoke("peerweave_call_media_begin", payload).text().find("parentId"), std::string::npos);

  payload = begin_payload();
  payload["hybridRoute"] = nullptr;  // null is absent
  payload["privateRoute"] = nullptr;
  payload["window"] = "x";
  answer = invoke("peerweave_call_media_begin", payload, "popout");
  EXPECT_EQ(answer.text(), kCallMediaUnavailable);
  EXPECT_TRUE(kit_->peers.empty());
}

TEST_F(CallCommands, BeginAnswersIdThenDescriptionAndCloses) {
  auto answer = invoke("peerweave_call_media_begin", begin_payload());
  ASSERT_EQ(answer.form(), CommandAnswer::Form::json) << answer.text();
  EXPECT_EQ(answer.text().rfind(R"({"id":")", 0), 0U) << answer.text();
  const auto begun = nlohmann::json::parse(answer.text());
  EXPECT_EQ(begun["description"].size(), 3U);
  const std::string id = begun["id"];

  auto muted = invoke("peerweave_call_media_set_muted",
                      {{"accountId", kAccountA}, {"id", id}, {"muted", true}, {"deafened", false}, {"revision", 7}});
  EXPECT_EQ(muted.text(), "null");
  auto settings = invoke("peerweave_call_media_audio_settings",
                         {{"accountId", kAccountA}, {"id", id}, {"settings", {{"deafened", false}}}});
  EXPECT_NE(settings.text().find("`settings`"), std::string::npos) << settings.text();

  // A direct-route session has no direct policy to steer; a bad server list is the binding's.
  const nlohmann::json policy{{"accountId", kAccountA}, {"id", id}, {"allowed", true}, {"revision", 1}};
  EXPECT_EQ(invoke("peerweave_call_media_direct_policy", policy).text(), kCallMediaUnavailable);
  auto with_servers = policy;
  with_servers["iceServers"] = "stun:example.org";
  EXPECT_NE(invoke("peerweave_call_media_direct_policy", with_servers).text().find("`iceServers`"), std::string::npos);

  EXPECT_EQ(invoke("peerweave_call_media_close", {{"accountId", kAccountA}, {"id", id}}, "popout").text(),
            kCallMediaUnavailable);
  EXPECT_EQ(invoke("peerweave_call_media_close", {{"accountId", kAccountA}, {"id", id}}).text(), "null");
  EXPECT_FALSE(registry_.find(id, std::nullopt));
  std::lock_guard lock(channel_->mutex);
  ASSERT_FALSE(channel_->messages.empty());
  EXPECT_EQ(channel_->messages.back(), R"({"type":"state","state":"closed"})");
}

} // namespace
} // namespace vorn::peerweave::testing
