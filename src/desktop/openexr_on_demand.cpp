// OpenEXR's C library loaded by the first pasted OpenEXR image, not at start.
//
// Only a paste of that format decodes one; linked the ordinary way, the
// library would be mapped and relocated at every start. The functions the
// clipboard's decoder calls are defined here and forward to
// libOpenEXRCore-3_1.so.30, opened on the first call. Without it each returns
// an error result and the message for every result is the loader's reason
// the library is missing, so the paste fails with that and the host goes on.

#include <openexr.h>

#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "the decoder of pasted OpenEXR images";

vorn::core::on_demand::Library& library() {
  static vorn::core::on_demand::Library openexr(kUser, "libOpenEXRCore-3_1.so.30");
  return openexr;
}

} // namespace

#define VORN_FORWARD(failed, result, name, params, args) \
  VORN_ON_DEMAND(library(), nullptr, failed, result, name, params, args)

VORN_FORWARD(library().failure_text("the OpenEXR library is missing"), const char*, exr_get_default_error_message,
             (exr_result_t code), (code))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_start_read,
             (exr_context_t * ctxt, const char* filename, const exr_context_initializer_t* ctxtdata),
             (ctxt, filename, ctxtdata))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_finish, (exr_context_t * ctxt), (ctxt))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_get_storage,
             (exr_const_context_t ctxt, int part_index, exr_storage_t* out), (ctxt, part_index, out))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_get_data_window,
             (exr_const_context_t ctxt, int part_index, exr_attr_box2i_t* out), (ctxt, part_index, out))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_get_chunk_count,
             (exr_const_context_t ctxt, int part_index, int32_t* out), (ctxt, part_index, out))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_get_scanlines_per_chunk,
             (exr_const_context_t ctxt, int part_index, int32_t* out), (ctxt, part_index, out))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_get_tile_descriptor,
             (exr_const_context_t ctxt, int part_index, uint32_t* xsize, uint32_t* ysize,
              exr_tile_level_mode_t* level, exr_tile_round_mode_t* round),
             (ctxt, part_index, xsize, ysize, level, round))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_read_scanline_chunk_info,
             (exr_const_context_t ctxt, int part_index, int y, exr_chunk_info_t* cinfo), (ctxt, part_index, y, cinfo))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_read_tile_chunk_info,
             (exr_const_context_t ctxt, int part_index, int tilex, int tiley, int levelx, int levely,
              exr_chunk_info_t* cinfo),
             (ctxt, part_index, tilex, tiley, levelx, levely, cinfo))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_decoding_initialize,
             (exr_const_context_t ctxt, int part_index, const exr_chunk_info_t* cinfo, exr_decode_pipeline_t* decode),
             (ctxt, part_index, cinfo, decode))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_decoding_update,
             (exr_const_context_t ctxt, int part_index, const exr_chunk_info_t* cinfo, exr_decode_pipeline_t* decode),
             (ctxt, part_index, cinfo, decode))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_decoding_choose_default_routines,
             (exr_const_context_t ctxt, int part_index, exr_decode_pipeline_t* decode), (ctxt, part_index, decode))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_decoding_run,
             (exr_const_context_t ctxt, int part_index, exr_decode_pipeline_t* decode), (ctxt, part_index, decode))
VORN_FORWARD(EXR_ERR_UNKNOWN, exr_result_t, exr_decoding_destroy,
             (exr_const_context_t ctxt, exr_decode_pipeline_t* decode), (ctxt, decode))

#undef VORN_FORWARD
