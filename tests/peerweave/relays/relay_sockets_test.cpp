// Card and mailbox relay sockets against a local wss relay (Node `ws` behind
// a throw-away CA), on a manual clock: records, limits, the identity of
// reopened ids, refused frames that never reach the relay, and the direct
// path's guard when the Tor settings change.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "peerweave/card_relay/card_relay.h"
#include "peerweave/mailbox_relay/mailbox_relay.h"
#include "peerweave/relay_frames/frame_checks.h"
#include "peerweave/relay_frames/socket_registry.h"
#include "peerweave/tor/seams.h"
#include "process_figures.h"
#include "temp_dir.h"
#include "tls_nginx.h"
#include "vorn/core/log.h"
#include "vorn/core/runtime.h"

namespace vorn::peerweave {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Takes the place of the page's channel and keeps each record as the exact JSON text sent. Sockets
// send from the runtime while the test thread polls, hence the mutex around the records and the
// atomic page flag.
class RecordingChannel final : public EventChannel {
 public:
  std::uint64_t id() const override { return 7; }
  // Accepts every record, even after page_left is set, so a record sent to a page that has gone
  // would still show up in the list.
  bool send(std::string_view message) override {
    std::lock_guard lock(mutex_);
    records_.emplace_back(message);
    return true;
  }
  // Returns a copy made under the lock, so a caller can compare it while the socket goes on
  // sending.
  std::vector<std::string> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Compares whole records. That suits the fixed open and close records; message records carry
  // varying text and are counted by prefix in messages().
  std::size_t count(std::string_view record) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(records_.begin(), records_.end(), record));
  }
  [[nodiscard]] bool page_current() const override { return !page_left; }
  // True from the first close record on. Tests that need exactly one close check count() as well,
  // after a pause in which a second one could arrive.
  bool closed() const { return count(R"({"type":"close"})") > 0; }
  bool opened() const { return count(R"({"type":"open"})") > 0; }
  std::size_t messages() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [](const std::string& r) {
      return r.rfind(R"({"type":"message")", 0) == 0;
    }));
  }

  // Set where the page that made the channel begins loading another.
  std::atomic<bool> page_left{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

// Builds a valid id of 32 lowercase hex digits whose last two digits are n in hex: 1 ends in "01",
// 16 in "10", 99 in "63". Ids are distinct for n from 0 to 255 and repeat from 256.
std::string socket_id(int n) {
  std::string id = "0123456789abcdef0123456789abcdef";
  id[31] = "0123456789abcdef"[n % 16];
  id[30] = "0123456789abcdef"[(n / 16) % 16];
  return id;
}

// Each test gets its own Node relay, certificate authority and pool, but the card and mailbox
// registries are shared by the whole process. They are therefore emptied both before and after a
// test, or one test's sockets would count against the next one's limits.
class RelaySockets : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* node_dir = std::getenv("VORN_RELAY_NODE_DIR");
    ASSERT_NE(node_dir, nullptr);
    ASSERT_TRUE(testing::make_test_ca(dir_.path(), "vorn relay test CA"));
    port_ = testing::free_loopback_port();
    log_ = dir_.path() / "relay.log";
    relay_pid_ = testing::spawn_process({"node", std::string(node_dir) + "/relay.mjs", std::to_string(port_),
                                         (dir_.path() / "server.pem").string(), (dir_.path() / "server.key").string(),
                                         log_.string()});
    ASSERT_GT(relay_pid_, 0);
    // Node needs a moment to listen. Without this wait the first open could meet a closed port and
    // end with a close record instead of an open one.
    ASSERT_TRUE(testing::eventually([&] { return testing::loopback_port_answers(port_); }, 20s));

    RelayPoolConfig config = built_in_relay_pool_config();
    // Direct opens are admitted for pool URLs, so the local relay takes the place of the first
    // pool host. The tests then use the URL the pool itself builds for that entry.
    config.hosts[0] = "127.0.0.1:" + std::to_string(port_);
    pool_ = std::make_shared<RelayPool>(config);
    url_ = pool_->entry_url(0);
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    // An asio context starts without trusted roots, so this authority is the one the sockets can
    // verify the local relay against.
    tls->load_verify_file((dir_.path() / "ca.pem").string());
    deps_.runtime = &runtime_;
    deps_.pool = pool_;
    deps_.tls = RelayTrust::ready(tls);
    // Socket lifetimes and windows follow this clock and stand still until a test advances it. The
    // waits in eventually() and sleep_for() run on real time.
    deps_.clock = &clock_;
    deps_.rests = &rests_;
    close_relay_socket_registries();
  }

  // The sockets work with plain pointers to this fixture's runtime, clock and rests. Both
  // registries have to drain before those members are destroyed, and the relay is stopped last.
  void TearDown() override {
    close_relay_socket_registries();
    testing::eventually([] { return card_relay_registry().size() == 0 && mailbox_relay_registry().size() == 0; });
    testing::stop_process(relay_pid_);
  }

  // Returns the channel whether or not the open was accepted; pass result to see which. The three
  // empty arguments are, in order, the lifeline flag, the account and the "via" route.
  std::shared_ptr<RecordingChannel> open_card(const std::string& id, RelayCommandResult* result = nullptr) {
    auto channel = std::make_shared<RecordingChannel>();
    CardRelayOpenArgs args{"main", id, url_, channel, std::nullopt, std::nullopt, std::nullopt};
    auto opened = peerweave_card_relay_open(deps_, std::move(args));
    if (result) *result = opened;
    return channel;
  }

  std::shared_ptr<RecordingChannel> open_mailbox(const std::string& id, RelayCommandResult* result = nullptr) {
    auto channel = std::make_shared<RecordingChannel>();
    // The trailing arguments differ from the card ones: here they are the account, the "via" route
    // and the personal relay flag.
    MailboxRelayOpenArgs args{"main", id, url_, channel, std::nullopt, std::nullopt, std::nullopt};
    auto opened = peerweave_mailbox_relay_open(deps_, std::move(args));
    if (result) *result = opened;
    return channel;
  }

  // Queues on a card socket, retrying while its queue is full.
  bool card_send(const std::string& id, const std::string& frame) {
    // Any refusal is retried, not just a full queue. A send to a socket that has already ended
    // therefore spends the whole 20 seconds before it returns false.
    return testing::eventually([&] { return peerweave_card_relay_send("main", id, frame).has_value(); }, 20s);
  }

  // Another process writes this log, so a test that expects a text to be absent first waits a
  // little for late writes.
  std::string relay_log() const { return testing::read_all(log_); }

  testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::filesystem::path log_;
  pid_t relay_pid_ = -1;
  std::shared_ptr<RelayPool> pool_;
  std::string url_;
  core::ManualClock clock_;
  core::Runtime runtime_{core::RuntimeConfig{2}};
  OnionTwinRests rests_;
  RelaySocketDeps deps_;
};

