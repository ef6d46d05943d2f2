#pragma once

// The relay connection records ("peerweave tor relay ...") a capturing log
// sink holds, with their fields by name; reading them empties the sink.

#include <map>
#include <string>
#include <vector>

#include "vorn/core/log.h"

namespace vorn::peerweave {

struct RelayRecord {
  std::string message;
  std::map<std::string, std::string> fields;
};

[[nodiscard]] inline std::vector<RelayRecord> take_relay_records(core::CapturingLogSink& sink) {
  std::vector<RelayRecord> out;
  for (const auto& record : sink.records()) {
    if (record.message.rfind("peerweave tor relay", 0) != 0) continue;
    RelayRecord r{record.message, {}};
    for (const auto& field : record.fields) r.fields[field.name] = field.value;
    out.push_back(std::move(r));
  }
  sink.clear();
  return out;
}

} // namespace vorn::peerweave
