#pragma once

// LiveKit's own Node SDK (@livekit/rtc-node) as the independent far
// participant of room tests: tests/livekit-room/peer/peer.mjs, installed with
// `npm ci` by the test set-up into VORN_LK_PEER_DIR. One process per peer,
// spoken to with one JSON line per command on its standard input; it prints
// one JSON line per room event.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tone_measure.h"

extern char** environ;

namespace vorn::livekit_room::node_peer {

using namespace std::chrono_literals;

inline constexpr auto kWait = 60s;  // the Node SDK's native side starts slowly on a loaded machine
inline constexpr const char* kKey = "devkey";
inline constexpr const char* kSecret = "node-peer-secret-for-tests";

// One Node peer process, spoken to over its standard input and output.
class NodePeer {
 public:
  // `environment`: more NAME=value entries for the peer (VORN_LK_E2EE_KEY, …).
  // `script`: another script of the same line protocol (the browser peer's
  // driver); by default the Node SDK's peer.mjs in VORN_LK_PEER_DIR.
  NodePeer(const std::string& url, const std::string& identity, const std::vector<std::string>& environment = {},
           const std::string& script_path = {}) {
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
    // The room is "lobby" unless `environment` names another.
    const bool own_room = std::any_of(environment.begin(), environment.end(),
                                      [](const std::string& entry) { return entry.starts_with("VORN_LK_ROOM="); });
    if (!own_room) env_strings.push_back("VORN_LK_ROOM=lobby");
    env_strings.push_back("VORN_LK_IDENTITY=" + identity);
    env_strings.insert(env_strings.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string script = script_path.empty() ? peer_dir_ + "/peer.mjs" : script_path;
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
  std::optional<nlohmann::json> wait_for(const std::string& name) { return wait_for_within(name, kWait); }

  // The same, waiting at most `timeout`; events read meanwhile are skipped.
  std::optional<nlohmann::json> wait_for_within(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        auto event = nlohmann::json::parse(buffer_.substr(0, newline), nullptr, false);
        buffer_.erase(0, newline + 1);
        if (event.is_object() && event.value("event", "") == name) return measured(std::move(event));
        if (event.is_object() && event.value("event", "") == "connect_failed") {
          ADD_FAILURE() << "the Node peer could not connect: " << event.dump();
          return std::nullopt;
        }
        continue;
      }
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char chunk[4096];
      const auto n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  // A tone event carries the heard stretch; the tests read its measure:
  // "hz" (0 when no single tone dominates), "rms" and "tone_share".
  static nlohmann::json measured(nlohmann::json event) {
    if (event.value("event", "") != "tone" || !event.contains("samples")) return event;
    const auto samples = event["samples"].get<std::vector<double>>();
    const auto measure = vorn::testing::measure_tone(std::span<const double>(samples), event.value("rate", 48000.0));
    event.erase("samples");
    event["hz"] = measure.frequency_hz;
    event["rms"] = measure.rms;
    event["tone_share"] = measure.tone_share;
    return event;
  }

  std::string peer_dir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

} // namespace vorn::livekit_room::node_peer
