/*
 * Drives a desktop capturer at a steady rate and turns its pictures into fitted I420 frames. The
 * loop asks for a picture, the capturer calls back within that request, and the callback checks,
 * converts and delivers the frame before the loop works out its sleep. The loop and the callback
 * share the capture state: `stop` ends both, and the callback raises it itself when the capturer
 * fails for good. The first-frame promise is fulfilled at most once, by a frame or by an error,
 * and is broken if the capture stops before either.
 */
#include "media/native_video/native_capture.h"

#include <algorithm>
#include <limits>
#include <span>
#include <thread>

#include <vorn/core/log.h>
#include <vorn/core/text.h>

namespace vorn::native_video {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStatsWindow = std::chrono::seconds(10);

// Any kind other than "portal" and "window" is treated as a screen.
CaptureSourceType source_type(const std::string& kind) {
  if (kind == "portal") return CaptureSourceType::portal;
  if (kind == "window") return CaptureSourceType::window;
  return CaptureSourceType::screen;
}

// Anonymous resident memory of this process in MB, from /proc/self/status.
double shell_anon_mb() {
  FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "RssAnon: %lf kB", &kb) == 1) break;
  }
  std::fclose(file);
  return kb / 1024.0;
}

// Counters for the current window, which are cleared after each report, and running totals, which
// are not.
struct CaptureStats {
  std::uint64_t attempted = 0;
  std::uint64_t accepted = 0;
  std::uint64_t convert_total_us = 0;
  std::uint64_t largest_gap_ms = 0;
  std::uint64_t attempted_total = 0;
  std::uint64_t accepted_total = 0;
  Clock::time_point window_start;

  // Called once for each frame that was converted and offered to the sink; pictures dropped
  // earlier are not counted as attempted.
  void record(bool was_accepted, std::uint64_t convert_us, std::uint64_t gap_ms) {
    ++attempted;
    ++attempted_total;
    accepted += was_accepted ? 1 : 0;
    accepted_total += was_accepted ? 1 : 0;
    convert_total_us += convert_us;
    largest_gap_ms = std::max(largest_gap_ms, gap_ms);
    const auto now = Clock::now();
    // The window is closed by a frame, not a timer, so it can run well past ten seconds when
    // frames are rare. Rates are therefore divided by the time that really passed.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - window_start) < kStatsWindow) return;
    const double seconds = std::chrono::duration<double>(now - window_start).count();
    // With 300 attempted frames over 10 s and 600,000 us of conversion, this reports 30 fps and 2
    // ms per frame. The division is sound because `attempted` was raised above and is at least 1.
    VORN_INFO(kLogTarget, "native capture stats", {"attempted_fps", static_cast<double>(attempted) / seconds},
              {"accepted_fps", static_cast<double>(accepted) / seconds},
              {"convert_ms", static_cast<double>(convert_total_us) / static_cast<double>(attempted) / 1000.0},
              {"capture_gap_max_ms", largest_gap_ms}, {"frames_accepted_total", accepted_total},
              {"shell_anon_mb", shell_anon_mb()});
    window_start = now;
    attempted = accepted = convert_total_us = largest_gap_ms = 0;
  }
};

// Owned by the capturer's callback for one capture.
class NativeCaptureCallback {
 public:
  NativeCaptureCallback(FrameSink sink, ScreenCaptureStatePtr capture, std::uint32_t box_width,
                        std::uint32_t box_height, FirstFrameSender first_frame)
      : first_frame_(std::move(first_frame)), start_(Clock::now()), sink_(std::move(sink)),
        capture_(std::move(capture)), box_width_(box_width), box_height_(box_height) {
    stats_.window_start = start_;
  }
  ~NativeCaptureCallback() {
    // A sender never used is dropped here: the session reads "screen capture stopped".
    VORN_INFO(kLogTarget, "native capture ended", {"attempted", stats_.attempted_total},
              {"accepted", stats_.accepted_total});
  }