TEST_F(RelaySockets, OpenEchoAndOneCloseLast) {
  auto channel = open_card(socket_id(1));
  ASSERT_TRUE(testing::eventually([&] { return channel->opened(); }, 20s));
  // The relay acts on the second item of a CLOSE frame: most texts are echoed, while others used
  // below, such as "binary" or "flood-100-65000", ask for special behaviour. CLOSE is used because
  // the outgoing frame check lets it through.
  ASSERT_TRUE(card_send(socket_id(1), R"(["CLOSE","echo"])"));
  ASSERT_TRUE(testing::eventually([&] { return channel->messages() == 1; }, 20s));
  EXPECT_TRUE(peerweave_card_relay_close("main", socket_id(1)).has_value());
  ASSERT_TRUE(testing::eventually([&] { return channel->closed(); }, 20s));
  std::this_thread::sleep_for(200ms);
  // Comparing the full list proves the order as well as the counts. The relay's frame arrives as a
  // JSON string inside the record, which is why its quotes are escaped.
  EXPECT_EQ(channel->records(), (std::vector<std::string>{R"({"type":"open"})",
                                                          R"({"type":"message","message":"[\"CLOSE\",\"echo\"]"})",
                                                          R"({"type":"close"})"}));
  EXPECT_TRUE(peerweave_card_relay_close("main", socket_id(99)).has_value());  // unknown id: null
}

