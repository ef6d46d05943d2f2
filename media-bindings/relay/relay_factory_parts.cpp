#include "vorn/media_bindings/relay_factory_parts.h"

#include "placeholder_audio_encoder.h"
#include "pooled_task_queues.h"
#include "relay_parts.h"

namespace vorn::media_bindings {

std::shared_ptr<const RelayFactoryParts> relay_factory_parts(std::size_t shared_task_queue_threads) {
  auto parts = std::make_shared<RelayFactoryParts>();
  parts->audio_encoder_factory = [] { return CreatePlaceholderOpusEncoderFactory(); };
  if (shared_task_queue_threads > 0) {
    parts->task_queue_factory = [shared_task_queue_threads] {
      return CreatePooledTaskQueueFactory(shared_task_queue_threads);
    };
  }
  return parts;
}

} // namespace vorn::media_bindings
