#pragma once

// Shared pieces of the onion socket tests: an event channel that records (and
// can refuse), random seeds, and running the test's io_context until a
// condition holds.

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bridge/command_call.h"
#include "peerweave/tor/key_bytes.h"

namespace vorn::peerweave::testing {

class RecordingChannel final : public EventChannel {
 public:
  explicit RecordingChannel(std::uint64_t id) : id_(id) {}
  [[nodiscard]] std::uint64_t id() const override { return id_; }
  bool send(std::string_view message_json) override {
    if (refuse) return false;
    sent.emplace_back(message_json);
    return true;
  }
  [[nodiscard]] bool page_current() const override { return !page_left; }
  // While `behind`, room is promised for later and given by catch_up().
  void when_room(std::function<void()> ready) override {
    if (!behind) return ready();
    waiting.push_back(std::move(ready));
  }
  void catch_up() {
    behind = false;
    auto ready = std::move(waiting);
    waiting.clear();
    for (auto& run : ready) run();
  }
  // The `type` of every event so far, in order.
  [[nodiscard]] std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& text : sent) out.push_back(nlohmann::json::parse(text).at("type").get<std::string>());
    return out;
  }
  [[nodiscard]] std::size_t count(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& t : types()) n += t == type ? 1 : 0;
    return n;
  }
  std::vector<std::string> sent;
  bool refuse = false;
  bool behind = false;
  std::vector<std::function<void()>> waiting;
  // Set where the page that made the channel begins loading another.
  std::atomic<bool> page_left{false};

 private:
  std::uint64_t id_;
};

inline SecretSeed random_seed() {
  SecretSeed seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

// Runs ready work (socket I/O included) until `done` holds; false when it
// still does not after a generous while of wall time.
template <typename Predicate>
bool settle(boost::asio::io_context& io, Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    io.restart();
    io.poll();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Runs the work left (once the Tor layers are reset) until none is left, so no
// queued socket task outlives the layer it points to; false when some was
// still there after `limit`.
inline bool run_to_end(boost::asio::io_context& io, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  io.restart();
  io.run_for(limit);
  return io.stopped();
}

// Runs ready work for a short while (for "nothing happens" checks).
inline void run_for(boost::asio::io_context& io, std::chrono::milliseconds period) {
  settle(io, [] { return false; }, period);
}

} // namespace vorn::peerweave::testing
