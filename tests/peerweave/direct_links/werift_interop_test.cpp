// A direct link between our WebRTC kit and werift, a data-channel peer of
// another maker (Node), on the addresses of a veth pair in a network
// namespace the test made. werift speaks the link's framing itself: it reads
// the frames we send (1, 16,381 and 262,218 bytes) and we read its frames.
// The test carries the signals and signs werift's answer with the peer's key.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <vorn/core/base64.h>

#include "../direct/direct_test_support.h"
#include "link_events.h"
#include "peerweave/direct_links/link_kit.h"
#include "peerweave/direct_links/link_task.h"

extern char** environ;

namespace vorn::peerweave {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kSession(64, 'e');

// werift's peer.mjs with its stdin and stdout on pipes; JSON lines both ways.
class NodePeer {
 public:
  explicit NodePeer(const std::string& dir) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = dir + "/peer.mjs";
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
    if (::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~NodePeer() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) ::close(from_);
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }

  void send(const nlohmann::json& record) {
    const auto line = record.dump() + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The first record holding `key` after the first `skip` of them.
  std::optional<nlohmann::json> wait(const std::string& key, std::size_t skip = 0, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& record : records_) {
        if (record.contains(key) && seen++ == skip) {
          found = record;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<nlohmann::json> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const auto n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        auto record = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        if (record.is_discarded()) continue;
        {
          std::lock_guard lock(mutex_);
          records_.push_back(std::move(record));
        }
        changed_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> records_;
};

std::vector<std::uint8_t> payload(std::size_t length, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 11 + 1);
  bytes[0] = first;
  return bytes;
}

std::string base64_of(const std::vector<std::uint8_t>& bytes) {
  return core::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// werift's answer with the candidate lines a "direct" link admits.
std::string admitted_lines(const std::string& sdp) {
  std::string out;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.starts_with("a=candidate:") && !candidate_allowed_for_route(line.substr(2), Route::direct)) continue;
    if (line == "a=end-of-candidates") continue;
    out += line + "\r\n";
  }
  return out;
}

TEST(WeriftInterop, WeriftReadsOurFramesAndWeReadItsFrames) {
  const char* dir = std::getenv("VORN_WERIFT_PEER_DIR");
  ASSERT_NE(dir, nullptr);
  NodePeer werift(dir);
  ASSERT_TRUE(werift.started());

  core::Runtime runtime(core::RuntimeConfig{2});
  DirectLayerState layer({});
  ASSERT_TRUE(layer.configure({"main", std::string(kAccountA), "device-a", Mode::fallback,
                               {{std::string(kAccountB), "device-b", core::to_lower_hex(key_from(2).public_key())}},
                               {}}));
  DirectLinkKit kit;
  LinkEnvironment environment;
  environment.layer = &layer;
  environment.runtime = &runtime;
  environment.peers = &kit;
  environment.endpoint_key = [](std::string_view, std::string_view) -> SignalResult<SigningKey> {
    return key_from(1);
  };
  LinkInbox inbox;
  BeginRequest begin;
  begin.window = "main";
  begin.account_id = std::string(kAccountA);
  begin.peer_account = std::string(kAccountB);
  begin.peer_device = "device-b";
  begin.session_id = kSession;
  begin.events = inbox.sink();

  auto offer = begin_direct_link(environment, begin);
  ASSERT_TRUE(offer) << offer.error();
  werift.send({{"offer", offer->description.sdp}});
  auto answered = werift.wait("answer");
  ASSERT_TRUE(answered) << nlohmann::json(werift.records()).dump();
  LinkIdentity peer = identity_b();
  peer.session_id = kSession;
  auto answer = sign_description(peer, key_from(2), true, admitted_lines((*answered)["answer"]));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(apply_direct_answer(environment, "main", offer->id, *answer));
  // Candidates gathered after the offer went out reach werift one by one.
  if (auto batch = inbox.wait("candidates", 0, 6s)) {
    for (const auto& candidate : (*batch)["batch"]["candidates"]) werift.send({{"candidate", candidate}});
  }

  ASSERT_TRUE(inbox.wait("ready")) << nlohmann::json(werift.records()).dump();
  ASSERT_TRUE(werift.wait("open"));

  const std::vector<std::vector<std::uint8_t>> ours = {payload(1, 0), payload(16'381, 0), payload(262'218, 1)};
  for (const auto& bytes : ours) ASSERT_TRUE(send_direct_payload(environment, "main", offer->id, bytes));
  for (std::size_t i = 0; i < ours.size(); ++i) {
    auto frame = werift.wait("frame", i);
    ASSERT_TRUE(frame) << i << " " << nlohmann::json(werift.records()).dump().substr(0, 2000);
    EXPECT_EQ((*frame)["frame"], base64_of(ours[i])) << i;
  }
  EXPECT_FALSE(werift.wait("error", 0, 0s));

  const std::vector<std::vector<std::uint8_t>> theirs = {payload(16'381, 0), payload(66'048, 0),
                                                         payload(262'218, 1)};
  for (const auto& bytes : theirs) werift.send({{"send", base64_of(bytes)}});
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    auto packet = inbox.wait("packet", i);
    ASSERT_TRUE(packet) << i;
    EXPECT_EQ((*packet)["bytes"].get<std::vector<std::uint8_t>>(), theirs[i]) << i;
  }

  ASSERT_TRUE(close_direct_link(environment, "main", offer->id));
  EXPECT_TRUE(inbox.wait("closed"));
  EXPECT_TRUE(werift.wait("closed"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inbox.count("closed"), 1u);
  EXPECT_EQ(layer.link_count(), 0u);
  kit.release();
}

} // namespace
} // namespace vorn::peerweave