  void on_result(CaptureResult result, const DesktopPicture* picture) {
    if (capture_->stop.load()) return;
    // A temporary error only skips this turn; the loop asks again after its usual sleep.
    if (result == CaptureResult::temporary_error) return;
    if (result == CaptureResult::permanent_error || picture == nullptr) return end();

    const auto taken = Clock::now();
    const auto since_start = std::chrono::duration_cast<std::chrono::microseconds>(taken - start_).count();
    // Microseconds since the start, plus one, because 0 in last_frame_us means that no frame has
    // been admitted yet. The guards keep the addition from wrapping.
    const std::uint64_t stamp =
        since_start < 0 ? 1
                        : static_cast<std::uint64_t>(since_start) == std::numeric_limits<std::uint64_t>::max()
                              ? std::numeric_limits<std::uint64_t>::max()
                              : static_cast<std::uint64_t>(since_start) + 1;
    // Admission comes before conversion, so a picture over the cap costs no conversion work.
    if (!admit(stamp)) return;
    if (!picture_acceptable(*picture)) return;

    auto fitted = convert_and_fit(*picture, box_width_, box_height_);
    if (!fitted) return;
    auto frame = std::make_shared<const media_bindings::I420Frame>(std::move(fitted).value());
    const std::int64_t timestamp_us = std::max<std::int64_t>(since_start, 0);
    const auto convert_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - taken).count());
    // Stop may have been raised during the conversion; the frame is then dropped instead of
    // reaching a source that is being shut down.
    if (capture_->stop.load()) return;
    const bool accepted = sink_ ? sink_(*frame, timestamp_us) : false;
    const std::uint64_t gap_ms =
        previous_ ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(taken - *previous_).count())
                  : 0;
    stats_.record(accepted, convert_us, gap_ms);
    // The preview gets the frame even when the sink refused it, and shares it without a copy of
    // the pixels.
    if (!capture_->stop.load()) capture_->preview->store_frame({frame, timestamp_us, 0});
    previous_ = taken;
    // What counts is that a frame was captured and converted, not that the sink took it.
    if (first_frame_) {
      VORN_INFO(kLogTarget, "native capture first frame", {"source_width", picture->width},
                {"source_height", picture->height}, {"width", frame->width}, {"height", frame->height});
      first_frame_->set_value({});
      // Setting a promise twice throws, so the sender is emptied as soon as it has been used.
      first_frame_.reset();
    }
  }

 private:
  // At most one frame per cap interval, also against concurrent callers.
  bool admit(std::uint64_t stamp) {
    const std::uint64_t cap = capture_->fps_cap;
    std::uint64_t last = capture_->last_frame_us.load();
    if (cap != 0 && last != 0) {
      // A cap of 30 gives 33,333 us: after a frame stamped 1, the next is admitted from 33,334 on.
      // The first frame skips this test because `last` is still 0.
      const std::uint64_t interval = cap > 1000000 ? 0 : 1000000 / cap;
      if (stamp < last + interval) return false;
    }
    if (cap == 0) {
      capture_->last_frame_us.store(stamp);
      return true;
    }
    // Of several callers that read the same `last`, only one can swap it; the others get false and
    // drop their picture.
    return capture_->last_frame_us.compare_exchange_strong(last, stamp);
  }

  void end() {
    VORN_WARN(kLogTarget, "native capture ended or permission was denied");
    // The failure is stored before `stop`, so whoever sees the stop raised here can already see
    // its cause.
    capture_->capture_failed.store(true);
    capture_->stop.store(true);
    if (first_frame_) {
      first_frame_->set_value(core::unexpected(std::string(kCaptureEnded)));
      first_frame_.reset();
    }
  }

  std::optional<FirstFrameSender> first_frame_;
  Clock::time_point start_;
  CaptureStats stats_;
  FrameSink sink_;
  ScreenCaptureStatePtr capture_;
  std::uint32_t box_width_;
  std::uint32_t box_height_;
  std::optional<Clock::time_point> previous_;
};

} // namespace

// The per-side limits do not cover the total: 8192 by 8192 passes both but has 67,108,864 pixels
// and is refused. The stride test also rules out negative strides, which the size arithmetic in
// convert_and_fit depends on.
bool picture_acceptable(const DesktopPicture& p) {
  return p.data != nullptr && p.width >= 2 && p.width <= 8192 && p.height >= 2 && p.height <= 8192 &&
         p.stride <= 65536 && static_cast<std::int64_t>(p.width) * p.height <= 33554432 && p.stride >= 4 * p.width;
}

