// Our offer against an independent WebRTC peer: aiortc (Debian's
// python3-aiortc) in a child process connects DTLS, echoes a data channel and
// exchanges Opus tones with us over 127.0.0.1.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame_crypto/frame_samples.h"
#include "peers.h"
#include "test_signals.h"

extern char** environ;

namespace vorn::media_bindings::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr double kPeerToneHz = 660.0;

// The peer process, talking JSON lines over its stdin and stdout.
class AiortcPeer {
 public:
  AiortcPeer() {
    const char* source_dir = std::getenv("VORN_SOURCE_DIR");
    const std::string script =
        std::string(source_dir ? source_dir : ".") + "/tests/media-bindings/aiortc_peer.py";
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(kPython), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawn(&pid_, kPython, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }

  ~AiortcPeer() {
    if (in_) fclose(in_);  // the peer ends when its stdin closes
    if (pid_ > 0) {
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100'000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_) fclose(out_);
  }

  [[nodiscard]] bool started() const { return pid_ > 0 && in_ && out_; }

  void send(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    fwrite(line.data(), 1, line.size(), in_);
    fflush(in_);
  }

  // Blocks for the next line; null at end of stream.
  [[nodiscard]] nlohmann::json receive() {
    std::string line;
    for (int c = fgetc(out_); c != EOF && c != '\n'; c = fgetc(out_)) line.push_back(static_cast<char>(c));
    if (line.empty()) return nullptr;
    return nlohmann::json::parse(line, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

class EchoLog : public DataChannelObserver {
 public:
  void on_state_change(DataChannelState state) override {
    std::lock_guard lock(mutex_);
    open_ = state == DataChannelState::open;
    changed_.notify_all();
  }
  void on_message(std::span<const std::uint8_t> data, bool) override {
    std::lock_guard lock(mutex_);
    echoes_.emplace_back(data.begin(), data.end());
    changed_.notify_all();
  }
  template <typename P>
  bool wait(P predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kConnectTimeout, [&] { return predicate(open_, echoes_); });
  }
  std::vector<std::string> echoes() {
    std::lock_guard lock(mutex_);
    return echoes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> echoes_;
};

// With our frame cryptor on the sender, a peer without the key decodes no tone
// of ours, while everything else between the two still works.
class AiortcPeerCase : public ::testing::TestWithParam<bool> {};

TEST_P(AiortcPeerCase, TakesOurOfferEchoesDataAndExchangesOpus) {
  const bool encrypted = GetParam();
  AiortcPeer remote;
  ASSERT_TRUE(remote.started());
  Peer local = Peer::make();
  NativeAudioSource source({}, 48000, 1, 50);
  auto track = local.factory->create_audio_track("tone", source);
  auto added = local.pc->add_transceiver(track, TransceiverInit{TransceiverDirection::send_recv, {"s"}, {}});
  ASSERT_TRUE(added);
  std::shared_ptr<FrameCryptor> cryptor;
  if (encrypted) {
    auto provider = make_provider(room_key_provider_options());
    ASSERT_TRUE(provider->set_shared_key(0, bytes("room key")).has_value());
    cryptor = make_cryptor(provider, CryptorDirection::sender, "alice");
    added.value().sender().set_frame_cryptor(cryptor, FrameCodec::opus);
  }
  auto channel = local.pc->create_data_channel("echo", {});
  ASSERT_TRUE(channel);
  auto echoes = std::make_shared<EchoLog>();
  (*channel)->set_observer(echoes);

  // aiortc takes no trickled candidates: offer once gathering is complete.
  auto offer = await(local.pc->create_offer());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(succeeded(local.pc->set_local_description(*offer)));
  ASSERT_TRUE(local.events->wait(kConnectTimeout, [](PeerEvents& e) { return e.gathering_complete; }));
  remote.send({{"type", "offer"}, {"sdp", local.pc->local_description()->sdp}});
  const auto answer = remote.receive();
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer.value("type", ""), "answer");
  ASSERT_TRUE(succeeded(local.pc->set_remote_description({SdpType::answer, answer.value("sdp", "")})));
  ASSERT_TRUE(local.events->wait(kConnectTimeout, [](PeerEvents& e) {
    return e.state == PeerConnectionState::connected;
  })) << "DTLS did not connect";

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    ToneGenerator tone(48000, 1);
    while (!stop) {
      if (!source.capture_frame(tone.next_10ms(), 1)) return;
    }
  });

  // Data channel echo.
  ASSERT_TRUE(echoes->wait([](bool open, auto&) { return open; }));
  const std::vector<std::string> sent = {"one", std::string(1000, 'x'), "three"};
  for (const auto& message : sent) {
    ASSERT_TRUE((*channel)->send(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), false));
  }
  ASSERT_TRUE(echoes->wait([&](bool, auto& got) { return got.size() >= sent.size(); }));
  EXPECT_EQ(echoes->echoes(), sent);

  // Their tone reaches us.
  ASSERT_TRUE(local.events->wait(kConnectTimeout, [](PeerEvents& e) { return !e.tracks.empty(); }));
  {
    NativeAudioStream stream(local.events->tracks.front().receiver_track(), 48000, 1, 20);
    std::vector<double> heard;
    for (int i = 0; i < 200; ++i) {
      auto frame = stream.next_frame(2s);
      ASSERT_TRUE(frame) << "their audio stopped";
      if (i < 100) continue;
      heard.insert(heard.end(), frame->data.begin(), frame->data.end());
    }
    const auto measure = measure_tone(heard, 48000);
    EXPECT_NEAR(measure.frequency_hz, kPeerToneHz, 2.0);
    EXPECT_NEAR(20 * std::log10(measure.rms / (kToneAmplitude / std::sqrt(2.0))), 0.0, 3.0);
  }

  // Our tone reaches them, or with the cryptor on, nothing they can take for it.
  const auto heard = remote.receive();
  ASSERT_TRUE(heard.is_object());
  const double level_db = 20 * std::log10(std::max(heard.value("rms", 0.0), 1e-9) / (kToneAmplitude / std::sqrt(2.0)));
  const bool our_tone = std::abs(heard.value("hz", 0.0) - kToneHz) <= 2.0 && std::abs(level_db) <= 3.0;
  EXPECT_EQ(our_tone, !encrypted) << heard.dump();
  if (encrypted) {
    EXPECT_GT(cryptor->stats().encrypted, 50u);
  }

  stop = true;
  feeder.join();
}

INSTANTIATE_TEST_SUITE_P(Cryptor, AiortcPeerCase, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

} // namespace
} // namespace vorn::media_bindings::testing
