#pragma once

// One discovery cycle's records and the rules that turn the sound server's
// listings into the applications a user may pick and the playback streams a
// capture takes. A stream qualifies only when its process is proven by the
// classifier; the program's own processes and its web engine's are refused,
// and every refusal is counted by a short reason word.
//
// The rules here are pure over the listed records (the sound server only
// fills them), so they are tested without a server.
//
// Thread-safety: a DiscoveryState belongs to the thread of its connection.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/linux_share_audio/audio_target.h"
#include "media/linux_share_audio/proc_readers.h"

namespace vorn::linux_share_audio {

// What a property list says about a client or a stream; empty when absent.
struct AppIdentity {
  std::string binary;    // "application.process.binary"
  std::string name;      // "application.name"
  std::string pid_text;  // "application.process.id"
};

struct SinkInputRecord {
  AppIdentity identity;
  std::uint32_t index = 0;
  std::uint32_t client = 0;
  std::uint32_t sink = 0;
  bool muted = false;
  bool corked = false;
};

struct ClientRecord {
  AppIdentity identity;
  std::string sec_pid;  // "pipewire.sec.pid" of a client whose driver is "PipeWire"
};

// One application the user may pick.
struct AudioApp {
  std::string id;    // "app:<pid>:<start>:<client>"
  std::string name;  // at most 120 characters
  friend bool operator==(const AudioApp&, const AudioApp&) = default;
};

struct AudioDiagnostics {
  std::uint64_t apps = 0;
  std::uint64_t streams = 0;
  std::uint64_t excluded = 0;
  std::uint64_t unidentified = 0;
  std::uint64_t from_client = 0;
  std::uint64_t from_server = 0;
  std::uint64_t from_sandbox = 0;
  std::uint64_t missing_monitors = 0;
  std::map<std::string, std::uint64_t> rejected;
  friend bool operator==(const AudioDiagnostics&, const AudioDiagnostics&) = default;
};

// The fields in order, `rejected` flattened into top-level keys.
[[nodiscard]] nlohmann::ordered_json diagnostics_json(const AudioDiagnostics& diagnostics);
// The debug form the logs carry: AudioDiagnostics { apps: 1, ... }.
[[nodiscard]] std::string diagnostics_debug(const AudioDiagnostics& diagnostics);
[[nodiscard]] nlohmann::ordered_json apps_json(const std::vector<AudioApp>& apps);

inline constexpr std::uint32_t kNoClient = 4294967295U;
inline constexpr std::size_t kAppNameChars = 120;

struct DiscoveryState {
  AudioTarget target;
  ProcFs proc;
  std::uint32_t own_pid = 0;

  std::vector<SinkInputRecord> sink_inputs;
  std::map<std::uint32_t, std::string> sinks;  // sink → monitor source name
  std::map<std::uint32_t, ClientRecord> clients;
  std::map<std::string, AudioApp> apps;
  std::map<std::uint32_t, std::uint32_t> chosen;  // sink input → sink
  std::uint64_t excluded = 0;
  std::uint64_t unidentified = 0;
  std::uint64_t from_client = 0;
  std::uint64_t from_server = 0;
  std::uint64_t from_sandbox = 0;
  std::map<std::string, std::uint64_t> rejected;
  bool sinks_done = false;
  bool clients_done = false;
  bool inputs_done = false;
  bool listing_error = false;

  // Empties the records, counters and flags for a new cycle.
  void clear();
  // A stream without a client: refused as "missing_client".
  void reject(std::string_view reason, bool counts_as_excluded);
  // Classifies every listed stream into `apps` and `chosen` and consumes the
  // list; false (and nothing done) until the three listings have ended.
  [[nodiscard]] bool finish_cycle();
  [[nodiscard]] AudioDiagnostics diagnostics(std::uint64_t streams) const;
};

// Chosen inputs whose sink has no known monitor source.
[[nodiscard]] std::uint64_t count_missing_monitors(const std::map<std::uint32_t, std::uint32_t>& chosen,
                                                   const std::map<std::uint32_t, std::string>& sinks);

// The apps ordered by lower-cased name (bytewise), then by id.
[[nodiscard]] std::vector<AudioApp> sorted_apps(const std::map<std::string, AudioApp>& apps);

} // namespace vorn::linux_share_audio
