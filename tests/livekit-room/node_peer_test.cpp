// Our room client and LiveKit's own Node SDK (@livekit/rtc-node) in one room
// of the loopback service: the independent check that both speak the same
// protocol. The peer is tests/livekit-room/peer/peer.mjs, installed with
// `npm ci` by the test set-up (VORN_LK_PEER_DIR).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/loopback/room_service.h"
#include "vorn/livekit_room/room.h"
#include "test_signals.h"

extern char** environ;

namespace vorn::livekit_room {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 60s;  // the Node SDK's native side starts slowly on a loaded machine
constexpr const char* kKey = "devkey";
constexpr const char* kSecret = "node-peer-secret-for-tests";

// One Node peer process, spoken to over its standard input and output.
class NodePeer {
 public:
  NodePeer(const std::string& url, const std::string& identity) {
    const char* dir = std::getenv("VORN_LK_PEER_DIR");
    peer_dir_ = dir != nullptr ? dir : "";
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("VORN_LK_URL=" + url);
    env_strings.push_back(std::string("VORN_LK_KEY=") + kKey);
    env_strings.push_back(std::string("VORN_LK_SECRET=") + kSecret);
    env_strings.push_back("VORN_LK_ROOM=lobby");
    env_strings.push_back("VORN_LK_IDENTITY=" + identity);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string script = peer_dir_ + "/peer.mjs";
    std::string node = "node";
    std::vector<char*> argv = {node.data(), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }

  ~NodePeer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      // It leaves on end of input; a peer that hangs is stopped.
      const auto deadline = std::chrono::steady_clock::now() + 15s;
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    if (out_ >= 0) close(out_);
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }

  void command(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next event named `name`, skipping others.
  std::optional<nlohmann::json> wait_for(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        auto event = nlohmann::json::parse(buffer_.substr(0, newline), nullptr, false);
        buffer_.erase(0, newline + 1);
        if (event.is_object() && event.value("event", "") == name) return event;
        if (event.is_object() && event.value("event", "") == "connect_failed") {
          ADD_FAILURE() << "the Node peer could not connect: " << event.dump();
          return std::nullopt;
        }
        continue;
      }
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 500) <= 0) continue;
      char chunk[4096];
      const auto n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  std::string peer_dir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class NodePeerTest : public ::testing::Test {
 protected:
  NodePeerTest() : service_(options()) {}

  static loopback::RoomServiceOptions options() {
    loopback::RoomServiceOptions options;
    options.api_key = kKey;
    options.api_secret = kSecret;
    return options;
  }

  void SetUp() override {
    const char* dir = std::getenv("VORN_LK_PEER_DIR");
    ASSERT_NE(dir, nullptr) << "VORN_LK_PEER_DIR is set by the test set-up";
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "node_modules" / "@livekit" / "rtc-node"))
        << "the Node peer is not installed (npm ci in " << dir << ")";
  }

  RoomPtr join(const std::string& identity) {
    AccessClaims claims;
    claims.api_key = kKey;
    claims.identity = identity;
    claims.name = identity + " from cpp";
    claims.not_before = now_seconds() - 5;
    claims.expires = now_seconds() + 600;
    claims.video.room_join = true;
    claims.video.room = "lobby";
    RoomOptions room_options;
    room_options.factory_options.network_ignore_mask = media_bindings::kLoopbackOnlyIgnoreMask;
    auto room = Room::connect(service_.url(), make_access_token(claims, kSecret), room_options);
    EXPECT_TRUE(room) << room.error();
    return room ? *room : nullptr;
  }

  static std::optional<RoomEvent> wait_for(Room& room, RoomEventType type, const std::string& identity) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = room.next_event(1s);
      if (event && event->type == type && event->participant_identity == identity) return event;
    }
    return std::nullopt;
  }

  loopback::RoomService service_;
};

