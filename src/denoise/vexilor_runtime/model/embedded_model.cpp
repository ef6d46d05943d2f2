// The sealed model the build chose, carried in the program's read-only data
// exactly as sealed (VORN_SEALED_MODEL_FILE names the container file).

#include <cstdint>
#include <span>

#include "denoise/vexilor_runtime/runtime.h"

#ifndef VORN_SEALED_MODEL_FILE
#error "VORN_SEALED_MODEL_FILE must name the sealed container"
#endif

asm(".pushsection .rodata.vorn_sealed_model,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl vorn_sealed_model_begin\n"
    ".hidden vorn_sealed_model_begin\n"
    "vorn_sealed_model_begin:\n"
    ".incbin \"" VORN_SEALED_MODEL_FILE "\"\n"
    ".globl vorn_sealed_model_end\n"
    ".hidden vorn_sealed_model_end\n"
    "vorn_sealed_model_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t vorn_sealed_model_begin[];
extern "C" const std::uint8_t vorn_sealed_model_end[];

namespace vorn::vexilor {

std::span<const std::uint8_t> builtin_sealed_model() {
  return {vorn_sealed_model_begin, vorn_sealed_model_end};
}

} // namespace vorn::vexilor
