#include "vorn/denoise/backend_native/network.h"

#include <algorithm>

namespace vorn::denoise {
namespace {

constexpr std::size_t kErbInputs = 32;
constexpr std::size_t kAuxWithEcho = 66;
constexpr std::size_t kDfRows = 10;
constexpr std::size_t kSkipTaps = 5;
constexpr std::ptrdiff_t kSkipCentre = 2;
constexpr float kLsnrScale = 25.0f;
constexpr float kLsnrOffset = 10.0f;

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Head activations: a value below zero is scaled by its slope.
void prelu(std::span<float> values, std::span<const float> slopes) {
  const std::size_t count = std::min(values.size(), slopes.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (values[i] < 0.0f) values[i] = values[i] * slopes[i];
  }
}

std::size_t positions_after(const std::vector<FreqConv>& convs, std::size_t positions) {
  for (const auto& conv : convs) positions = ceil_div(positions, conv.stride);
  return positions;
}

} // namespace

DenoiseNetwork::DenoiseNetwork(NetworkLayers layers, NetworkBuffers buffers, KernelScratch scratch,
                               std::size_t state_size)
    : layers_(std::move(layers)),
      buffers_(std::move(buffers)),
      scratch_(std::move(scratch)),
      state_(state_size, 0.0f),
      hidden_size_(layers_.fuse.n) {
  erb_positions_ = positions_after(layers_.erb_convs, kErbInputs);
  df_positions_ = positions_after(layers_.df_convs, layers_.spec.df_bins);
  erb_part_ = layers_.erb_convs.empty() ? 0 : erb_positions_ * layers_.erb_convs.back().cout;
  df_part_ = layers_.df_convs.empty() ? 0 : df_positions_ * layers_.df_convs.back().cout;
}

std::uint64_t DenoiseNetwork::lookahead_frames() const { return layers_.spec.lookahead_frames; }

std::uint64_t DenoiseNetwork::df_bins() const { return layers_.spec.df_bins; }

std::pair<std::uint64_t, std::uint64_t> DenoiseNetwork::df_low() const {
  if (!layers_.dfl) return {0, 0};
  return {layers_.spec.df_low_bins, layers_.spec.df_low_taps};
}

bool DenoiseNetwork::aux_est() const { return layers_.spec.aux_est; }

void DenoiseNetwork::reset_state() { std::fill(state_.begin(), state_.end(), 0.0f); }

std::uint64_t DenoiseNetwork::state_size() const { return state_.size(); }

void DenoiseNetwork::save_state(std::span<float> destination) const {
  if (destination.size() < state_.size()) return;
  std::copy(state_.begin(), state_.end(), destination.begin());
}

void DenoiseNetwork::load_state(std::span<const float> source) {
  if (source.size() < state_.size()) return;
  std::copy_n(source.begin(), state_.size(), state_.begin());
}

std::string_view DenoiseNetwork::backend_name() const { return "native"; }

bool DenoiseNetwork::run_conv(const FreqConv& conv, std::span<const float> input,
                              std::size_t positions, std::span<float> output) {
  const std::size_t out_positions = ceil_div(positions, conv.stride);
  if (input.size() / std::max<std::size_t>(positions, 1) < conv.cin || positions == 0 ||
      output.size() / out_positions < conv.cout) {
    return false;
  }
  const KernelBuild build = reference_kernels_ ? KernelBuild::baseline : KernelBuild::automatic;
  if (freq_conv_fast(conv, input, positions, out_positions, output, buffers_.scratch_c, build)) {
    return true;
  }
  for (std::size_t k = 0; k < conv.cout; ++k) {
    for (std::size_t m = 0; m < out_positions; ++m) {
      const std::size_t c = conv.stride * m;
      float v = conv.bias[k];
      for (std::size_t j = 0; j < conv.cin; ++j) {
        const float* w = conv.weights.data() + (k * conv.cin + j) * 3;
        const float* x = input.data() + j * positions;
        if (c >= 1) v = v + w[0] * x[c - 1];
        if (c < positions) v = v + w[1] * x[c];
        if (c + 1 < positions) v = v + w[2] * x[c + 1];
      }
      if (!(v > 0.0f)) v = v * conv.slope[k];
      output[k * out_positions + m] = v;
    }
  }
  return true;
}

bool DenoiseNetwork::run_encoder(const std::vector<FreqConv>& convs, std::size_t channels,
                                 std::size_t positions, bool keep_skip, std::span<float> result) {
  std::span<float> from = buffers_.scratch_a;
  std::span<float> to = buffers_.scratch_b;
  for (std::size_t i = 0; i < convs.size(); ++i) {
    const FreqConv& conv = convs[i];
    if (!run_conv(conv, from.first(std::min(from.size(), channels * positions)), positions, to)) {
      return false;
    }
    positions = ceil_div(positions, conv.stride);
    channels = conv.cout;
    if (i == 0 && keep_skip) {
      const std::size_t count = channels * positions;
      if (buffers_.skip_in.size() < count) return false;
      std::copy_n(to.begin(), count, buffers_.skip_in.begin());
    }
    std::swap(from, to);
  }
  if (channels * positions != result.size()) return false;
  std::copy_n(from.begin(), result.size(), result.begin());
  return true;
}

bool DenoiseNetwork::residual(const BiGru& gru, const Linear& projection, std::span<float> x,
                              std::size_t positions) {
  const std::size_t c = gru.input_size;
  const std::size_t h = gru.hidden_size;
  if (x.size() != c * positions || buffers_.seq_in.size() < positions * c || projection.n != c ||
      buffers_.seq_out.size() < positions * 2 * h || buffers_.proj_out.size() < c) {
    return false;
  }
  for (std::size_t q = 0; q < positions; ++q) {
    for (std::size_t j = 0; j < c; ++j) buffers_.seq_in[q * c + j] = x[j * positions + q];
  }
  const KernelBuild build = reference_kernels_ ? KernelBuild::baseline : KernelBuild::automatic;
  if (!bigru_fast(gru, std::span<const float>(buffers_.seq_in).first(positions * c), positions,
                  buffers_.seq_out, buffers_.h_tmp, buffers_.gates_x, buffers_.gates_h, build)) {
    return false;
  }
  const std::span<float> proj = std::span<float>(buffers_.proj_out).first(c);
  for (std::size_t q = 0; q < positions; ++q) {
    const auto in = std::span<const float>(buffers_.seq_out).subspan(q * 2 * h, 2 * h);
    if (!projection.apply(in, proj, scratch_)) return false;
    for (std::size_t j = 0; j < c; ++j) x[j * positions + q] = x[j * positions + q] + proj[j];
  }
  return true;
}

bool DenoiseNetwork::refine_deep_filter(std::size_t df_positions) {
  const FreqPath& freq = *layers_.freq;
  const std::size_t d = layers_.spec.df_bins;
  const std::size_t f = layers_.df_convs.back().cout;
  const std::size_t ctx_n = freq.dctx.n;
  const std::size_t c = ctx_n + f;
  const std::size_t h = freq.fgru2.hidden_size;
  const std::size_t v = freq.bins_per_position;
  if (!freq.dctx.apply(buffers_.hidden, buffers_.ctx, scratch_)) return false;
  if (buffers_.seq_in.size() < df_positions * c || buffers_.seq_out.size() < df_positions * 2 * h ||
      freq.dout.n != kDfRows * v || buffers_.proj_out.size() < freq.dout.n ||
      buffers_.df_out.size() < kDfRows * d || df_positions * v > d) {
    return false;
  }
  const float* df_part = buffers_.fuse_in.data() + erb_part_;
  for (std::size_t q = 0; q < df_positions; ++q) {
    float* row = buffers_.seq_in.data() + q * c;
    std::copy_n(buffers_.ctx.begin(), ctx_n, row);
    for (std::size_t j = 0; j < f; ++j) row[ctx_n + j] = df_part[j * df_positions + q];
  }
  const KernelBuild build = reference_kernels_ ? KernelBuild::baseline : KernelBuild::automatic;
  if (!bigru_fast(freq.fgru2, std::span<const float>(buffers_.seq_in).first(df_positions * c),
                  df_positions, buffers_.seq_out, buffers_.h_tmp, buffers_.gates_x,
                  buffers_.gates_h, build)) {
    return false;
  }
  const std::span<float> proj = std::span<float>(buffers_.proj_out).first(freq.dout.n);
  for (std::size_t q = 0; q < df_positions; ++q) {
    const auto in = std::span<const float>(buffers_.seq_out).subspan(q * 2 * h, 2 * h);
    if (!freq.dout.apply(in, proj, scratch_)) return false;
    for (std::size_t r = 0; r < kDfRows; ++r) {
      for (std::size_t j = 0; j < v; ++j) {
        float& target = buffers_.df_out[r * d + q * v + j];
        target = target + proj[r * v + j];
      }
    }
  }
  apply_skip_conv();
  return true;
}

void DenoiseNetwork::apply_skip_conv() {
  const SkipConv& skip = layers_.freq->dfskip;
  const auto d = static_cast<std::ptrdiff_t>(layers_.spec.df_bins);
  for (std::size_t r = 0; r < skip.cout; ++r) {
    float* row = buffers_.df_out.data() + r * static_cast<std::size_t>(d);
    for (std::ptrdiff_t i = 0; i < d; ++i) row[i] = row[i] + skip.bias[r];
    for (std::size_t j = 0; j < skip.cin; ++j) {
      const float* x = buffers_.skip_in.data() + j * static_cast<std::size_t>(d);
      const float* w = skip.weights.data() + (r * skip.cin + j) * kSkipTaps;
      for (std::size_t t = 0; t < kSkipTaps; ++t) {
        const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(t) - kSkipCentre;
        const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, -shift);
        const std::ptrdiff_t last = std::min(d, d - shift);
        for (std::ptrdiff_t i = first; i < last; ++i) row[i] = row[i] + w[t] * x[i + shift];
      }
    }
  }
}

