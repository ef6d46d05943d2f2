// libopus and libvpx loaded when the kit first makes an encoder or a decoder,
// not at start.
//
// Only the kit's audio and video codecs call them, in a voice room or a call;
// linked the ordinary way, both would be mapped and relocated at every start.
// The functions the kit calls are defined here and forward to libopus.so.0
// and libvpx.so.7, each opened on its first call. The kit cannot do without
// an Opus encoder it asked for (it ends the process), so a connection opens
// libopus before it applies a description with audio and refuses the
// description with the loader's reason when it is missing.
//
// The *_ctl and vpx_codec_control_ functions are variadic. The opus
// forwarders read each argument as the type its request takes. A libvpx
// control's one argument is an int, an unsigned int or a pointer, and its
// number does not say which, so it is passed on as a word of pointer width:
// on the 64-bit ABIs this host is built for (x86-64, AArch64) every variadic
// argument fills a full slot and a callee reading an int takes its low half.

#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kit_libraries.h"
#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kOpusUser = "Opus audio";
constexpr const char* kVpxUser = "VP8 and VP9 video";

vorn::core::on_demand::Library& opus() {
  static vorn::core::on_demand::Library library(kOpusUser, "libopus.so.0");
  return library;
}

vorn::core::on_demand::Library& vpx() {
  static vorn::core::on_demand::Library library(kVpxUser, "libvpx.so.7");
  return library;
}

// Without a library its calls fail as the library's own errors would, and its
// error texts say why; a coder that cannot be made is refused, never a crash.
template <class Result>
Result opus_failed() {
  if constexpr (std::is_same_v<Result, int> || std::is_same_v<Result, opus_int32>) {
    return OPUS_INTERNAL_ERROR;
  } else {
    return vorn::core::on_demand::no_result<Result>();
  }
}

template <class Result>
Result vpx_failed() {
  if constexpr (std::is_same_v<Result, vpx_codec_err_t>) {
    return VPX_CODEC_ERROR;
  } else if constexpr (std::is_same_v<Result, const char*>) {
    return "libvpx could not be opened";
  } else {
    return vorn::core::on_demand::no_result<Result>();
  }
}

// A coder that cannot be made says so through its error, as the library would.
std::nullptr_t made_without(int* error) {
  if (error != nullptr) *error = OPUS_INTERNAL_ERROR;
  return nullptr;
}

template <class Function>
Function* opus_function(const char* name) {
  return reinterpret_cast<Function*>(opus().find(name, nullptr));
}

// Requests whose arguments are a stream index and a pointer.
bool takes_two_words(int request) {
  return request == OPUS_MULTISTREAM_GET_ENCODER_STATE_REQUEST || request == OPUS_MULTISTREAM_GET_DECODER_STATE_REQUEST;
}

// Each argument is read as the type it was passed as: opus numbers its
// requests so that a set (even) takes an opus_int32 and a get (odd) a
// pointer; the two state requests take a stream index and a pointer.
template <class State>
int forward_ctl(const char* name, State* state, int request, va_list arguments) {
  using Ctl = int(State*, int, ...);
  auto* const ctl = opus_function<Ctl>(name);
  if (ctl == nullptr) return OPUS_INTERNAL_ERROR;
  if (request == OPUS_RESET_STATE) return ctl(state, request);
  if (takes_two_words(request)) {
    const auto stream = va_arg(arguments, opus_int32);
    void* const answer = va_arg(arguments, void*);
    return ctl(state, request, stream, answer);
  }
  if (request % 2 == 0) return ctl(state, request, va_arg(arguments, opus_int32));
  return ctl(state, request, va_arg(arguments, void*));
}

} // namespace

#define VORN_OPUS(result, name, params, args) VORN_ON_DEMAND(opus(), nullptr, opus_failed<result>(), result, name, params, args)
#define VORN_VPX(result, name, params, args) VORN_ON_DEMAND(vpx(), nullptr, vpx_failed<result>(), result, name, params, args)

VORN_ON_DEMAND(opus(), nullptr, made_without(error), OpusEncoder*, opus_encoder_create, (opus_int32 rate, int channels, int application, int* error),
          (rate, channels, application, error))
