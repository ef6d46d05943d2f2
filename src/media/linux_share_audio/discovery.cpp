/*
 * Decides which listed playback streams count as user-visible applications and which of them a
 * capture takes. A cycle starts with clear(), then the records and the three done flags are filled
 * in, and finish_cycle() joins each stream with its client, has its process classified and writes
 * `apps`, `chosen` and the counters. Refusals go through reject(), so a total and a reason word
 * rise together. diagnostics() reads the outcome afterwards and still needs `sinks`, which
 * finish_cycle() leaves in place. The remaining functions only sort or format these results.
 */
#include "media/linux_share_audio/discovery.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "media/linux_share_audio/classifier.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn::linux_share_audio {

namespace {

bool is_blank(std::string_view text) { return core::trim_unicode(text).empty(); }

// Merges field by field, the stream's own value winning unless it is blank: a stream with a name
// but no pid keeps its name and takes the client's pid.
AppIdentity merge_identity(const AppIdentity& stream, const ClientRecord* client) {
  if (client == nullptr) return stream;
  const auto pick = [](const std::string& own, const std::string& other) { return is_blank(own) ? other : own; };
  return {pick(stream.binary, client->identity.binary), pick(stream.name, client->identity.name),
          pick(stream.pid_text, client->identity.pid_text)};
}

// The first `count` Unicode scalar values of a text (never cut inside one).
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t n = 0; n < count && offset < text.size(); ++n) {
    const std::size_t length = core::utf8_sequence_length(text.substr(offset));
    // A step of at least one byte keeps the loop moving if the reported length is 0; a sequence
    // cut off at the end can push `offset` past the text, hence the clamp below.
    offset += std::max<std::size_t>(length, 1);
  }
  return std::string(text.substr(0, std::min(offset, text.size())));
}

} // namespace

// `target`, `proc` and `own_pid` are kept, as they describe the capture and not one cycle.
void DiscoveryState::clear() {
  sink_inputs.clear();
  sinks.clear();
  clients.clear();
  apps.clear();
  chosen.clear();
  excluded = unidentified = from_client = from_server = from_sandbox = 0;
  rejected.clear();
  sinks_done = clients_done = inputs_done = listing_error = false;
}

void DiscoveryState::reject(std::string_view reason, bool counts_as_excluded) {
  ++(counts_as_excluded ? excluded : unidentified);
  ++rejected[std::string(reason)];
}

bool DiscoveryState::finish_cycle() {
  // A stream can be listed before its client, so nothing is judged until all three listings have
  // ended.
  if (!sinks_done || !clients_done || !inputs_done) return false;
  // Shared by all streams of this call, so the process table is scanned for sandboxes at most once
  // per cycle, and dropped afterwards because pids change.
  SandboxPidMap cache;
  for (const SinkInputRecord& input : sink_inputs) {
    const auto found = clients.find(input.client);
    const ClientRecord* client = found != clients.end() ? &found->second : nullptr;
    const AppIdentity merged = merge_identity(input.identity, client);

    // The client's own names are tested as well, because merging can hide them: a stream calling
    // itself "player" on a client whose binary is "vorn" merges to "player" and would pass the
    // first test alone.
    const bool excluded_name =
        is_excluded_app_name(core::ascii_lowercase(merged.binary), core::ascii_lowercase(merged.name)) ||
        (client != nullptr && is_excluded_app_name(core::ascii_lowercase(client->identity.binary),
                                                   core::ascii_lowercase(client->identity.name)));
    if (excluded_name) {
      reject("excluded_process", true);
      continue;
    }

    const ClassifierInput classifier_input{merged.pid_text, merged.binary,
                                           client != nullptr ? std::string_view(client->sec_pid) : std::string_view(),
                                           own_pid};
    const Classification result = classify_audio_source_process(proc, classifier_input, cache);
    if (const auto* refusal = std::get_if<Refusal>(&result)) {
      // Only the program's own and excluded processes count as `excluded`; every other reason
      // counts as `unidentified`.
      reject(refusal->reason, refusal->reason == "own_process" || refusal->reason == "excluded_process");
      continue;
    }
    const auto& process = std::get<ClassifiedProcess>(result);
    const std::string& display = !is_blank(merged.name) ? merged.name : !is_blank(merged.binary) ? merged.binary : process.comm;
    if (is_blank(display)) {
      reject("missing_name", false);
      continue;
    }
    // At most one origin is counted per stream, the server taking precedence over the sandbox;
    // `from_client` rises only when the stream itself carried no pid.
    if (process.from_server) {
      ++from_server;
    } else if (process.from_sandbox) {
      ++from_sandbox;
    } else if (is_blank(input.identity.pid_text)) {
      ++from_client;
    }
    AudioApp app{audio_app_id(process.pid, process.start_time, input.client), first_scalars(display, kAppNameChars)};
    // Several streams of one process and client share an id and so become one app, the last
    // stream's name staying.
    apps[app.id] = app;
    // Pid, start time and client must all match, so a reused pid does not pass for the chosen app.
    // Muted and corked streams stay listed in `apps` but are not captured.
    const bool wanted = !target.is_app() || (target.pid == process.pid && target.start_time == process.start_time &&
                                             target.client == input.client);
    if (wanted && !input.muted && !input.corked) chosen[input.index] = input.sink;
  }
  // The done flags stay set, so calling again without new records returns true and counts no
  // stream twice.
  sink_inputs.clear();
  return true;
}