bool DenoiseNetwork::process_frame(const FrameFeatures& features, FrameOutputs& outputs) {
  const std::size_t d = layers_.spec.df_bins;
  auto& b = buffers_;
  if (features.re.size() != d || outputs.df_re.size() / kDeepFilterTaps != d ||
      features.im.size() != d) {
    return false;
  }

  // ERB encoder.
  if (b.scratch_a.size() < kErbInputs || b.fuse_in.size() < erb_part_ + df_part_) return false;
  std::copy(features.erb.begin(), features.erb.end(), b.scratch_a.begin());
  const std::span<float> erb_out = std::span<float>(b.fuse_in).first(erb_part_);
  if (!run_encoder(layers_.erb_convs, 1, kErbInputs, false, erb_out)) return false;
  if (layers_.freq && !residual(layers_.freq->fgru0, layers_.freq->fb0, erb_out, erb_positions_)) {
    return false;
  }

  // DF encoder over the real and imaginary parts as two channels.
  if (b.scratch_a.size() < 2 * d) return false;
  std::copy(features.re.begin(), features.re.end(), b.scratch_a.begin());
  std::copy(features.im.begin(), features.im.end(),
            b.scratch_a.begin() + static_cast<std::ptrdiff_t>(d));
  const std::span<float> df_enc = std::span<float>(b.fuse_in).subspan(erb_part_, df_part_);
  if (!run_encoder(layers_.df_convs, 2, d, layers_.freq.has_value(), df_enc)) return false;
  if (layers_.freq && !residual(layers_.freq->fgru1, layers_.freq->fb1, df_enc, df_positions_)) {
    return false;
  }

  // Aux projection of the hints and far-end (and echo) features.
  float* aux = b.aux_in.data();
  if (b.aux_in.size() < kAuxWithEcho) return false;
  aux[0] = features.external_hint;
  aux[1] = features.keyboard_hint;
  std::copy(features.far_end.begin(), features.far_end.end(), aux + 2);
  std::copy(features.echo_out.begin(), features.echo_out.end(), aux + 2 + kErbBands);
  const auto aux_out = std::span<float>(b.fuse_in).subspan(erb_part_ + df_part_);
  if (!layers_.aux.apply(std::span<const float>(b.aux_in).first(layers_.aux.k), aux_out,
                         scratch_)) {
    return false;
  }
  prelu(aux_out, layers_.a_aux);

  // Fuse and the frame-to-frame GRU stack.
  const std::size_t h = hidden_size_;
  if (!layers_.fuse.apply(b.fuse_in, b.hidden, scratch_)) return false;
  const KernelBuild build = reference_kernels_ ? KernelBuild::baseline : KernelBuild::automatic;
  tanh_in_place(b.hidden, build);
  if (state_.size() < layers_.grus.size() * h) return false;
  for (std::size_t i = 0; i < layers_.grus.size(); ++i) {
    const std::span<float> s = std::span<float>(state_).subspan(i * h, h);
    if (!layers_.grus[i].ih.apply(b.hidden, b.gates_ih, scratch_) ||
        !layers_.grus[i].hh.apply(s, b.gates_hh, scratch_)) {
      return false;
    }
    const std::span<const float> gi = b.gates_ih;
    const std::span<const float> gh = b.gates_hh;
    gru_gate_update(s, gi.subspan(h, h), gi.first(h), gi.subspan(2 * h, h), gh.subspan(h, h),
                    gh.first(h), gh.subspan(2 * h, h), build);
    std::copy(s.begin(), s.end(), b.hidden.begin());
  }

  // Heads.
  float lsnr = 0.0f;
  if (!layers_.lsnr.apply(b.hidden, std::span<float>(&lsnr, 1), scratch_)) return false;
  outputs.lsnr = kLsnrScale * lsnr + kLsnrOffset;

  const auto erb_tmp = std::span<float>(b.head_tmp).first(layers_.erb0.n);
  if (!layers_.erb0.apply(b.hidden, erb_tmp, scratch_)) return false;
  prelu(erb_tmp, layers_.a_erb1);
  if (!layers_.erb2.apply(erb_tmp, outputs.gains, scratch_)) return false;
  sigmoid_in_place(outputs.gains, build);

  const auto df_tmp = std::span<float>(b.head_tmp).first(layers_.df0.n);
  if (!layers_.df0.apply(b.hidden, df_tmp, scratch_)) return false;
  prelu(df_tmp, layers_.a_df1);
  if (!layers_.df2.apply(df_tmp, b.df_out, scratch_)) return false;
  if (layers_.freq && !refine_deep_filter(df_positions_)) return false;

  const std::size_t coefficients = kDeepFilterTaps * d;
  if (outputs.df_re.size() != coefficients || outputs.df_im.size() != coefficients ||
      b.df_out.size() < 2 * coefficients) {
    return false;
  }
  std::copy_n(b.df_out.begin(), coefficients, outputs.df_re.begin());
  std::copy_n(b.df_out.begin() + static_cast<std::ptrdiff_t>(coefficients), coefficients,
              outputs.df_im.begin());

  if (layers_.dfl) {
    if (!layers_.dfl->apply(b.hidden, b.low_out, scratch_)) return false;
    const std::size_t half = b.low_out.size() / 2;
    if (outputs.low_re.size() != half || outputs.low_im.size() != half) return false;
    std::copy_n(b.low_out.begin(), half, outputs.low_re.begin());
    std::copy_n(b.low_out.begin() + static_cast<std::ptrdiff_t>(half), half,
                outputs.low_im.begin());
  }
  return true;
}

} // namespace vorn::denoise
