// A flood of packet events from four peers over real TCP into a real page:
// the readers ask the channel for room before each next read, so the host
// holds a bounded backlog while the peers' sockets fill and hold them back,
// every packet reaches the page, and the host's memory goes back near where
// it started once the flood is over.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_core.h"
#include "harness.h"

namespace vorn::shell::testing {
namespace {

using namespace std::chrono_literals;

// The readers stand in for a producer on a thread of its own: each blocks until
// the channel gives room, and gives up once `still_wanted` says no.
using WhenRoom = std::function<void(std::function<void()>)>;
bool wait_for_room_on_this_thread(const WhenRoom& when_room, const std::function<bool()>& still_wanted) {
  struct Room {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
  };
  auto room = std::make_shared<Room>();
  when_room([room] {
    {
      std::lock_guard lock(room->mutex);
      room->ready = true;
    }
    room->changed.notify_all();
  });
  std::unique_lock lock(room->mutex);
  for (;;) {
    if (room->changed.wait_for(lock, 100ms, [&] { return room->ready; })) return true;
    lock.unlock();
    const bool wanted = still_wanted();
    lock.lock();
    if (!wanted) return room->ready;
  }
}

constexpr int kLinks = 4;
constexpr std::size_t kPacketBytes = 256 * 1024;
// Each peer offers its packets as fast as its socket takes them: together
// several times what the page's backlog may hold, so the readers must wait.
// Under AddressSanitizer, where every step is slower, a smaller flood.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
constexpr int kPacketsPerLink = 8;
#else
constexpr bool kSanitized = false;
constexpr int kPacketsPerLink = 24;
#endif

// The resident size of this process, in bytes.
std::size_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A loopback TCP pair: the peer's end and the host's.
struct Link {
  int peer = -1;
  int host = -1;
};

Link make_link() {
  Link link;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listener);
    return link;
  }
  link.peer = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(link.peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(listener);
    return link;
  }
  link.host = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return link;
}