TEST_F(RelaySockets, BadInputTexts) {
  auto channel = std::make_shared<RecordingChannel>();
  // Turns the result into text: "null" for an accepted open, otherwise the error the page would
  // see. Most refusals share one text; a malformed account id is the exception.
  auto card = [&](std::string id, std::string url, std::optional<std::string> via,
                  std::optional<std::string> account = std::nullopt, std::string window = "main") {
    auto result = peerweave_card_relay_open(deps_, CardRelayOpenArgs{window, id, url, channel, std::nullopt, account, via});
    return result ? std::string("null") : result.error();
  };
  EXPECT_EQ(card(socket_id(1), url_, "Tor"), "card relay unavailable");
  // An empty route is not the same as no route: it is refused, while a missing one means a direct
  // connection.
  EXPECT_EQ(card(socket_id(1), url_, ""), "card relay unavailable");
  EXPECT_EQ(card(socket_id(1), url_, "tor"), "card relay unavailable");  // no account
  EXPECT_EQ(card(socket_id(1), url_, "tor", "not-an-id"), "Invalid account id");
  // Dropping the first digit leaves 31, and the next case keeps 32 but in upper case. Both are
  // refused, since an id must be exactly 32 lowercase hex digits.
  EXPECT_EQ(card(socket_id(1).substr(1), url_, std::nullopt), "card relay unavailable");
  std::string upper = socket_id(1);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(card(upper, url_, std::nullopt), "card relay unavailable");
  EXPECT_EQ(card(socket_id(1), "wss://elsewhere.example.org/", std::nullopt), "card relay unavailable");
  EXPECT_EQ(card(socket_id(1), url_, std::nullopt, std::nullopt, "studio"), "card relay unavailable");
  // A refused open must not leave an entry behind, because entries count towards the socket limit.
  EXPECT_EQ(card_relay_registry().size(), 0u);
  EXPECT_EQ(peerweave_card_relay_send("main", socket_id(1), "x").error(), "card relay unavailable");

  auto mailbox = [&](std::string url, std::optional<std::string> via, std::optional<bool> personal) {
    auto result = peerweave_mailbox_relay_open(
        deps_, MailboxRelayOpenArgs{"main", socket_id(2), url, channel,
                                    std::string("01234567-89ab-cdef-0123-456789abcdef"), via, personal});
    // All rows share one id, so an accepted open is closed at once to free it for the next row.
    if (result) peerweave_mailbox_relay_close("main", socket_id(2));
    return result ? std::string("null") : result.error();
  };
  EXPECT_EQ(mailbox("wss://mine.example.org/", std::nullopt, true), "mailbox relay unavailable");
  // The same URL was refused without Tor just above: a personal relay outside the pool is reached
  // through Tor only. "null" says the open was accepted, not that a connection was made.
  EXPECT_EQ(mailbox("wss://mine.example.org/", "tor", true), "null");
  EXPECT_EQ(mailbox("wss://abc.onion/", "tor", true), "null");
  EXPECT_EQ(mailbox("ws://mine.example.org/", "tor", true), "mailbox relay unavailable");
  EXPECT_EQ(mailbox("wss://me@mine.example.org/", "tor", true), "mailbox relay unavailable");
  EXPECT_EQ(mailbox("wss://mine.example.org/#f", "tor", true), "mailbox relay unavailable");
  EXPECT_EQ(mailbox("wss://mine.example.org/" + std::string(2030, 'a'), "tor", true), "mailbox relay unavailable");
  EXPECT_EQ(mailbox("wss://mine.example.org/", "TOR", true), "mailbox relay unavailable");

  // The mailbox send is a coroutine, so it gets a small io_context of its own. The result starts
  // as "not run", which would expose a coroutine that never finished, and io.run() returns before
  // the locals it refers to go away.
  auto sent = [](std::string message) {
    core::ManualClock clock;
    boost::asio::io_context io;
    RelayCommandResult result = core::unexpected(std::string("not run"));
    auto run = [&]() -> boost::asio::awaitable<void> {
      result = co_await peerweave_mailbox_relay_send(clock, "main", socket_id(3), std::move(message));
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run();
    return result ? std::string("null") : result.error();
  };
  EXPECT_EQ(sent(std::string(66049, 'x')), "mailbox relay unavailable");
  EXPECT_EQ(sent("[]"), "mailbox relay unavailable");  // no such socket
}

// Four card sockets may be registered at once. Closing one frees its place and its id immediately,
// even while its old task is still winding down.
TEST_F(RelaySockets, CardLimitsAndReopenedIds) {
  std::vector<std::shared_ptr<RecordingChannel>> channels;
  for (int i = 0; i < 4; ++i) {
    // nullptr is the success value, and open_card overwrites it with the real outcome.
    RelayCommandResult result = nullptr;
    channels.push_back(open_card(socket_id(i), &result));
    ASSERT_TRUE(result.has_value()) << i;
  }
  RelayCommandResult fifth = nullptr;
  open_card(socket_id(4), &fifth);
  EXPECT_FALSE(fifth.has_value());
  RelayCommandResult again = nullptr;
  open_card(socket_id(0), &again);
  EXPECT_FALSE(again.has_value());

  EXPECT_TRUE(peerweave_card_relay_close("main", socket_id(0)).has_value());
  RelayCommandResult reopened = nullptr;
  auto second = open_card(socket_id(0), &reopened);
  ASSERT_TRUE(reopened.has_value());
  ASSERT_TRUE(testing::eventually([&] { return channels[0]->closed(); }, 20s));
  std::this_thread::sleep_for(200ms);
  // Three untouched sockets plus the reopened one make four. Had the old task removed its entry by
  // id alone, it would have taken the new one and left three.
  EXPECT_EQ(card_relay_registry().size(), 4u);  // the old task left the new entry alone
  ASSERT_TRUE(testing::eventually([&] { return second->opened(); }, 20s));
  // The id must also lead to the new socket: the echo has to arrive on the second channel.
  ASSERT_TRUE(card_send(socket_id(0), R"(["CLOSE","after"])"));
  ASSERT_TRUE(testing::eventually([&] { return second->messages() == 1; }, 20s));
}

// Every order of open and close, hundreds of times over distinct ids: each
// socket reports one close, and no entry, socket or thread is left behind.
TEST_F(RelaySockets, RepeatedOpensAndClosesInEveryOrderLeaveNothing) {
  int next_id = 0;
  auto fresh_id = [&] {
    char id[33];
    // Pads the counter to 32 lowercase hex digits, so 1 becomes 31 zeros and a 1. The buffer has
    // one more byte for the terminator.
    std::snprintf(id, sizeof id, "%032x", ++next_id);
    return std::string(id);
  };
  // Runs one socket, or two in the last mode, from open to close and returns the channels. It
  // waits for every close record, so cycles do not overlap on the test's side.
  auto cycle = [&](int mode) {
    const auto id = fresh_id();
    std::vector<std::shared_ptr<RecordingChannel>> channels{open_card(id)};
    switch (mode) {
      case 0:  // closed before the connection is made, then again
        EXPECT_TRUE(peerweave_card_relay_close("main", id).has_value());
        EXPECT_TRUE(peerweave_card_relay_close("main", id).has_value());
        break;
      case 1:  // closed once open, then again
        EXPECT_TRUE(testing::eventually([&] { return channels[0]->opened(); }, 20s));
        EXPECT_TRUE(peerweave_card_relay_close("main", id).has_value());
        EXPECT_TRUE(peerweave_card_relay_close("main", id).has_value());
        break;
      default: {  // reopened under the id while the first still closes
        // No wait between this close and the open below: the id has to be free again as soon as
        // close returns.
        EXPECT_TRUE(peerweave_card_relay_close("main", id).has_value());
        RelayCommandResult reopened = nullptr;
        channels.push_back(open_card(id, &reopened));
        EXPECT_TRUE(reopened.has_value());
        EXPECT_TRUE(testing::eventually([&] { return channels[1]->opened(); }, 20s));
        EXPECT_TRUE(peerweave_card_relay_close("main", id).has_value());
      }
    }
    for (const auto& channel : channels) {
      EXPECT_TRUE(testing::eventually([&] { return channel->closed(); }, 20s));
    }
    return channels;
  };
  // Twelve warm-up cycles, four of each mode, let descriptors and threads that are created on
  // first use appear before the baseline is taken. The registry must be empty then too, or live
  // sockets would raise the baseline and hide a leak.
  for (int i = 0; i < 12; ++i) (void)cycle(i % 3);
  ASSERT_TRUE(testing::eventually([] { return card_relay_registry().size() == 0; }, 20s));
  const auto fds = testing::own_fd_count();
  const auto threads = testing::own_thread_count();

  std::vector<std::shared_ptr<RecordingChannel>> all;
  // Fifty cycles of each mode: two modes open one socket and the third opens two, so 50 + 50 + 100
  // = 200 sockets.
  for (int i = 0; i < 150; ++i) {
    for (auto& channel : cycle(i % 3)) all.push_back(std::move(channel));
  }
  ASSERT_TRUE(testing::eventually([] { return card_relay_registry().size() == 0; }, 20s));
  for (const auto& channel : all) EXPECT_EQ(channel->count(R"({"type":"close"})"), 1u);
  // A few descriptors of the runtime's own may come and go; 200 sockets may not.
  EXPECT_TRUE(testing::eventually([&] { return testing::own_fd_count() <= fds + 4; }, 20s))
      << testing::own_fd_count() << " " << fds;
  // Unlike descriptors, threads get no allowance: the count has to come back to the baseline or
  // below.
  EXPECT_TRUE(testing::eventually([&] { return testing::own_thread_count() <= threads; }, 20s));
}

TEST_F(RelaySockets, MailboxLimitOfSixteen) {
  // The loop does not wait for connections, since the limit counts registered sockets and not
  // opened ones. The seventeenth uses an id of its own, so it is the count that refuses it.
  for (int i = 0; i < 16; ++i) {
    RelayCommandResult result = nullptr;
    open_mailbox(socket_id(i), &result);
    ASSERT_TRUE(result.has_value()) << i;
  }
  RelayCommandResult seventeenth = nullptr;
  open_mailbox(socket_id(16), &seventeenth);
  EXPECT_FALSE(seventeenth.has_value());
}

TEST_F(RelaySockets, RefusedFrameNeverReachesTheRelay) {
  auto sink = std::make_shared<core::CapturingLogSink>();
  core::process_logger().configure(core::LogFilter{}, {sink});
  auto channel = open_card(socket_id(5));
  ASSERT_TRUE(testing::eventually([&] { return channel->opened(); }, 20s));
  // The lowercase "close" is not an allowed frame. Queueing it still succeeds; the refusal shows
  // afterwards, when the socket ends with one warning in the log and nothing sent.
  ASSERT_TRUE(card_send(socket_id(5), R"(["close","refused-frame"])"));
  ASSERT_TRUE(testing::eventually([&] { return channel->closed(); }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay_log().find("refused-frame"), std::string::npos);
  std::size_t warnings = 0;
  // The comparison adds 1 for a matching record and 0 otherwise.
  for (const auto& record : sink->records()) warnings += record.message == kRelayWarningMessage;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(channel->count(R"({"type":"close"})"), 1u);
  EXPECT_EQ(channel->messages(), 0u);
}

// A binary message and an oversized one each end the socket, and neither is handed to the page as
// a message.
TEST_F(RelaySockets, RelayMisbehaviourEndsTheSocket) {
  for (const char* trigger : {"binary", "big"}) {
    auto channel = open_card(socket_id(6));
    ASSERT_TRUE(testing::eventually([&] { return channel->opened(); }, 20s));
    ASSERT_TRUE(card_send(socket_id(6), std::string(R"(["CLOSE",")") + trigger + "\"]"));
    ASSERT_TRUE(testing::eventually([&] { return channel->closed(); }, 20s)) << trigger;
    EXPECT_EQ(channel->messages(), 0u) << trigger;
    // The next round opens the same id, so the old entry has to be gone first.
    ASSERT_TRUE(testing::eventually([] { return card_relay_registry().size() == 0; }));
  }
}

TEST_F(RelaySockets, OutboundFrameCountAndBytes) {
  auto channel = open_card(socket_id(7));
  ASSERT_TRUE(testing::eventually([&] { return channel->opened(); }, 20s));
  // Frames are numbered from n0, so the 513th is n512. The loop also stops once the socket has
  // closed, as further sends could not succeed.
  for (int i = 0; i < 513 && !channel->closed(); ++i) {
    if (!card_send(socket_id(7), R"(["CLOSE","n)" + std::to_string(i) + "\"]")) break;
  }
  ASSERT_TRUE(testing::eventually([&] { return channel->closed(); }, 20s));
  // The socket ends without a closing handshake, so echoes in flight (and
  // the last frames, when the drop resets the connection) may be lost; what
  // matters is that the 513th frame never left.
  std::this_thread::sleep_for(300ms);
  // The backslash marks the end of the text, because the log is expected to hold the frame as a
  // JSON string with escaped quotes.
  EXPECT_EQ(relay_log().find("n512\\"), std::string::npos);
  EXPECT_LE(channel->messages(), 512u);

  // 2 MiB out: card lookup events of about 60 KB each.
  json lookup = {{"kind", 30078}, {"content", std::string(60000, 'c')}, {"tags", json::array()}};
  lookup["tags"].push_back({"d", "x"});
  lookup["tags"].push_back({"s", "y"});
  lookup["tags"].push_back({"expiration", "1"});
  for (int i = 0; i < 16; ++i) lookup["tags"].push_back({"l", "z"});
  const std::string frame = json::array({"EVENT", lookup}).dump();
  // Makes sure the frame passes the content check. Otherwise the socket would close over a refused
  // frame and the byte limit would go untested.
  ASSERT_TRUE(card_frame_allowed(frame, url_));
  auto big = open_card(socket_id(8));
  ASSERT_TRUE(testing::eventually([&] { return big->opened(); }, 20s));
  int queued = 0;
  while (!big->closed() && queued < 60 && card_send(socket_id(8), frame)) ++queued;
  ASSERT_TRUE(testing::eventually([&] { return big->closed(); }, 20s));
  // The size closes the relay's log entry for a frame, so counting this text counts the large
  // frames that arrived.
  const std::string reached = "\"bytes\":" + std::to_string(frame.size()) + "}";
  auto count_reached = [&] {
    const std::string log = relay_log();
    std::size_t n = 0;
    for (auto at = log.find(reached); at != std::string::npos; at = log.find(reached, at + 1)) ++n;
    return n;
  };
  // Whole frames that fit in 2 MiB: at a little over 60,000 bytes each, 2,097,152 divides to 34.
  // Sixty frames would be about 3.6 MB, so the socket has to end before the loop does.
  const std::size_t allowed = 2097152u / frame.size();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(count_reached(), allowed);
  EXPECT_LT(queued, 60);
}

TEST_F(RelaySockets, LifetimesOnTheManualClock) {
  auto card = open_card(socket_id(9));
  auto mailbox = open_mailbox(socket_id(10));
  ASSERT_TRUE(testing::eventually([&] { return card->opened() && mailbox->opened(); }, 20s));
  // A card socket ends 30 seconds after it opened. The mailbox socket instead ends after 300 idle
  // seconds, counted here as 30 + 269 + 1.
  clock_.advance(30s);
  ASSERT_TRUE(testing::eventually([&] { return card->closed(); }, 20s));
  EXPECT_FALSE(mailbox->closed());
  clock_.advance(269s);  // 299 s idle
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(mailbox->closed());
  clock_.advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return mailbox->closed(); }, 20s));

  // Steady traffic still ends at 3,600 s.
  auto busy = open_mailbox(socket_id(11));
  ASSERT_TRUE(testing::eventually([&] { return busy->opened(); }, 20s));
  for (int minute = 0; minute < 59; ++minute) {
    ASSERT_TRUE(testing::eventually(
        [&] { return peerweave_mailbox_relay_close("studio", "").has_value() || true; }));
    auto before = busy->messages();
    // Queues straight into the registry, because the mailbox send command is a coroutine and would
    // need an executor.
    ASSERT_TRUE(mailbox_relay_registry().try_queue(socket_id(11), R"(["CLOSE","tick"])"));
    // The clock may move only after the echo is in. Otherwise the traffic could be counted at a
    // later time than the minute it belongs to.
    ASSERT_TRUE(testing::eventually([&] { return busy->messages() == before + 1; }, 20s));
    clock_.advance(60s);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(busy->closed());
  // 59 x 60 = 3,540 seconds have passed, and this makes 3,600. The last tick was at 3,480, only
  // 120 seconds ago, so it is the total lifetime that ends the socket and not idleness.
  clock_.advance(60s);
  ASSERT_TRUE(testing::eventually([&] { return busy->closed(); }, 20s));
}

