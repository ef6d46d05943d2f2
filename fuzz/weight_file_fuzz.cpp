// The denoise model's two files: the sidecar text and the weight file. The
// input's first byte chooses which one the rest is.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vorn/denoise/backend_native/model_spec.h"
#include "vorn/denoise/backend_native/weight_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    (void)vorn::denoise::parse_model_spec(text);
    (void)vorn::denoise::accept_model_spec(text);
    return 0;
  }
  auto tensors = vorn::denoise::read_weight_file(rest);
  if (!tensors) return 0;
  for (const auto& tensor : *tensors) {
    (void)tensor.to_f32_vec();
    (void)tensor.to_u8_vec();
  }
  (void)vorn::denoise::build_tensor_table(std::move(*tensors));
  return 0;
}