TEST_F(NodePeerTest, NodeAndOurClientSeeEachOtherAndTheirChanges) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  NodePeer node(service_.url(), "nora");
  ASSERT_TRUE(node.started());
  const auto connected = node.wait_for("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["remotes"], nlohmann::json::array({"ada"}));
  const auto nora = wait_for(*ada, RoomEventType::participant_connected, "nora");
  ASSERT_TRUE(nora);

  ada->set_metadata(R"({"status":"busy"})");
  const auto metadata = node.wait_for("metadata_changed");
  ASSERT_TRUE(metadata);
  EXPECT_EQ((*metadata)["identity"], "ada");
  EXPECT_EQ((*metadata)["metadata"], R"({"status":"busy"})");

  ada->set_name("Ada Lovelace");
  const auto name = node.wait_for("name_changed");
  ASSERT_TRUE(name);
  EXPECT_EQ((*name)["name"], "Ada Lovelace");

  node.command({{"op", "metadata"}, {"text", "from node"}});
  const auto theirs = wait_for(*ada, RoomEventType::participant_metadata_changed, "nora");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->text, "from node");

  node.command({{"op", "data"}, {"text", "hello from node"}});
  const auto data = wait_for(*ada, RoomEventType::data_received, "nora");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "hello from node");
  EXPECT_EQ(data->text, "node");

  const std::string text = "hello from cpp";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::optional<nlohmann::json> heard;
  ASSERT_TRUE(ada->publish_data(bytes, true, "cpp", {}));
  heard = node.wait_for("data");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["text"], text);
  EXPECT_EQ((*heard)["identity"], "ada");

  node.command({{"op", "leave"}});
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_disconnected, "nora"));
}

// The tone of the bindings' tests: 440 Hz at amplitude 8000.
constexpr double kToneHz = 440.0;
constexpr double kToneRms = 8000.0 / 1.4142135623730951;

TEST_F(NodePeerTest, ToneCrossesTheServiceBothWays) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  NodePeer node(service_.url(), "nora");
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(node.wait_for("connected"));

  // Ours to Node.
  media_bindings::NativeAudioSource source({}, 48000, 1, 50);
  auto track = ada->create_audio_track("ada-mic", source);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    media_bindings::testing::ToneGenerator tone(48000, 1);
    while (!stop) {
      auto frame = tone.next_10ms();
      if (!source.capture_frame(frame, 1)) return;
    }
  });
  auto published = ada->publish_track(TrackPublishOptions{.name = "mic", .kind = TrackKind::audio,
                                                          .source = TrackSource::microphone, .track = track},
                                      kWait);
  ASSERT_TRUE(published) << published.error();
  const auto node_subscribed = node.wait_for("track_subscribed");
  ASSERT_TRUE(node_subscribed);
  EXPECT_EQ((*node_subscribed)["sid"], published->sid);
  const auto heard = node.wait_for("tone");
  stop = true;
  feeder.join();
  ASSERT_TRUE(heard);
  EXPECT_NEAR((*heard)["hz"].get<double>(), kToneHz, 2.0);
  EXPECT_NEAR(20 * std::log10(std::max((*heard)["rms"].get<double>(), 1e-9) / kToneRms), 0.0, 3.0);
  ada->set_track_muted(published->sid, true);
  const auto muted = node.wait_for("track_muted");
  ASSERT_TRUE(muted);
  EXPECT_EQ((*muted)["sid"], published->sid);
  ada->set_track_muted(published->sid, false);
  ASSERT_TRUE(node.wait_for("track_unmuted"));

  // Node's to ours.
  node.command({{"op", "publish_tone"}});
  const auto subscribed = wait_for(*ada, RoomEventType::track_subscribed, "nora");
  ASSERT_TRUE(subscribed);
  const auto remote = ada->remote_track(subscribed->track_sid);
  ASSERT_TRUE(remote);
  const auto remotes = ada->remote_participants();
  ASSERT_EQ(remotes.size(), 1u);
  ASSERT_EQ(remotes[0].publications.size(), 1u);
  EXPECT_EQ(remotes[0].publications[0].source, TrackSource::microphone);
  media_bindings::NativeAudioStream stream(*remote, 48000, 1, 20);
  std::vector<double> samples;
  for (std::size_t frames = 0; frames < 300;) {
    auto frame = stream.next_frame(5s);
    ASSERT_TRUE(frame) << "the stream stopped after " << frames << " frames";
    if (++frames <= 200) continue;
    samples.insert(samples.end(), frame->data.begin(), frame->data.end());
  }
  const auto measure = media_bindings::testing::measure_tone(samples, 48000);
  EXPECT_NEAR(measure.frequency_hz, kToneHz, 2.0);
  EXPECT_NEAR(20 * std::log10(std::max(measure.rms, 1e-9) / kToneRms), 0.0, 3.0);
  node.command({{"op", "leave"}});
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_disconnected, "nora"));
}

} // namespace
} // namespace vorn::livekit_room
