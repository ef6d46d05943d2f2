#pragma once

// The kit's three threads: network (with the socket server), worker and
// signaling. Factories, peer connections, channels and tracks each hold shared
// ownership of their runtime and release their kit object before it, so the
// one release order is: tracks, channels and peer connections, then the
// factory, then the threads. The threads stop when the last owner is gone.
//
// Thread-safety: create and release from any thread that is not one of the
// runtime's own.

#include <memory>

namespace vorn::media_bindings {

class RtcRuntime {
 public:
  // Starts the three threads.
  [[nodiscard]] static std::shared_ptr<RtcRuntime> create();
  ~RtcRuntime();
  RtcRuntime(const RtcRuntime&) = delete;
  RtcRuntime& operator=(const RtcRuntime&) = delete;

  // The kit threads; defined in the bindings' sources only.
  struct Threads;
  [[nodiscard]] Threads& threads() { return *threads_; }

 private:
  RtcRuntime();
  std::unique_ptr<Threads> threads_;
};

using RtcRuntimePtr = std::shared_ptr<RtcRuntime>;

} // namespace vorn::media_bindings