bool read_exactly(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const auto got = ::recv(fd, out, size, 0);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The packet event as the links write it: {"type":"packet","id":…,"bytes":[…]}.
std::string packet_event(int link, const std::vector<std::uint8_t>& packet) {
  std::string text = R"({"type":"packet","id":"link-)" + std::to_string(link) + R"(","bytes":[)";
  text.reserve(text.size() + packet.size() * 4 + 2);
  for (std::size_t i = 0; i < packet.size(); ++i) {
    if (i != 0) text.push_back(',');
    text += std::to_string(packet[i]);
  }
  text += "]}";
  return text;
}

TEST(PageBacklog, AFloodOfFourLinksIsHeldBackAndTheHostGivesItsMemoryBack) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.wait_ready("main"));
  auto& backlog = *h.app().core().backlog;
  // One channel per link; the page counts what it takes.
  std::vector<Channel> channels;
  ASSERT_TRUE(h.eval("main", "window.__flood = { messages: 0, bytes: 0 }; return 1;"));
  for (int i = 0; i < kLinks; ++i) {
    ASSERT_TRUE(h.eval("main", R"JS(
      const channel = new __VORN__.Channel((message) => {
        window.__flood.messages += 1;
        window.__flood.bytes += message.bytes.length;
      });
      return await __VORN__.core.invoke('keep', { onEvent: channel });
    )JS"));
    ASSERT_TRUE(h.kept_channel());
    channels.push_back(*h.kept_channel());
  }

  std::vector<Link> links;
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(make_link());
    ASSERT_GE(links.back().host, 0);
  }
  h.pump_for(200);
  const std::size_t start_rss = rss_bytes();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> sent_events{0};
  std::atomic<std::uint64_t> waits{0};  // reads put off until the page caught up
  std::atomic<std::size_t> peak_backlog{0};
  std::atomic<std::size_t> largest_event{0};
  std::atomic<int> peers_done{0};
  std::vector<std::thread> peers;
  std::vector<std::thread> readers;
  for (int i = 0; i < kLinks; ++i) {
    // The peer offers its 256 KiB packets as fast as its socket takes them.
    peers.emplace_back([&, fd = links[i].peer, seed = i] {
      struct Done {
        std::atomic<int>& count;
        ~Done() { ++count; }
      } done{peers_done};
      std::vector<std::uint8_t> frame(4 + kPacketBytes);
      frame[0] = 0;
      frame[1] = static_cast<std::uint8_t>(kPacketBytes >> 16);
      frame[2] = static_cast<std::uint8_t>(kPacketBytes >> 8);
      frame[3] = static_cast<std::uint8_t>(kPacketBytes);
      for (std::size_t b = 0; b < kPacketBytes; ++b) frame[4 + b] = static_cast<std::uint8_t>((b * 7 + seed) & 0xff);
      for (int k = 0; k < kPacketsPerLink; ++k) {
        std::size_t off = 0;
        while (off < frame.size()) {
          const auto put = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
          if (put <= 0) return;
          off += static_cast<std::size_t>(put);
        }
        written += kPacketBytes;
      }
      ::shutdown(fd, SHUT_WR);
    });
    // The host's side: a frame, its event, then room before the next read.
    readers.emplace_back([&, fd = links[i].host, link = i, channel = channels[i]] {
      std::vector<std::uint8_t> header(4);
      std::vector<std::uint8_t> packet(kPacketBytes);
      while (read_exactly(fd, header.data(), 4)) {
        const std::size_t length = (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) | header[3];
        if (length != kPacketBytes || !read_exactly(fd, packet.data(), length)) return;
        const auto event = packet_event(link, packet);
        largest_event = std::max(largest_event.load(), event.size());
        if (!channel.send_json_text(event)) return;
        ++sent_events;
        const auto held = backlog.total_bytes();
        for (auto peak = peak_backlog.load(); held > peak && !peak_backlog.compare_exchange_weak(peak, held);) {
        }
        // Room is given at once on this thread when there is some.
        const auto when_room = [&channel, &waits](std::function<void()> ready) {
          auto at_once = std::make_shared<std::atomic<bool>>(false);
          channel.when_room([ready = std::move(ready), at_once] {
            at_once->store(true);
            ready();
          });
          if (!at_once->load()) ++waits;
        };
        if (!wait_for_room_on_this_thread(when_room, [&stop] { return !stop.load(); })) return;
      }
    });
  }

  std::size_t peak_rss = start_rss;
  // Guards only: the flood ends by itself once the peers have sent it all.
  const auto guard = std::chrono::steady_clock::now() + 240s;
  auto watch_until = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < guard) {
      h.pump_for(50);
      peak_rss = std::max(peak_rss, rss_bytes());
    }
    return done();
  };
  EXPECT_TRUE(watch_until([&] { return peers_done.load() == kLinks; })) << "the peers never got their flood out";
  // What the sockets still hold is read and handed on.
  EXPECT_TRUE(watch_until([&] { return sent_events.load() * kPacketBytes >= written.load(); }));
  for (auto& peer : peers) peer.join();
  for (auto& link : links) ::shutdown(link.host, SHUT_RD);
  stop = true;
  for (auto& reader : readers) reader.join();

  // Everything the peers got through reaches the page; nothing is dropped.
  const std::uint64_t events = sent_events.load();
  EXPECT_EQ(written.load(), std::uint64_t{kLinks} * kPacketsPerLink * kPacketBytes);
  ASSERT_TRUE(h.pump_until([&] {
    auto taken = h.eval("main", "return window.__flood.messages;");
    return taken && taken->get<std::uint64_t>() == events;
  }, 120000));
  auto taken_bytes = h.eval("main", "return window.__flood.bytes;");
  ASSERT_TRUE(taken_bytes);
  EXPECT_EQ(taken_bytes->get<std::uint64_t>(), written.load());
  // Once the page has it all, the host holds nothing of it.
  ASSERT_TRUE(h.pump_until([&] { return backlog.total_bytes() == 0; }, 30000)) << backlog.total_bytes();
  const std::size_t end_rss = rss_bytes();

  std::cout << "flood: " << written.load() / (1 << 20) << " MiB in " << events << " events, " << waits.load()
            << " reads put off; backlog peak " << peak_backlog.load() / (1 << 20) << " MiB; host RSS start "
            << start_rss / (1 << 20) << " MiB, peak " << peak_rss / (1 << 20) << " MiB, after "
            << end_rss / (1 << 20) << " MiB\n";
  // The page could not keep up: readers waited, and the backlog stayed within
  // its limit and the one event each reader may send past it.
  EXPECT_GT(waits.load(), 0u);
  EXPECT_LE(peak_backlog.load(), detail::kPageBacklogBytes + kLinks * largest_event.load());
  if (!kSanitized) {  // AddressSanitizer keeps freed memory in quarantine: resident sizes say nothing there
    EXPECT_LT(peak_rss - start_rss, std::size_t{150} << 20);
    EXPECT_LT(end_rss, start_rss + (std::size_t{40} << 20));
  }
  for (auto& link : links) {
    ::close(link.peer);
    ::close(link.host);
  }
}

} // namespace
} // namespace vorn::shell::testing
