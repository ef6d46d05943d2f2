#pragma once

// The library behind the kit's H.264 decoder (libavcodec), opened on demand
// by avcodec_on_demand.cpp.
//
// The decoder's first call must never be the one that opens it: the kit makes
// its decoder on the decoding queue when the first frame arrives, and a frame
// held there for the length of a ~100-library load lets the kit assemble a
// second, partial copy of the first key frame from the sender's padding
// retransmissions. That copy fails frame decryption, and a call lane, which
// tolerates no failure, then drops every later frame. So a peer connection
// that decodes video loads the library before it applies the first
// description with video in it, when no frame can be on its way yet.

#include <string>

namespace vorn::media_bindings::on_demand {

// True once opening the library was tried; cheap, for a fast path.
[[nodiscard]] bool h264_decoder_library_loaded();

// Opens the library (once per process, whichever thread comes first; the
// others wait for that load). False when it cannot be opened: the decoder's
// functions then fail and h264_decoder_library_failure() says why.
bool load_h264_decoder_library();

// The loader's reason when the library or one of its functions is missing;
// empty otherwise.
[[nodiscard]] std::string h264_decoder_library_failure();

} // namespace vorn::media_bindings::on_demand