core::Expected<media_bindings::I420Frame, std::string> convert_and_fit(const DesktopPicture& picture,
                                                                      std::uint32_t box_width,
                                                                      std::uint32_t box_height) {
  if (!picture_acceptable(picture)) return core::unexpected(std::string("invalid desktop picture"));
  // Tightly packed rows for the converter (the kit's stride may pad them).
  std::span<const std::uint8_t> pixels(picture.data, static_cast<std::size_t>(picture.stride) * picture.height);
  // Declared outside the branch because `pixels` may point into it until the conversion is done.
  std::vector<std::uint8_t> packed;
  // A 1366-pixel row needs 5464 bytes; with a stride of 5504, the 40 bytes of padding after each
  // row are left out of the copy.
  if (picture.stride != 4 * picture.width) {
    packed.resize(static_cast<std::size_t>(picture.width) * 4 * picture.height);
    for (int row = 0; row < picture.height; ++row) {
      std::copy_n(picture.data + static_cast<std::size_t>(row) * picture.stride, picture.width * 4,
                  packed.data() + static_cast<std::size_t>(row) * picture.width * 4);
    }
    pixels = packed;
  }
  auto frame = media_bindings::argb_to_i420(pixels, picture.width, picture.height);
  if (!frame) return frame;
  const FrameSize size = fit_capture_size(static_cast<std::uint32_t>(picture.width),
                                          static_cast<std::uint32_t>(picture.height), box_width, box_height);
  // A picture that already has the fitted size is returned without a scaling pass.
  if (size.width == static_cast<std::uint32_t>(picture.width) && size.height == static_cast<std::uint32_t>(picture.height)) {
    return frame;
  }
  return media_bindings::scale_i420(frame.value(), static_cast<int>(size.width), static_cast<int>(size.height));
}

// Blocks the calling thread until the capture stops, or returns early if it was already stopped or
// no source could be selected.
void start_native_capture(const ShareOptions& options, const CapturerFactory& capturers, FrameSink sink,
                          const ScreenCaptureStatePtr& capture, FirstFrameSender first_frame) {
  if (capture->stop.load()) return;  // the unused sender tells the session the capture stopped
  VORN_INFO(kLogTarget, "native capture starting", {"kind", options.kind}, {"fps", options.fps});
  const CaptureSourceType type = source_type(options.kind);
  ScreenCapturerPtr capturer = capturers ? capturers(type, options.capture_cursor) : nullptr;
  bool selected = capturer != nullptr;
  if (selected && type != CaptureSourceType::portal) {
    // An id that is not a decimal number ends in the same error as a source the capturer refuses.
    const auto id = core::parse_decimal<std::uint64_t>(options.id);
    selected = id && capturer->select_source(*id);
  }
  if (!selected) {
    capture->capture_failed.store(true);
    first_frame.set_value(core::unexpected(std::string(kSourceUnavailable)));
    return;
  }
  auto callback = std::make_shared<NativeCaptureCallback>(std::move(sink), capture, options.width, options.height,
                                                          std::move(first_frame));
  capturer->start([callback](CaptureResult result, const DesktopPicture* picture) { callback->on_result(result, picture); });
  callback.reset();  // the capturer holds the only reference now
  while (!capture->stop.load()) {
    const auto t0 = Clock::now();
    capturer->capture_frame();
    // Worked out anew on each turn, so a changed cap takes effect with the next frame. A cap of 0
    // means no cap, and a rate of 0 is raised to 1 to avoid dividing by zero.
    std::uint64_t rate = options.fps;
    if (capture->fps_cap != 0 && capture->fps_cap < rate) rate = capture->fps_cap;
    const auto interval = std::chrono::microseconds(1000000 / std::max<std::uint64_t>(rate, 1));
    // Includes the conversion and the sink, since the callback runs inside capture_frame. At 30
    // fps a 10 ms turn sleeps about 23.3 ms; a turn longer than the interval still sleeps 1 ms, so
    // the loop never spins.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    const auto remaining = std::max(interval - elapsed, std::chrono::microseconds(1000));
    std::this_thread::sleep_for(remaining);
  }
  capturer.reset();  // drops the callback: "native capture ended"
}

} // namespace vorn::native_video