AudioDiagnostics DiscoveryState::diagnostics(std::uint64_t streams) const {
  return {apps.size(), streams, excluded, unidentified, from_client, from_server, from_sandbox,
          count_missing_monitors(chosen, sinks), rejected};
}

std::uint64_t count_missing_monitors(const std::map<std::uint32_t, std::uint32_t>& chosen,
                                     const std::map<std::uint32_t, std::string>& sinks) {
  return static_cast<std::uint64_t>(
      std::count_if(chosen.begin(), chosen.end(), [&](const auto& entry) { return !sinks.contains(entry.second); }));
}

std::vector<AudioApp> sorted_apps(const std::map<std::string, AudioApp>& apps) {
  std::vector<AudioApp> list;
  for (const auto& [id, app] : apps) list.push_back(app);
  // The id breaks ties between equal names and keeps the order stable; ids compare as text, so
  // "app:10:…" comes before "app:9:…".
  std::sort(list.begin(), list.end(), [](const AudioApp& a, const AudioApp& b) {
    const std::string la = core::ascii_lowercase(a.name);
    const std::string lb = core::ascii_lowercase(b.name);
    if (la != lb) return la < lb;
    return a.id < b.id;
  });
  return list;
}

nlohmann::ordered_json diagnostics_json(const AudioDiagnostics& d) {
  nlohmann::ordered_json out;
  out["apps"] = d.apps;
  out["streams"] = d.streams;
  out["excluded"] = d.excluded;
  out["unidentified"] = d.unidentified;
  out["from_client"] = d.from_client;
  out["from_server"] = d.from_server;
  out["from_sandbox"] = d.from_sandbox;
  out["missing_monitors"] = d.missing_monitors;
  // Reasons share the top level with the fixed keys above, so a reason word must not equal one of
  // them or it would overwrite that value.
  for (const auto& [reason, count] : d.rejected) out[reason] = count;
  return out;
}

std::string diagnostics_debug(const AudioDiagnostics& d) {
  std::string rejected;
  for (const auto& [reason, count] : d.rejected) {
    rejected += fmt::format("{}\"{}\": {}", rejected.empty() ? "" : ", ", reason, count);
  }
  return fmt::format(
      "AudioDiagnostics {{ apps: {}, streams: {}, excluded: {}, unidentified: {}, from_client: {}, from_server: {}, "
      "from_sandbox: {}, missing_monitors: {}, rejected: {{{}}} }}",
      d.apps, d.streams, d.excluded, d.unidentified, d.from_client, d.from_server, d.from_sandbox, d.missing_monitors,
      rejected);
}

nlohmann::ordered_json apps_json(const std::vector<AudioApp>& apps) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& app : apps) out.push_back({{"id", app.id}, {"name", app.name}});
  return out;
}

} // namespace vorn::linux_share_audio
