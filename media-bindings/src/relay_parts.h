#pragma once

// What a relay's factory takes in place of the kit's own parts, as the
// relay library (media-bindings/relay) makes them. Here, in the bindings,
// only called through: the shipped program, which never relays, links none
// of them.

#include <functional>
#include <memory>

#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"

namespace vorn::media_bindings {

struct RelayFactoryParts {
  // Unset: the kit's own.
  std::function<std::unique_ptr<webrtc::TaskQueueFactory>()> task_queue_factory;
  std::function<rtc::scoped_refptr<webrtc::AudioEncoderFactory>()> audio_encoder_factory;
};

} // namespace vorn::media_bindings
