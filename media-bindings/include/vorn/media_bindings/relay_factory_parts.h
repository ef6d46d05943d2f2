#pragma once

// The factory parts of a relay of encoded frames (the loopback room
// service), in a library of their own (vorn_media_bindings_relay) so that
// the shipped program carries none of them.
//
// Thread-safety: the parts may be handed to any number of factories.

#include <cstddef>
#include <memory>

#include "vorn/media_bindings/peer_connection_factory.h"

namespace vorn::media_bindings {

// For FactoryOptions::relay_parts: Opus encoders that make a one-byte
// placeholder per packet and do no encoding (the relay's senders' hooks
// replace every audio frame), and, with `shared_task_queue_threads` above 0,
// the kit's task queues (one per audio and video sender, per call's
// transport, …) sharing that many threads instead of a thread each.
[[nodiscard]] std::shared_ptr<const RelayFactoryParts> relay_factory_parts(std::size_t shared_task_queue_threads);

} // namespace vorn::media_bindings
