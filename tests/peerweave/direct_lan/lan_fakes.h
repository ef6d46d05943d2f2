/*
 * Records calls under a mutex so that a test can inspect them while other threads are still
 * working. The channel stores messages and wakes waiters, and it can park readiness callbacks
 * until released. The responder does no networking and writes to a log held by shared pointer, so
 * a test keeping its own pointer can read the log after the responder is gone.
 */
#pragma once

// Test doubles of a LAN service's neighbours: an events channel that keeps
// what it is sent, and an mDNS responder that keeps what it is asked.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/command_call.h"
#include "peerweave/direct_lan/mdns_responder.h"

namespace vorn::peerweave::testing {

class RecordingChannel : public EventChannel {
 public:
  explicit RecordingChannel(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const override { return id_; }
  bool send(std::string_view message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(message);
    changed_.notify_all();
    return true;
  }
  // Returns a copy, so the caller can go through it without the lock while sends continue.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // While behind, room is promised for later and given by catch_up().
  void when_room(std::function<void()> ready) override {
    {
      std::lock_guard lock(mutex_);
      if (behind_) {
        waiting_.push_back(std::move(ready));
        return;
      }
    }
    // Called with the lock released, because the callback may call send() and the mutex is not
    // recursive.
    ready();
  }
  void set_behind() {
    std::lock_guard lock(mutex_);
    behind_ = true;
  }
  void catch_up() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      behind_ = false;
      // The swap empties the queue under the lock, so a parked callback runs once. One that calls
      // when_room() again runs immediately, as behind_ is already false.
      ready.swap(waiting_);
    }
    for (auto& run : ready) run();
  }
  // Waits (generously) for at least `count` messages.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // Counts from the channel's creation: with two messages stored, a count of 2 returns at once
    // and 3 needs one more. Gives false on timeout.
    return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
  }

 private:
  std::uint64_t id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  bool behind_ = false;
  std::vector<std::function<void()>> waiting_;
};

struct ResponderLog {
  std::mutex mutex;
  std::vector<std::string> registered;
  std::vector<std::string> withdrawn;
  int browses = 0;
  int shutdowns = 0;
};

class FakeResponder : public MdnsResponder {
 public:
  explicit FakeResponder(std::shared_ptr<ResponderLog> log) : log_(std::move(log)) {}
  void restrict_interfaces(std::function<bool(const boost::asio::ip::address&)>) override {}
  bool register_service(const MdnsServiceDescription& d) override {
    std::lock_guard lock(log_->mutex);
    // Instance "x" with type "_t._udp.local." is logged as "x._t._udp.local.", while unregister()
    // logs its name unchanged.
    log_->registered.push_back(d.instance + "." + d.service_type);
    return true;
  }
  bool unregister(const std::string& name) override {
    std::lock_guard lock(log_->mutex);
    log_->withdrawn.push_back(name);
    return true;
  }
  // Drops the callback, so no browse event is ever delivered.
  bool browse(const std::string&, std::function<void(MdnsBrowseEvent)>) override {
    std::lock_guard lock(log_->mutex);
    ++log_->browses;
    return true;
  }
  MdnsShutdown shutdown() override {
    std::lock_guard lock(log_->mutex);
    ++log_->shutdowns;
    return MdnsShutdown::done;
  }

 private:
  std::shared_ptr<ResponderLog> log_;
};

} // namespace vorn::peerweave::testing