VORN_OPUS(void, opus_encoder_destroy, (OpusEncoder * state), (state))
VORN_OPUS(opus_int32, opus_encode,
          (OpusEncoder * state, const opus_int16* pcm, int frame_size, unsigned char* data, opus_int32 max_bytes),
          (state, pcm, frame_size, data, max_bytes))
VORN_ON_DEMAND(opus(), nullptr, made_without(error), OpusDecoder*, opus_decoder_create, (opus_int32 rate, int channels, int* error), (rate, channels, error))
VORN_OPUS(void, opus_decoder_destroy, (OpusDecoder * state), (state))
VORN_OPUS(int, opus_decode,
          (OpusDecoder * state, const unsigned char* data, opus_int32 length, opus_int16* pcm, int frame_size,
           int decode_fec),
          (state, data, length, pcm, frame_size, decode_fec))
VORN_ON_DEMAND(opus(), nullptr, made_without(error), OpusMSEncoder*, opus_multistream_encoder_create,
          (opus_int32 rate, int channels, int streams, int coupled, const unsigned char* mapping, int application,
           int* error),
          (rate, channels, streams, coupled, mapping, application, error))
VORN_OPUS(void, opus_multistream_encoder_destroy, (OpusMSEncoder * state), (state))
VORN_OPUS(int, opus_multistream_encode,
          (OpusMSEncoder * state, const opus_int16* pcm, int frame_size, unsigned char* data, opus_int32 max_bytes),
          (state, pcm, frame_size, data, max_bytes))
VORN_ON_DEMAND(opus(), nullptr, made_without(error), OpusMSDecoder*, opus_multistream_decoder_create,
          (opus_int32 rate, int channels, int streams, int coupled, const unsigned char* mapping, int* error),
          (rate, channels, streams, coupled, mapping, error))
VORN_OPUS(void, opus_multistream_decoder_destroy, (OpusMSDecoder * state), (state))
VORN_OPUS(int, opus_multistream_decode,
          (OpusMSDecoder * state, const unsigned char* data, opus_int32 length, opus_int16* pcm, int frame_size,
           int decode_fec),
          (state, data, length, pcm, frame_size, decode_fec))
VORN_OPUS(int, opus_packet_get_nb_channels, (const unsigned char* data), (data))
VORN_OPUS(int, opus_packet_get_nb_frames, (const unsigned char packet[], opus_int32 length), (packet, length))
VORN_OPUS(int, opus_packet_get_samples_per_frame, (const unsigned char* data, opus_int32 rate), (data, rate))
VORN_OPUS(int, opus_packet_parse,
          (const unsigned char* data, opus_int32 length, unsigned char* toc, const unsigned char* frames[48],
           opus_int16 sizes[48], int* payload_offset),
          (data, length, toc, frames, sizes, payload_offset))

