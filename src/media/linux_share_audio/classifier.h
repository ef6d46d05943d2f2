#pragma once

// The one proof of which process plays a sound stream. The sound server's
// properties come from the client and cannot be trusted on their own, and a
// sandboxed client reports a pid of its own namespace; the classifier
// resolves them to one host process, refuses the program itself and its
// descendants, and demands a readable chain of parents up to init. A stream
// it cannot prove is refused with a short reason word, never an error.
//
// Thread-safety: reads /proc on the calling thread; the namespace cache
// belongs to the caller's discovery pass.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "media/linux_share_audio/proc_readers.h"

namespace vorn::linux_share_audio {

struct ClassifiedProcess {
  std::string comm;
  std::uint64_t start_time = 0;
  std::uint32_t pid = 0;
  bool from_server = false;
  bool from_sandbox = false;
};

// One refusal word, e.g. "own_process" (the list is in the .cpp).
struct Refusal {
  std::string_view reason;
};

using Classification = std::variant<ClassifiedProcess, Refusal>;

struct ClassifierInput {
  std::string_view pid_text;         // merged "application.process.id"
  std::string_view binary;           // merged "application.process.binary"
  std::string_view server_pid_text;  // the client's "pipewire.sec.pid", or empty
  std::uint32_t own_pid = 0;
};

// Resolves and verifies the process of one stream. `cache` is shared by every
// stream of one discovery pass and filled only when a stream needs the
// namespace search.
[[nodiscard]] Classification classify_audio_source_process(const ProcFs& proc, const ClassifierInput& input,
                                                           SandboxPidMap& cache);

// The ancestry walk reads at most this many parents before giving up.
inline constexpr int kMaxAncestrySteps = 64;

} // namespace vorn::linux_share_audio