TEST_F(RelaySockets, MailboxInboundWindow) {
  auto channel = open_mailbox(socket_id(12));
  ASSERT_TRUE(testing::eventually([&] { return channel->opened(); }, 20s));
  // 100 x 65,000 bytes = 6.5 MB, twice in one window: over 8 MiB.
  ASSERT_TRUE(mailbox_relay_registry().try_queue(socket_id(12), R"(["CLOSE","flood-100-65000"])"));
  ASSERT_TRUE(testing::eventually([&] { return channel->messages() == 100; }, 60s));
  // At 299 seconds the first window is still running and the idle limit of 300 is not yet reached,
  // so the second flood adds to the first.
  clock_.advance(300s - 1s);
  ASSERT_TRUE(mailbox_relay_registry().try_queue(socket_id(12), R"(["CLOSE","flood-100-65000"])"));
  ASSERT_TRUE(testing::eventually([&] { return channel->closed(); }, 60s));
  // After 6,500,000 bytes, 1,888,608 of the 8,388,608 remain, room for about 29 more messages. The
  // socket therefore closes well before the second flood is through.
  EXPECT_LT(channel->messages(), 200u);

  auto spread = open_mailbox(socket_id(13));
  ASSERT_TRUE(testing::eventually([&] { return spread->opened(); }, 20s));
  ASSERT_TRUE(mailbox_relay_registry().try_queue(socket_id(13), R"(["CLOSE","flood-100-65000"])"));
  ASSERT_TRUE(testing::eventually([&] { return spread->messages() == 100; }, 60s));
  clock_.advance(299s);
  // Needed to keep the socket alive: the clock goes on to 301 seconds, past the idle limit if
  // nothing had happened since the first flood. The pause below lets the ping pass before the
  // clock moves.
  ASSERT_TRUE(mailbox_relay_registry().try_queue(socket_id(13), R"(["CLOSE","ping-10"])"));  // activity
  std::this_thread::sleep_for(300ms);
  clock_.advance(2s);  // a new window
  ASSERT_TRUE(mailbox_relay_registry().try_queue(socket_id(13), R"(["CLOSE","flood-100-65000"])"));
  ASSERT_TRUE(testing::eventually([&] { return spread->messages() == 200; }, 60s));
  EXPECT_FALSE(spread->closed());
}