#define VORN_OPUS_CTL(State, name)                                         \
  extern "C" int name(State* state, int request, ...) {                   \
    va_list arguments;                                                    \
    va_start(arguments, request);                                         \
    const int result = forward_ctl(#name, state, request, arguments);     \
    va_end(arguments);                                                    \
    return result;                                                        \
  }

VORN_OPUS_CTL(OpusEncoder, opus_encoder_ctl)
VORN_OPUS_CTL(OpusDecoder, opus_decoder_ctl)
VORN_OPUS_CTL(OpusMSEncoder, opus_multistream_encoder_ctl)
VORN_OPUS_CTL(OpusMSDecoder, opus_multistream_decoder_ctl)

VORN_VPX(vpx_codec_iface_t*, vpx_codec_vp8_cx, (void), ())
VORN_VPX(vpx_codec_iface_t*, vpx_codec_vp8_dx, (void), ())
VORN_VPX(vpx_codec_iface_t*, vpx_codec_vp9_cx, (void), ())
VORN_VPX(vpx_codec_iface_t*, vpx_codec_vp9_dx, (void), ())
VORN_VPX(vpx_codec_err_t, vpx_codec_dec_init_ver,
         (vpx_codec_ctx_t * context, vpx_codec_iface_t* iface, const vpx_codec_dec_cfg_t* config,
          vpx_codec_flags_t flags, int version),
         (context, iface, config, flags, version))
VORN_VPX(vpx_codec_err_t, vpx_codec_decode,
         (vpx_codec_ctx_t * context, const uint8_t* data, unsigned int size, void* user, long deadline),
         (context, data, size, user, deadline))
VORN_VPX(vpx_codec_err_t, vpx_codec_destroy, (vpx_codec_ctx_t * context), (context))
VORN_VPX(vpx_codec_err_t, vpx_codec_enc_config_default,
         (vpx_codec_iface_t * iface, vpx_codec_enc_cfg_t* config, unsigned int usage), (iface, config, usage))
VORN_VPX(vpx_codec_err_t, vpx_codec_enc_config_set, (vpx_codec_ctx_t * context, const vpx_codec_enc_cfg_t* config),
         (context, config))
VORN_VPX(vpx_codec_err_t, vpx_codec_enc_init_ver,
         (vpx_codec_ctx_t * context, vpx_codec_iface_t* iface, const vpx_codec_enc_cfg_t* config,
          vpx_codec_flags_t flags, int version),
         (context, iface, config, flags, version))
VORN_VPX(vpx_codec_err_t, vpx_codec_enc_init_multi_ver,
         (vpx_codec_ctx_t * context, vpx_codec_iface_t* iface, vpx_codec_enc_cfg_t* config, int encoders,
          vpx_codec_flags_t flags, vpx_rational_t* down_scale, int version),
         (context, iface, config, encoders, flags, down_scale, version))
VORN_VPX(vpx_codec_err_t, vpx_codec_encode,
         (vpx_codec_ctx_t * context, const vpx_image_t* image, vpx_codec_pts_t pts, unsigned long duration,
          vpx_enc_frame_flags_t flags, unsigned long deadline),
         (context, image, pts, duration, flags, deadline))
VORN_VPX(const char*, vpx_codec_err_to_string, (vpx_codec_err_t error), (error))
VORN_VPX(const char*, vpx_codec_error, (vpx_codec_ctx_t * context), (context))
VORN_VPX(const char*, vpx_codec_error_detail, (vpx_codec_ctx_t * context), (context))
VORN_VPX(vpx_codec_caps_t, vpx_codec_get_caps, (vpx_codec_iface_t * iface), (iface))
VORN_VPX(const vpx_codec_cx_pkt_t*, vpx_codec_get_cx_data, (vpx_codec_ctx_t * context, vpx_codec_iter_t* iter),
         (context, iter))
VORN_VPX(vpx_image_t*, vpx_codec_get_frame, (vpx_codec_ctx_t * context, vpx_codec_iter_t* iter), (context, iter))
VORN_VPX(vpx_codec_err_t, vpx_codec_set_frame_buffer_functions,
         (vpx_codec_ctx_t * context, vpx_get_frame_buffer_cb_fn_t get, vpx_release_frame_buffer_cb_fn_t release,
          void* user),
         (context, get, release, user))
VORN_VPX(vpx_image_t*, vpx_img_alloc,
         (vpx_image_t * image, vpx_img_fmt_t format, unsigned int width, unsigned int height, unsigned int align),
         (image, format, width, height, align))
VORN_VPX(void, vpx_img_free, (vpx_image_t * image), (image))
VORN_VPX(vpx_image_t*, vpx_img_wrap,
         (vpx_image_t * image, vpx_img_fmt_t format, unsigned int width, unsigned int height, unsigned int align,
          unsigned char* data),
         (image, format, width, height, align, data))

static_assert(sizeof(std::intptr_t) == sizeof(void*) && sizeof(void*) == 8,
              "libvpx controls are forwarded as full argument slots");

extern "C" vpx_codec_err_t vpx_codec_control_(vpx_codec_ctx_t* context, int control, ...) {
  using Control = vpx_codec_err_t(vpx_codec_ctx_t*, int, ...);
  static auto* const forward = reinterpret_cast<Control*>(vpx().find("vpx_codec_control_", nullptr));
  if (forward == nullptr) return VPX_CODEC_ERROR;
  va_list arguments;
  va_start(arguments, control);
  const auto word = va_arg(arguments, std::intptr_t);
  va_end(arguments);
  return forward(context, control, word);
}

#undef VORN_OPUS_CTL
#undef VORN_OPUS
#undef VORN_VPX

std::string vorn::media_bindings::on_demand::opus_library_failure() { return opus().failure(); }
std::string vorn::media_bindings::on_demand::vpx_library_failure() { return vpx().failure(); }
bool vorn::media_bindings::on_demand::load_opus_library() { return opus().load(); }
