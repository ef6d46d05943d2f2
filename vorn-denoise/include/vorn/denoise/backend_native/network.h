#pragma once

// The native denoise network: convolutional encoders over the ERB features and
// the deep-filter bins, a frame-to-frame GRU stack, heads for ERB gains,
// deep-filter coefficients, a local SNR estimate and an optional low-band
// filter, and an optional frequency path of bidirectional GRUs. It is
// assembled from the tensors of a weight file checked against its sidecar;
// every shape is checked and every buffer allocated once, at the build, so a
// frame never allocates.
//
// A network belongs to the thread of the engine that owns it (the microphone
// pump); it holds no locks and calls must not overlap.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/denoise/backend.h"
#include "vorn/denoise/backend_native/kernels.h"
#include "vorn/denoise/backend_native/linear.h"
#include "vorn/denoise/backend_native/model_spec.h"
#include "vorn/denoise/backend_native/weight_file.h"

namespace vorn::denoise {

// A five-tap convolution over bins, stride 1, no activation.
struct SkipConv {
  std::vector<float> weights; // tap t of input j for output k at (k * cin + j) * 5 + t
  std::vector<float> bias;    // cout
  std::size_t cin = 0;
  std::size_t cout = 0;
};

// One frame-to-frame GRU layer; its 3H gate pre-activations come in the order
// reset, update, candidate.
struct TimeGruLayer {
  Linear ih;
  Linear hh;
};

struct FreqPath {
  Linear fb0;
  Linear fb1;
  Linear dctx;
  Linear dout;
  BiGru fgru0;
  BiGru fgru1;
  BiGru fgru2;
  SkipConv dfskip;
  std::size_t bins_per_position = 0; // V
};

// The layers as loaded; read-only after the build.
struct NetworkLayers {
  ModelSpec spec;
  std::vector<FreqConv> erb_convs;
  std::vector<FreqConv> df_convs;
  std::vector<TimeGruLayer> grus;
  Linear aux;
  Linear fuse;
  Linear lsnr;
  Linear erb0;
  Linear erb2;
  Linear df0;
  Linear df2;
  std::optional<Linear> dfl;
  std::optional<FreqPath> freq;
  std::vector<float> a_aux;
  std::vector<float> a_erb1;
  std::vector<float> a_df1;
};

// Working space of one frame, allocated and zeroed at the build.
struct NetworkBuffers {
  std::vector<float> scratch_a;
  std::vector<float> scratch_b;
  std::vector<float> scratch_c;
  std::vector<float> aux_in; // the 66 auxiliary feature values laid end to end
  std::vector<float> fuse_in;
  std::vector<float> hidden;
  std::vector<float> gates_ih;
  std::vector<float> gates_hh;
  std::vector<float> gru_tmp;
  std::vector<float> head_tmp;
  std::vector<float> df_out;
  std::vector<float> low_out;
  // Frequency path only.
  std::vector<float> seq_in;
  std::vector<float> seq_out;
  std::vector<float> h_tmp;
  std::vector<float> gates_x;
  std::vector<float> gates_h;
  std::vector<float> proj_out;
  std::vector<float> skip_in;
  std::vector<float> ctx;
};

class DenoiseNetwork final : public DenoiseBackend {
 public:
  DenoiseNetwork(NetworkLayers layers, NetworkBuffers buffers, KernelScratch scratch,
                 std::size_t state_size);

  [[nodiscard]] std::uint64_t lookahead_frames() const override;
  [[nodiscard]] std::uint64_t df_bins() const override;
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> df_low() const override;
  [[nodiscard]] bool aux_est() const override;
  // One frame; false when a length does not fit (outputs then unusable, the
  // recurrent state possibly advanced). Never allocates.
  [[nodiscard]] bool process_frame(const FrameFeatures& features, FrameOutputs& outputs) override;
  void reset_state() override;
  [[nodiscard]] std::uint64_t state_size() const override;
  void save_state(std::span<float> destination) const override;
  void load_state(std::span<const float> source) override;
  [[nodiscard]] std::string_view backend_name() const override;

  [[nodiscard]] const NetworkLayers& layers() const { return layers_; }
  [[nodiscard]] std::span<const float> state() const { return state_; }
  [[nodiscard]] std::size_t hidden_size() const { return hidden_size_; }

 private:
  [[nodiscard]] bool run_conv(const FreqConv& conv, std::span<const float> input,
                              std::size_t positions, std::span<float> output);
  [[nodiscard]] bool run_encoder(const std::vector<FreqConv>& convs, std::size_t channels,
                                 std::size_t positions, bool keep_skip, std::span<float> result);
  [[nodiscard]] bool residual(const BiGru& gru, const Linear& projection, std::span<float> x,
                              std::size_t positions);
  [[nodiscard]] bool refine_deep_filter(std::size_t df_positions);
  void apply_skip_conv();

  NetworkLayers layers_;
  NetworkBuffers buffers_;
  KernelScratch scratch_;
  std::vector<float> state_;
  std::size_t hidden_size_ = 0;
  std::size_t erb_part_ = 0; // E x P_E values at the start of fuse_in
  std::size_t df_part_ = 0;  // F x P_D values after them
  std::size_t erb_positions_ = 0;
  std::size_t df_positions_ = 0;
  bool reference_kernels_ = false;
};

// Decodes the sidecar, reads the weight file and builds the network; the
// first fault met ends the load with its message.
[[nodiscard]] core::Expected<DenoiseNetwork, std::string> load_denoise_model(
    std::span<const std::uint8_t> weight_file, std::string_view sidecar);

// Turns checked tensors into a network; `freq_gru_count` is the number of
// "fgru…_W" tensors of the file.
[[nodiscard]] core::Expected<DenoiseNetwork, std::string> build_denoise_network(
    const ModelSpec& spec, const TensorTable& tensors, std::size_t freq_gru_count);

} // namespace vorn::denoise