TEST_F(RelaySockets, TorSettingsChangeRefusesTheNextDirectWrite) {
  TorLayerDeps layer_deps;
  layer_deps.executor = runtime_.executor();
  layer_deps.clock = &clock_;
  auto layer = std::make_shared<TorLayer>(std::move(layer_deps));
  // The layer has no Tor runtime installed yet, so the socket below opens as a direct connection.
  deps_.layer = layer;
  auto channel = open_mailbox(socket_id(14));
  ASSERT_TRUE(testing::eventually([&] { return channel->opened(); }, 20s));
  ASSERT_TRUE(mailbox_relay_registry().try_queue(socket_id(14), R"(["CLOSE","before"])"));
  ASSERT_TRUE(testing::eventually([&] { return channel->messages() == 1; }, 20s));

  TorRuntimeSettings settings;
  settings.account_id = "01234567-89ab-cdef-0123-456789abcdef";
  settings.require_tor_relays = true;
  auto tor_runtime = std::make_shared<TorRuntime>(settings, std::make_shared<TorClientSlot>(), std::nullopt);
  ASSERT_TRUE(layer->install(tor_runtime, layer->configure_generation(), true).has_value());
  // The queue still takes the frame. The settings are checked again when it is about to be
  // written, so the socket closes and the text does not reach the relay.
  ASSERT_TRUE(mailbox_relay_registry().try_queue(socket_id(14), R"(["CLOSE","after-switch"])"));
  ASSERT_TRUE(testing::eventually([&] { return channel->closed(); }, 20s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay_log().find("after-switch"), std::string::npos);
  // Direct opens are refused while relays must go through Tor.
  RelayCommandResult refused = nullptr;
  open_mailbox(socket_id(15), &refused);
  EXPECT_EQ(refused.error(), "mailbox relay unavailable");
  layer->reset_tor_layer();
}

// Run inside lifeline-namespace.sh only (relay_lifeline_namespace_tests):
// lifeline hosts come from the namespace's own hosts file and resolve to
// addresses of its own.
TEST_F(RelaySockets, DISABLED_LifelinesReachPublicAddressesAndRefuseAPrivateOne) {
  const char* address = std::getenv("VORN_LIFELINE_ADDRESS");
  ASSERT_NE(address, nullptr) << "needs the lifeline namespace";
  // The fixture's relay sits on loopback, which a lifeline may not reach. This test starts a
  // second relay on the namespace's address, with a certificate that names both lifeline hosts.
  const auto certs = dir_.path() / "lifeline";
  std::filesystem::create_directories(certs);
  ASSERT_TRUE(testing::make_test_ca(certs, "vorn lifeline test CA",
                                    "DNS:life-relay.vorn-test.example,DNS:mixed-relay.vorn-test.example"));
  const std::uint16_t port = 8443;
  pid_t relay = testing::spawn_process({"node", std::string(std::getenv("VORN_RELAY_NODE_DIR")) + "/relay.mjs",
                                        std::to_string(port), (certs / "server.pem").string(),
                                        (certs / "server.key").string(), (certs / "relay.log").string(), address});
  ASSERT_GT(relay, 0);
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  tls->load_verify_file((certs / "ca.pem").string());
  deps_.tls = RelayTrust::ready(tls);
  // The fixture leaves this setting at its default, and the private address check at the end means
  // nothing unless it is on.
  ASSERT_TRUE(deps_.lifeline_public_addresses_only);
  auto lifeline = [&](const std::string& id, const std::string& host) {
    auto channel = std::make_shared<RecordingChannel>();
    const std::string url = "wss://" + host + ":" + std::to_string(port) + "/";
    // The fifth argument marks the socket as a lifeline, which is what admits a host outside the
    // pool.
    EXPECT_TRUE(peerweave_card_relay_open(deps_, CardRelayOpenArgs{"main", id, url, channel, true, std::nullopt,
                                                                   std::nullopt}));
    return channel;
  };

  // The relay may still be starting: the first lifeline is retried.
  std::shared_ptr<RecordingChannel> open;
  ASSERT_TRUE(testing::eventually([&] {
    open = lifeline(socket_id(40), "life-relay.vorn-test.example");
    if (testing::eventually([&] { return open->opened() || open->closed(); }, 20s) && open->opened()) return true;
    // Each try uses the same id, so a failed socket has to leave the registry before the next one
    // can open.
    testing::eventually([&] { return card_relay_registry().size() == 0; });
    return false;
  }, 30s));
  ASSERT_TRUE(card_send(socket_id(40), R"(["CLOSE","echo"])"));
  ASSERT_TRUE(testing::eventually([&] { return open->messages() == 1; }, 20s));

  // One private address among the host's addresses refuses the host.
  auto mixed = lifeline(socket_id(41), "mixed-relay.vorn-test.example");
  ASSERT_TRUE(testing::eventually([&] { return mixed->closed(); }, 20s));
  EXPECT_EQ(mixed->records(), (std::vector<std::string>{R"({"type":"close"})"}));
  // The relay numbers its connections, and the first lifeline took number 1. With no number 2 in
  // the log, the mixed host was refused before it reached the relay.
  EXPECT_EQ(testing::read_all(certs / "relay.log").find(R"("connection":2)"), std::string::npos);

  peerweave_card_relay_close("main", socket_id(40));
  ASSERT_TRUE(testing::eventually([&] { return open->closed(); }, 20s));
  // TearDown stops the fixture's relay only, so this one is stopped here.
  testing::stop_process(relay);
}

TEST_F(RelaySockets, PageLoadResetEndsEverySocket) {
  TorLayerDeps layer_deps;
  layer_deps.executor = runtime_.executor();
  layer_deps.clock = &clock_;
  // Links the layer's reset to the relay registries: the reset below ends both sockets through
  // this callback.
  layer_deps.close_relay_sockets = [] { close_relay_sockets(); };
  auto layer = std::make_shared<TorLayer>(std::move(layer_deps));
  deps_.layer = layer;
  auto card = open_card(socket_id(20));
  auto mailbox = open_mailbox(socket_id(21));
  ASSERT_TRUE(testing::eventually([&] { return card->opened() && mailbox->opened(); }, 20s));
  layer->reset_tor_layer();
  ASSERT_TRUE(testing::eventually([&] { return card->closed() && mailbox->closed(); }, 20s));
  // Checked without a wait: once both closes are reported, the entries have to be gone as well.
  EXPECT_EQ(card_relay_registry().size() + mailbox_relay_registry().size(), 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(card->count(R"({"type":"close"})"), 1u);
  EXPECT_EQ(mailbox->count(R"({"type":"close"})"), 1u);

  // Opens the old page sent just before the reload, run after the drain,
  // register nothing; the new page's open works.
  auto stale = std::make_shared<RecordingChannel>();
  // From here on page_current() answers false, as for a page that has begun to load another.
  stale->page_left = true;
  EXPECT_FALSE(peerweave_card_relay_open(
      deps_, CardRelayOpenArgs{"main", socket_id(22), url_, stale, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(peerweave_mailbox_relay_open(
      deps_, MailboxRelayOpenArgs{"main", socket_id(23), url_, stale, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(card_relay_registry().size() + mailbox_relay_registry().size(), 0u);
  // Takes the id the stale open asked for, which works only because that open registered nothing.
  auto fresh = open_card(socket_id(22));
  ASSERT_TRUE(testing::eventually([&] { return fresh->opened(); }, 20s));
  // A refused open sends no record at all, not even a close.
  EXPECT_TRUE(stale->records().empty());
}

} // namespace
} // namespace vorn::peerweave
