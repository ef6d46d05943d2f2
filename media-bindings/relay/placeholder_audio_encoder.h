#pragma once

// An audio encoder factory for senders whose frames are always replaced
// before they leave (a relay's senders, whose encoded-frame hooks swap in the
// frames they carry): Opus as the kit's own factory offers and negotiates it,
// but its encoders do no encoding. Each makes a one-byte frame per packet
// time, so the sender keeps its packet clock and RTP timestamps.
//
// Thread-safety: as the kit's own factories.

#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/scoped_refptr.h"

namespace vorn::media_bindings {

[[nodiscard]] rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreatePlaceholderOpusEncoderFactory();

} // namespace vorn::media_bindings
