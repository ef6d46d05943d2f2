#pragma once

// A task queue factory whose queues share a fixed set of threads.
//
// The kit makes a task queue for every audio and video sender, every call's
// transport and more, and its default factory gives each one a thread of its
// own: a relay with hundreds of senders would run hundreds of threads. These
// queues keep the kit's contract (tasks of one queue run one at a time, in
// order, with the queue current), but any of the shared threads may run them.
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <memory>

#include "api/task_queue/task_queue_factory.h"

namespace vorn::media_bindings {

// `threads` threads (at least one), started now and joined when the factory
// goes; tasks still queued then are dropped unrun.
[[nodiscard]] std::unique_ptr<webrtc::TaskQueueFactory> CreatePooledTaskQueueFactory(std::size_t threads);

} // namespace vorn::media_bindings
