// libavcodec loaded when the first H.264 decoder is made, not at start.
//
// The kit's H.264 decoder is its only user of FFmpeg: fifteen functions of
// libavcodec and libavutil, all called from that one object. Linked the
// ordinary way, libavcodec drags about a hundred shared objects into every
// start of the host (x264, x265, codec2, OpenCL, VA-API, VDPAU ...), each one
// mapped and relocated before main. Here those fifteen functions are defined
// in the executable itself and forward to the real functions of the version
// the kit was built against, in libavcodec.so.59.
//
// On a system without libavcodec.so.59 (or a library it needs) each function
// returns its own failure (a null decoder or frame, AVERROR(ENOSYS)): the
// kit's H.264 decoder does not start and the loader's reason is on stderr,
// in the desktop log and told to each connection's observer, while the call
// and the rest of the host go on.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <atomic>
#include <cerrno>
#include <string>

#include "h264_decoder_library.h"
#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "the H.264 decoder";
constexpr const char* kCodecVersion = "LIBAVCODEC_59";
constexpr const char* kUtilVersion = "LIBAVUTIL_57";

std::atomic<bool> loaded{false};

vorn::core::on_demand::Library& library() {
  static vorn::core::on_demand::Library avcodec(kUser, "libavcodec.so.59");
  return avcodec;
}

constexpr int kFailed = AVERROR(ENOSYS);

} // namespace

bool vorn::media_bindings::on_demand::h264_decoder_library_loaded() {
  return loaded.load(std::memory_order_acquire);
}

bool vorn::media_bindings::on_demand::load_h264_decoder_library() {
  // Tried once: a missing library is not looked for again at every description.
  const bool opened = library().load();
  loaded.store(true, std::memory_order_release);
  return opened;
}

std::string vorn::media_bindings::on_demand::h264_decoder_library_failure() { return library().failure(); }

#define VORN_FORWARD(version, failed, result, name, params, args) \
  VORN_ON_DEMAND(library(), version, failed, result, name, params, args)

VORN_FORWARD(kCodecVersion, nullptr, AVPacket*, av_packet_alloc, (void), ())
VORN_FORWARD(kCodecVersion, void(), void, av_packet_free, (AVPacket * *packet), (packet))
VORN_FORWARD(kCodecVersion, void(), void, avcodec_align_dimensions, (AVCodecContext * context, int* width, int* height),
             (context, width, height))
VORN_FORWARD(kCodecVersion, nullptr, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
VORN_FORWARD(kCodecVersion, nullptr, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
VORN_FORWARD(kCodecVersion, void(), void, avcodec_free_context, (AVCodecContext * *context), (context))
VORN_FORWARD(kCodecVersion, kFailed, int, avcodec_open2, (AVCodecContext * context, const AVCodec* codec, AVDictionary** options),
             (context, codec, options))
VORN_FORWARD(kCodecVersion, kFailed, int, avcodec_receive_frame, (AVCodecContext * context, AVFrame* frame), (context, frame))
VORN_FORWARD(kCodecVersion, kFailed, int, avcodec_send_packet, (AVCodecContext * context, const AVPacket* packet),
             (context, packet))

VORN_FORWARD(kUtilVersion, nullptr, AVBufferRef*, av_buffer_create,
             (uint8_t * data, size_t size, void (*release)(void* opaque, uint8_t* data), void* opaque, int flags),
             (data, size, release, opaque, flags))
VORN_FORWARD(kUtilVersion, nullptr, void*, av_buffer_get_opaque, (const AVBufferRef* buffer), (buffer))
VORN_FORWARD(kUtilVersion, nullptr, AVFrame*, av_frame_alloc, (void), ())
VORN_FORWARD(kUtilVersion, void(), void, av_frame_free, (AVFrame * *frame), (frame))
VORN_FORWARD(kUtilVersion, void(), void, av_frame_unref, (AVFrame * frame), (frame))
VORN_FORWARD(kUtilVersion, kFailed, int, av_image_check_size,
             (unsigned int width, unsigned int height, int log_offset, void* log_context),
             (width, height, log_offset, log_context))

#undef VORN_FORWARD
