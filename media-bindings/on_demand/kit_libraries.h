#pragma once

// Every library the kit opens on first use, for a connection to tell its
// observer why a call or a share lacks something (srtp_on_demand.cpp,
// codecs_on_demand.cpp, avcodec_on_demand.cpp, xtest_on_demand.cpp). The
// failures are the process's: a connection tells only those of the
// libraries its own descriptions need.
//
// Thread-safety: any thread.

#include <string>
#include <vector>

#include "h264_decoder_library.h"

namespace vorn::media_bindings::on_demand {

// The loader's reason for each library found missing so far; empty while
// none is. Asking opens nothing.
[[nodiscard]] std::string srtp_library_failure();
[[nodiscard]] std::string opus_library_failure();
[[nodiscard]] std::string vpx_library_failure();
[[nodiscard]] std::string xtest_library_failure();

// Opens libsrtp2 if it was not yet tried (once per process; concurrent
// callers wait for that load). A connection does so before it applies its
// first description with media, so a missing library is known, and told,
// before the kit needs it once the transport's keys are agreed.
void load_srtp_library();

// Opens libopus likewise; false when it cannot be opened. The kit ends the
// process when it cannot make an Opus encoder or decoder, so a connection
// refuses a description with audio without it.
[[nodiscard]] bool load_opus_library();

[[nodiscard]] inline std::vector<std::string> kit_library_failures() {
  std::vector<std::string> out;
  for (auto&& reason : {srtp_library_failure(), opus_library_failure(), vpx_library_failure(),
                        h264_decoder_library_failure(), xtest_library_failure()}) {
    if (!reason.empty()) out.push_back(reason);
  }
  return out;
}

} // namespace vorn::media_bindings::on_demand
