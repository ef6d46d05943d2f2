// The call media commands through the command dispatcher, as the page binds
// them: argument errors, the begin answer's form, mute and close, the share
// sources and the peer's picture.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vorn/core/hex.h>

#include "bridge/command_dispatcher.h"
#include "peerweave/calls/call_media/commands.h"
#include "peerweave/direct/direct_layer.h"
#include "command_site.h"
#include "scripted_call.h"

namespace vorn::peerweave::testing {
namespace {

using namespace std::chrono_literals;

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
    return invoke_command(dispatcher_, std::move(name), std::move(payload), std::move(window), channel_);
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

TEST_F(CallCommands, ShareSourcesAndFramesOfAConnectedCall) {
  auto begun = invoke("peerweave_call_media_begin", begin_payload());
  ASSERT_EQ(begun.form(), CommandAnswer::Form::json) << begun.text();
  const std::string id = nlohmann::json::parse(begun.text())["id"];
  const nlohmann::json sources = {{"accountId", kAccountA}, {"id", id}, {"kind", "screen"}};

  // Only a connected voice call lists sources.
  EXPECT_EQ(invoke("peerweave_call_media_screen_sources", sources).text(), kCallMediaUnavailable);
  kit_->peer(0)->state = mb::PeerConnectionState::connected;
  EXPECT_EQ(invoke("peerweave_call_media_screen_sources", sources).text(),
            R"([{"id":"0","kind":"screen","title":"Screen 1","audioSupported":false}])");
  auto cameras = sources;
  cameras["kind"] = "camera";
  EXPECT_EQ(nlohmann::json::parse(invoke("peerweave_call_media_screen_sources", cameras).text())[0]["kind"], "camera");
  cameras["kind"] = "Camera";
  EXPECT_NE(invoke("peerweave_call_media_screen_sources", cameras).text().find("`kind`"), std::string::npos);
  EXPECT_EQ(invoke("peerweave_call_media_screen_sources", sources, "popout").text(), kCallMediaUnavailable);

  // A voice session has no picture of a share.
  const nlohmann::json frame = {{"accountId", kAccountA}, {"id", id}, {"width", 1920}, {"height", 1080},
                                {"refresh", false}, {"rgba", true}};
  EXPECT_EQ(invoke("peerweave_call_media_screen_frame", frame).text(), kCallMediaUnavailable);

  // A lane with the peer's pictures: the image, nothing new, then the image again on refresh.
  auto sampler = std::make_shared<FrameSampler>();
  sampler->store(std::make_shared<const mb::I420Frame>(mb::I420Frame::black(3840, 2160)));
  {
    std::lock_guard lock(kit_->mutex);
    kit_->lanes.at(0)->sampler = sampler;
  }
  auto image = invoke("peerweave_call_media_screen_frame", frame);
  ASSERT_EQ(image.form(), CommandAnswer::Form::bytes) << image.text();
  ASSERT_EQ(image.body().size(), 16U + 1920U * 1080U * 4U);
  EXPECT_EQ(image.body()[0], 2);
  EXPECT_EQ(image.body()[4] | (image.body()[5] << 8), 1920);
  auto again = invoke("peerweave_call_media_screen_frame", frame);
  EXPECT_EQ(again.form(), CommandAnswer::Form::bytes);
  EXPECT_TRUE(again.body().empty());
  auto refreshed = frame;
  refreshed["refresh"] = true;
  EXPECT_EQ(invoke("peerweave_call_media_screen_frame", refreshed).body().size(), image.body().size());
}

} // namespace
} // namespace vorn::peerweave::testing
