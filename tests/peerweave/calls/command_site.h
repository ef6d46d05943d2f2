/*
 * Runs one command through a dispatcher and hands its answer back synchronously. invoke_command
 * wraps the label and channel in a Site, dispatches the call with a Reply that stores the answer,
 * and polls for it on the calling thread. What the command sends gathers in the RecordingChannel,
 * which the caller can share and read.
 */
#pragma once

// The call site of an invoke as the page makes it (a window label and one
// recording `events` channel), and one invoke through a dispatcher waited for.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/command_dispatcher.h"

namespace vorn::peerweave::testing {

class RecordingChannel : public EventChannel {
 public:
  std::uint64_t id() const override { return 1; }
  bool send(std::string_view message) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(message);
    return true;
  }
  // Guards messages; hold it when reading them while a command may still send.
  std::mutex mutex;
  std::vector<std::string> messages;
};

class Site : public CallSite {
 public:
  Site(std::string label, std::shared_ptr<RecordingChannel> channel) : label_(std::move(label)), channel_(channel) {}
  bool calling_window_qualifies() const override { return true; }
  bool has_managed_state(ManagedState) const override { return true; }
  std::string window_label() const override { return label_; }
  // The argument is ignored, so any channel reference in a payload leads to the one recording
  // channel.
  std::shared_ptr<EventChannel> channel(const nlohmann::json&) const override { return channel_; }

 private:
  std::string label_;
  std::shared_ptr<RecordingChannel> channel_;
};

// The answer of one invoke, waited for up to `limit`.
inline CommandAnswer invoke_command(const CommandDispatcher& dispatcher, std::string name, nlohmann::json payload,
                                    std::string window, std::shared_ptr<RecordingChannel> channel,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // Shared with the Reply, so an answer arriving after the limit still writes to live memory.
  auto mutex = std::make_shared<std::mutex>();
  auto answer = std::make_shared<std::optional<CommandAnswer>>();
  CommandCall call{{std::move(name), std::move(payload), {}, std::make_shared<Site>(window, std::move(channel))},
                   Reply([mutex, answer](CommandAnswer a) {
                     std::lock_guard lock(*mutex);
                     *answer = std::move(a);
                   }),
                   std::nullopt};
  EXPECT_TRUE(dispatcher.dispatch(std::move(call)));
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      // Released before the sleep, or the Reply could not store its answer meanwhile.
      std::lock_guard lock(*mutex);
      if (*answer) return **answer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Not fatal: the caller goes on with an error answer.
  ADD_FAILURE() << "no answer";
  return CommandAnswer::error("no answer");
}

} // namespace vorn::peerweave::testing
