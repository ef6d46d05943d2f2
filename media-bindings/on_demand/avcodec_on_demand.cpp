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
// A system without libavcodec.so.59 started before and stops now at the first
// H.264 decoder, with the loader's reason on stderr: the same fault the
// dynamic loader reported at start, at the moment the library is needed.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <atomic>

#include "h264_decoder_library.h"
#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "the H.264 decoder";
constexpr const char* kCodecVersion = "LIBAVCODEC_59";
constexpr const char* kUtilVersion = "LIBAVUTIL_57";

std::atomic<bool> loaded{false};

void* library() {
  static void* const handle = [] {
    void* opened = vorn::core::on_demand::open_library(kUser, "libavcodec.so.59");
    loaded.store(true, std::memory_order_release);
    return opened;
  }();
  return handle;
}

} // namespace

bool vorn::media_bindings::on_demand::h264_decoder_library_loaded() {
  return loaded.load(std::memory_order_acquire);
}

void vorn::media_bindings::on_demand::load_h264_decoder_library() { library(); }

#define VORN_FORWARD(version, result, name, params, args) \
  VORN_ON_DEMAND(library, kUser, version, result, name, params, args)

VORN_FORWARD(kCodecVersion, AVPacket*, av_packet_alloc, (void), ())
VORN_FORWARD(kCodecVersion, void, av_packet_free, (AVPacket * *packet), (packet))
VORN_FORWARD(kCodecVersion, void, avcodec_align_dimensions, (AVCodecContext * context, int* width, int* height),
             (context, width, height))
VORN_FORWARD(kCodecVersion, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
VORN_FORWARD(kCodecVersion, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
VORN_FORWARD(kCodecVersion, void, avcodec_free_context, (AVCodecContext * *context), (context))
VORN_FORWARD(kCodecVersion, int, avcodec_open2, (AVCodecContext * context, const AVCodec* codec, AVDictionary** options),
             (context, codec, options))
VORN_FORWARD(kCodecVersion, int, avcodec_receive_frame, (AVCodecContext * context, AVFrame* frame), (context, frame))
VORN_FORWARD(kCodecVersion, int, avcodec_send_packet, (AVCodecContext * context, const AVPacket* packet),
             (context, packet))

VORN_FORWARD(kUtilVersion, AVBufferRef*, av_buffer_create,
             (uint8_t * data, size_t size, void (*release)(void* opaque, uint8_t* data), void* opaque, int flags),
             (data, size, release, opaque, flags))
VORN_FORWARD(kUtilVersion, void*, av_buffer_get_opaque, (const AVBufferRef* buffer), (buffer))
VORN_FORWARD(kUtilVersion, AVFrame*, av_frame_alloc, (void), ())
VORN_FORWARD(kUtilVersion, void, av_frame_free, (AVFrame * *frame), (frame))
VORN_FORWARD(kUtilVersion, void, av_frame_unref, (AVFrame * frame), (frame))
VORN_FORWARD(kUtilVersion, int, av_image_check_size,
             (unsigned int width, unsigned int height, int log_offset, void* log_context),
             (width, height, log_offset, log_context))

#undef VORN_FORWARD
