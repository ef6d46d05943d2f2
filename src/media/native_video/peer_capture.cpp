/*
 * Runs a screen capture for one handle on a detached thread. prepare checks the options and builds
 * the video source and state, spawn takes the process-wide claim and starts the thread, and poll
 * reads the outcome without blocking. The thread holds its own references to source, state and
 * claim, so it can outlive the handle, whose destructor merely sets the stop flag.
 */
#include "media/native_video/peer_capture.h"

#include <chrono>
#include <thread>

#include <vorn/core/threads.h>

namespace vorn::native_video {

core::Expected<std::unique_ptr<PeerScreenCapture>, std::string> PeerScreenCapture::prepare(
    ShareOptions options, bool cap_enabled, std::uint32_t cap_fps, CapturerFactory capturers) {
  if (options.kind == "obs") return core::unexpected(std::string("native desktop capture is not available here"));
  auto normalised = parse_screen_source_id(std::move(options));
  if (!normalised) return core::unexpected(normalised.error());
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<PeerScreenCapture> capture(new PeerScreenCapture());
  capture->source_ = std::make_shared<media_bindings::NativeVideoSource>(
      static_cast<int>(normalised.value().width), static_cast<int>(normalised.value().height), true);
  // The state gets 0 when the cap is off, whatever `cap_fps` says.
  capture->state_ = std::make_shared<ScreenCaptureState>(cap_enabled ? cap_fps : 0);
  capture->pending_ = std::move(normalised).value();
  capture->capturers_ = std::move(capturers);
  return capture;
}

PeerScreenCapture::~PeerScreenCapture() {
  if (state_) state_->stop.store(true);
}

core::Expected<void, std::string> PeerScreenCapture::spawn() {
  if (!pending_) return {};
  ShareOptions options = std::move(*pending_);
  // Emptied before the claim is tried, so a refused handle has nothing left to start with.
  pending_.reset();
  auto claim = ScreenCaptureClaim::try_claim();
  if (!claim) {
    // Without this mark the handle would poll as started although nothing captures.
    refused_ = true;
    return core::unexpected(std::string(kCaptureInUse));
  }
  FirstFrameSender sender;
  auto receiver = sender.get_future();
  // Held by the closure and by this local. Once spawn returns, only the thread's copy is left; if
  // no thread could be created, both are gone and the claim is free again.
  auto claim_holder = std::make_shared<ScreenCaptureClaim>(std::move(*claim));
  try {
    std::thread thread([options = std::move(options), source = source_, state = state_, capturers = capturers_,
                        sender = std::move(sender), claim_holder]() mutable {
      core::name_current_thread("vorn-peer-screen-capture");
      auto sink = [source](const media_bindings::I420Frame& frame, std::int64_t timestamp_us) {
        auto accepted = source->capture_frame(frame, timestamp_us, media_bindings::VideoRotation::r0);
        // True only when the call succeeded and the source also took the frame.
        return accepted && accepted.value();
      };
      start_native_capture(options, capturers, sink, state, std::move(sender));
      state->finished.store(true);
      // `claim_holder` goes with this closure: the claim is released on every way out.
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return core::unexpected(std::string(error.what()));
  }
  start_result_ = std::move(receiver);
  return {};
}

core::Expected<bool, std::string> PeerScreenCapture::poll() {
  if (refused_) return core::unexpected(std::string(kCaptureInUse));
  // Looked at before the start result, so a capture that began well and later ended reports the
  // stop, not its earlier success.
  if (state_->capture_failed.load() || state_->finished.load()) return core::unexpected(std::string(kCaptureStopped));
  // With no result to wait for, this is false before spawn and true once a successful start has
  // been read.
  if (!start_result_) return !pending_.has_value();
  if (start_result_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  try {
    auto result = start_result_->get();
    // A future can be read only once, so it is dropped and later polls take the branch above.
    start_result_.reset();
    if (!result) return core::unexpected(result.error());
    // Reached when the thread let go of the promise without setting a result.
    return true;
  } catch (const std::future_error&) {
    start_result_.reset();
    return core::unexpected(std::string(kCaptureStopped));
  }
}

} // namespace vorn::native_video
