#pragma once

// A handle on one kit media track (local or remote, audio or video). Copies
// share the track. The handle keeps the kit's threads alive while it exists.
//
// Thread-safety: any thread.

#include <memory>
#include <string>

#include "vorn/media_bindings/types.h"

namespace vorn::media_bindings {

class MediaTrack {
 public:
  struct Impl;
  explicit MediaTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  [[nodiscard]] MediaKind kind() const;
  [[nodiscard]] std::string id() const;
  [[nodiscard]] bool enabled() const;
  // A disabled local track sends silence or black frames.
  void set_enabled(bool enabled);

  [[nodiscard]] Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

} // namespace vorn::media_bindings
