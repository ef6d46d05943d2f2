/*
 * Turns a weight file and its text sidecar into a ready DenoiseNetwork, or into an error text that
 * names the first mismatch found. Parsing yields a spec and a tensor table. The build step then
 * admits tensors by name prefix, lets Loader turn them into layers, and compares the layer shapes
 * with each other and with the spec. Scratch buffers are sized last, because their lengths come
 * from shapes that have passed those checks. Order matters inside the build too: the width of the
 * fuse output sets the hidden size that the GRU layers and heads are checked against.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "vorn/denoise/backend_native/network.h"

namespace vorn::denoise {
namespace {

constexpr std::size_t kErbInputs = 32;
// The sidecar's aux_est flag picks between these two input widths for the aux projection.
constexpr std::size_t kAuxPlain = 34;
constexpr std::size_t kAuxWithEcho = 66;
constexpr std::size_t kDfRows = 10;
constexpr std::size_t kErbConvCount = 2;
constexpr std::size_t kMinDfConvs = 2;
constexpr std::size_t kFreqGrus = 3;
constexpr std::size_t kSkipTaps = 5;
constexpr std::size_t kConvTaps = 3;
// Lower bound for the widest linear input when the kernel scratch is sized.
constexpr std::size_t kLinearScratchFloor = 66;
constexpr std::size_t kDefaultBlock = 16;

// Entries are prefixes, so "wih" admits wih0 and wih1 alike. A new layer needs an entry here as
// well as loading code, or files that contain it are refused.
constexpr std::array<std::string_view, 27> kAlwaysPrefixes = {
    "w_erbc", "b_erbc", "a_erbc", "w_dfc",  "b_dfc", "a_dfc", "w_aux",  "b_aux",  "a_aux",
    "w_fuse", "b_fuse", "wih",    "whh",    "bih",   "bhh",   "w_lsnr", "b_lsnr", "w_erb0",
    "b_erb0", "a_erb1", "w_erb2", "b_erb2", "w_df0", "b_df0", "a_df1",  "w_df2",  "b_df2"};
// Admitted only when the sidecar declares freq_path. No entry of the list above is a prefix of
// these names, so without the flag they are refused.
constexpr std::array<std::string_view, 13> kFreqPrefixes = {
    "w_fb0",  "b_fb0",    "w_fb1",    "b_fb1",  "w_dctx", "b_dctx", "w_dout",
    "b_dout", "w_dfskip", "b_dfskip", "fgru0_", "fgru1_", "fgru2_"};
// Admitted only when the sidecar gives a nonzero low band.
constexpr std::array<std::string_view, 2> kLowPrefixes = {"w_dfl", "b_dfl"};

using Error = core::Unexpected<std::string>;

// The error wrapper does not depend on the result type, so functions that return different
// Expected types can share this helper.
Error fail(std::string text) { return core::unexpected(std::move(text)); }

std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

// Division rounded up, written with a remainder so that no sum a + b - 1 can overflow: 33 by 2
// gives 16 + 1 = 17. The divisor must not be zero.
std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

template <typename Prefixes>
bool has_prefix(std::string_view name, const Prefixes& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// The layer loaders read one table; a class keeps the table out of every call.
class Loader {
 public:
  explicit Loader(const TensorTable& tensors) : tensors_(tensors) {}

  // The result points into the table rather than at a copy, so it is valid only while the table
  // lives and is not changed.
  core::Expected<const WeightTensor*, std::string> find_tensor(const std::string& name) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) {
      return fail("initializer " + name +
                  " missing: not a MatMul-form export (export.py --precision nbits8 | nbits4)");
    }
    return &it->second;
  }

  // Values come back flat and without a length check; each caller compares the size with the layer
  // it belongs to.
  core::Expected<std::vector<float>, std::string> load_vector(const std::string& name) const {
    auto tensor = find_tensor(name);
    if (!tensor) return fail(tensor.error());
    return (*tensor)->to_f32_vec();
  }

  // Shapes are not judged here. Callers compare k, the input width, and n, the output width, with
  // the neighbouring layers.
  core::Expected<Linear, std::string> load_linear(const std::string& w,
                                                  const std::string& b) const {
    return Linear::load(tensors_, w, b);
  }

  // Loads weight, bias and slope under one shared suffix: "erbc0" reads w_erbc0, b_erbc0 and
  // a_erbc0. The dimensions are checked before the casts, since a negative count would turn into a
  // huge unsigned one.
  core::Expected<FreqConv, std::string> load_encoder_conv(const std::string& p) const {
    auto tensor = find_tensor("w_" + p);
    if (!tensor) return fail(tensor.error());
    const WeightTensor& w = **tensor;
    // Channel counts of zero or below would make an empty or misread layer.
    if (w.dims.size() != 3 || w.dims[2] != static_cast<std::int64_t>(kConvTaps) || w.dims[0] <= 0 ||
        w.dims[1] <= 0) {
      return fail("w_" + p + ": expected [cout, cin, 3], got " + dims_text(w.dims));
    }
    FreqConv conv;
    conv.cout = static_cast<std::size_t>(w.dims[0]);
    conv.cin = static_cast<std::size_t>(w.dims[1]);
    auto weights = w.to_f32_vec();
    if (!weights) return fail(weights.error());
    auto bias = load_vector("b_" + p);
    if (!bias) return fail(bias.error());
    auto slope = load_vector("a_" + p);
    if (!slope) return fail(slope.error());
    // One bias and one slope belong to each output channel.
    if (bias->size() != conv.cout || slope->size() != conv.cout) {
      return fail(p + ": bias " + std::to_string(bias->size()) + " slope " +
                  std::to_string(slope->size()) + " for " + std::to_string(conv.cout) +
                  " channels");
    }
    conv.weights = std::move(*weights);
    conv.bias = std::move(*bias);
    conv.slope = std::move(*slope);
    // A missing stride, or one below 2, becomes 1. This keeps the divisor in encoder_positions
    // nonzero.
    conv.stride = w.stride && *w.stride >= 2 ? static_cast<std::size_t>(*w.stride) : 1;
    return conv;
  }

  // Follows load_encoder_conv, but with five taps and with neither slope nor stride.
  core::Expected<SkipConv, std::string> load_skip_conv() const {
    const std::string p = "dfskip";
    auto tensor = find_tensor("w_" + p);
    if (!tensor) return fail(tensor.error());
    const WeightTensor& w = **tensor;
    if (w.dims.size() != 3 || w.dims[2] != static_cast<std::int64_t>(kSkipTaps) || w.dims[0] <= 0 ||
        w.dims[1] <= 0) {
      return fail("w_" + p + ": expected [cout, cin, 5], got " + dims_text(w.dims));
    }
    SkipConv conv;
    conv.cout = static_cast<std::size_t>(w.dims[0]);
    conv.cin = static_cast<std::size_t>(w.dims[1]);
    auto weights = w.to_f32_vec();
    if (!weights) return fail(weights.error());
    auto bias = load_vector("b_" + p);
    if (!bias) return fail(bias.error());
    if (bias->size() != conv.cout) {
      return fail(p + ": bias " + std::to_string(bias->size()) + " for " +
                  std::to_string(conv.cout) + " channels");
    }
    conv.weights = std::move(*weights);
    conv.bias = std::move(*bias);
    return conv;
  }

  // Loads a two-direction GRU whose input width c is already known from the layer that feeds it.
  // The hidden size is not passed in; it is derived from the weight's row count.
  core::Expected<BiGru, std::string> load_freq_gru(const std::string& p, std::size_t c) const {
    auto tensor = find_tensor(p + "_W");
    if (!tensor) return fail(tensor.error());
    const WeightTensor& wt = **tensor;
    if (wt.dims.size() != 3 || wt.dims[0] != 2 || wt.dims[1] <= 0 || wt.dims[2] <= 0) {
      return fail(p + "_W: expected [2, 3h, c], got " + dims_text(wt.dims));
    }
    const auto rows = static_cast<std::size_t>(wt.dims[1]);
    const auto cols = static_cast<std::size_t>(wt.dims[2]);
    if (rows % 3 != 0 || cols != c) {
      return fail(p + "_W: [2, " + std::to_string(rows) + ", " + std::to_string(cols) +
                  "] for an input of " + std::to_string(c) + " channels");
    }
    // The rows stack three gate blocks of h each, so 96 rows mean h = 32.
    const std::size_t h = rows / 3;
    auto w = wt.to_f32_vec();
    if (!w) return fail(w.error());
    auto r = load_vector(p + "_R");
    if (!r) return fail(r.error());
    auto b = load_vector(p + "_B");
    if (!b) return fail(b.error());
    // Expected lengths are 2 directions x 3h x c for W, 2 x 3h x h for R and 2 x 6h for B. The
    // transposing loops below index by these products, so a shorter vector would be read past its
    // end.
    if (b->size() != 12 * h || r->size() != 6 * h * h || w->size() != 6 * h * c) {
      return fail(p + ": W " + std::to_string(w->size()) + " R " + std::to_string(r->size()) +
                  " B " + std::to_string(b->size()) + " do not match h " + std::to_string(h) +
                  " c " + std::to_string(c));
    }
    BiGru gru;
    gru.input_size = c;
    gru.hidden_size = h;
    const std::size_t g = 3 * h;
    gru.w_t.resize(w->size());
    gru.r_t.resize(r->size());
    // Builds transposed copies, direction by direction, so that the g gate values belonging to one
    // input lie next to each other. With h = 2, c = 4 and g = 6, the W entry d = 1, u = 2, j = 3
    // moves from 24 + 8 + 3 = 35 to 24 + 18 + 2 = 44.
    for (std::size_t d = 0; d < 2; ++d) {
      for (std::size_t u = 0; u < g; ++u) {
        for (std::size_t j = 0; j < c; ++j) {
          gru.w_t[d * c * g + j * g + u] = (*w)[d * g * c + u * c + j];
        }
        for (std::size_t j = 0; j < h; ++j) {
          gru.r_t[d * h * g + j * g + u] = (*r)[d * g * h + u * h + j];
        }
      }
    }
    // The row-ordered originals are kept beside the transposed copies. They can be moved only now,
    // because the loops above read from them.
    gru.w = std::move(*w);
    gru.r = std::move(*r);
    gru.b = std::move(*b);
    return gru;
  }

  // Ends the counted loading loops: numbering starts at 0 and the first absent index stops the
  // sequence.
  bool holds(const std::string& name) const { return tensors_.contains(name); }

 private:
  // Borrowed, so the table must outlive the Loader.
  const TensorTable& tensors_;
};

// Follows the position count through the strides, rounding up at each step: 32 positions with
// strides 1 and 2 give 32, then 16.
std::size_t encoder_positions(const std::vector<FreqConv>& convs, std::size_t positions) {
  for (const auto& conv : convs) positions = ceil_div(positions, conv.stride);
  return positions;
}

// Raises two running maxima. Layers without n-bit weights leave largest_block alone, so it stays 0
// when no layer has them.
void collect_k(const Linear& linear, std::size_t& largest_k, std::size_t& largest_block) {
  largest_k = std::max(largest_k, linear.k);
  if (const auto* nbits = std::get_if<NBitsWeights>(&linear.weights)) {
    largest_block = std::max(largest_block, nbits->block);
  }
}

} // namespace

// Parses the sidecar before the weight file, so a sidecar error is the one reported when both are
// bad.
core::Expected<DenoiseNetwork, std::string> load_denoise_model(
    std::span<const std::uint8_t> weight_file, std::string_view sidecar) {
  auto spec = accept_model_spec(sidecar);
  if (!spec) return fail(spec.error());
  auto tensors = read_weight_file(weight_file);
  if (!tensors) return fail(tensors.error());
  // Counted before the tensors are moved into the table. Only names ending in _W count, so the _R
  // and _B tensors of the same GRU do not inflate the number.
  std::size_t freq_grus = 0;
  for (const auto& t : *tensors) {
    if (t.name.size() >= 4 && t.name.starts_with("fgru") && t.name.ends_with("_W")) ++freq_grus;
  }
  const TensorTable table = build_tensor_table(std::move(*tensors));
  return build_denoise_network(*spec, table, freq_grus);
}

// Checks run from general to specific: flags against the file, tensor names, layers, then shapes
// across layers. Later steps rely on earlier ones, so a new check belongs after the loads it reads
// from.
core::Expected<DenoiseNetwork, std::string> build_denoise_network(const ModelSpec& spec,
                                                                  const TensorTable& tensors,
                                                                  std::size_t freq_gru_count) {
  // Tested before the name scan, which would also refuse these tensors but with a less telling
  // message.
  if (freq_gru_count != 0 && !spec.freq_path) {
    return fail("the file has " + std::to_string(freq_gru_count) +
                " frequency GRUs (a frequency path) and its sidecar does not declare freq_path");
  }
  if (spec.freq_path && freq_gru_count != kFreqGrus) {
    return fail("sidecar declares freq_path; the file has " + std::to_string(freq_gru_count) +
                " frequency GRUs, expected 3");
  }
  // Both zero means no low band and both nonzero means one is present; a single zero is
  // contradictory.
  if ((spec.df_low_bins == 0) != (spec.df_low_taps == 0)) {
    return fail("sidecar: df_low_bins and df_low_taps come together");
  }
  const bool low_band = spec.df_low_bins != 0;
  // A tensor outside the accepted prefixes stops the load instead of being dropped silently, which
  // would run the model without one of its layers.
  for (const auto& [name, tensor] : tensors) {
    if (has_prefix(name, kAlwaysPrefixes)) continue;
    if (spec.freq_path && has_prefix(name, kFreqPrefixes)) continue;
    if (low_band && has_prefix(name, kLowPrefixes)) continue;
    return fail("initializer " + name +
                " is not read by this native backend: the file has a layer this build does not "
                "know");
  }

  const Loader loader(tensors);
  NetworkLayers layers;
  layers.spec = spec;
  for (std::size_t i = 0; loader.holds("w_erbc" + std::to_string(i)); ++i) {
    auto conv = loader.load_encoder_conv("erbc" + std::to_string(i));
    if (!conv) return fail(conv.error());
    layers.erb_convs.push_back(std::move(*conv));
  }
  for (std::size_t i = 0; loader.holds("w_dfc" + std::to_string(i)); ++i) {
    auto conv = loader.load_encoder_conv("dfc" + std::to_string(i));
    if (!conv) return fail(conv.error());
    layers.df_convs.push_back(std::move(*conv));
  }
  // Besides fixing the counts, this guarantees that front() and back() on both encoder lists are
  // valid further down.
  if (layers.erb_convs.size() != kErbConvCount || layers.df_convs.size() < kMinDfConvs) {
    return fail("encoders: " + std::to_string(layers.erb_convs.size()) + " erb and " +
                std::to_string(layers.df_convs.size()) + " df convolutions");
  }

  auto aux = loader.load_linear("w_aux", "b_aux");
  if (!aux) return fail(aux.error());
  layers.aux = std::move(*aux);
  auto a_aux = loader.load_vector("a_aux");
  if (!a_aux) return fail(a_aux.error());
  layers.a_aux = std::move(*a_aux);
  auto fuse = loader.load_linear("w_fuse", "b_fuse");
  if (!fuse) return fail(fuse.error());
  layers.fuse = std::move(*fuse);
  // The fuse output width is the reference for the GRU layers and for the input of each head.
  const std::size_t hidden = layers.fuse.n;

  for (std::size_t i = 0; loader.holds("bih" + std::to_string(i)); ++i) {
    const std::string index = std::to_string(i);
    auto ih = loader.load_linear("wih" + index, "bih" + index);
    if (!ih) return fail(ih.error());
    auto hh = loader.load_linear("whh" + index, "bhh" + index);
    if (!hh) return fail(hh.error());
    // Both projections take the hidden width and produce three gates of it: hidden 256 needs n =
    // 768.
    if (ih->k != hidden || ih->n != 3 * hidden || hh->k != hidden || hh->n != 3 * hidden) {
      return fail("gru layer " + index + ": shapes do not match hidden " + std::to_string(hidden));
    }
    layers.grus.push_back({std::move(*ih), std::move(*hh)});
  }
  // The state holds one hidden vector per GRU layer, so 2 layers of 256 need a sidecar state size
  // of 512.
  if (layers.grus.empty() || layers.grus.size() * hidden != spec.state_size) {
    return fail(std::to_string(layers.grus.size()) + " gru layers of " + std::to_string(hidden) +
                " do not give the sidecar state size " + std::to_string(spec.state_size));
  }

  // The result is reversed from Expected: an empty optional means success and a held string is the
  // error, which lets a call sit directly in an if.
  const auto load_into = [&](Linear& target, const char* w,
                             const char* b) -> std::optional<std::string> {
    auto linear = loader.load_linear(w, b);
    if (!linear) return linear.error();
    target = std::move(*linear);
    return std::nullopt;
  };
  const auto load_slopes = [&](std::vector<float>& target,
                               const char* name) -> std::optional<std::string> {
    auto v = loader.load_vector(name);
    if (!v) return v.error();
    target = std::move(*v);
    return std::nullopt;
  };
  if (auto e = load_into(layers.lsnr, "w_lsnr", "b_lsnr")) return fail(*e);
  if (auto e = load_into(layers.erb0, "w_erb0", "b_erb0")) return fail(*e);
  if (auto e = load_slopes(layers.a_erb1, "a_erb1")) return fail(*e);
  if (auto e = load_into(layers.erb2, "w_erb2", "b_erb2")) return fail(*e);
  if (auto e = load_into(layers.df0, "w_df0", "b_df0")) return fail(*e);
  if (auto e = load_slopes(layers.a_df1, "a_df1")) return fail(*e);
  if (auto e = load_into(layers.df2, "w_df2", "b_df2")) return fail(*e);

  const std::size_t d = spec.df_bins;
  // Stays 0 without a low band, which leaves low_out empty.
  std::size_t low_values = 0;
  if (low_band) {
    auto dfl = loader.load_linear("w_dfl", "b_dfl");
    if (!dfl) return fail(dfl.error());
    // Two values per bin and tap: 16 bins with 5 taps give 160 outputs.
    low_values = 2 * spec.df_low_bins * spec.df_low_taps;
    if (d < spec.df_low_bins || dfl->k != hidden || dfl->n != low_values) {
      return fail("low-band filter head: " + std::to_string(dfl->k) + " x " +
                  std::to_string(dfl->n) + " does not match hidden " + std::to_string(hidden) +
                  ", df_low_bins " + std::to_string(spec.df_low_bins) + " and df_low_taps " +
                  std::to_string(spec.df_low_taps));
    }
    layers.dfl = std::move(*dfl);
  }

  // Position and channel counts after the last convolution of each encoder; their products are the
  // feature counts passed to the fuse layer.
  const std::size_t erb_positions = encoder_positions(layers.erb_convs, kErbInputs);
  const std::size_t df_positions = encoder_positions(layers.df_convs, d);
  const std::size_t e_channels = layers.erb_convs.back().cout;
  const std::size_t f_channels = layers.df_convs.back().cout;
  // The erb encoder starts from one channel and the df encoder from two.
  if (layers.erb_convs.front().cin != 1 || layers.df_convs.front().cin != 2) {
    return fail("encoder input channels");
  }
  // Each convolution must read exactly the channels the one before it writes.
  for (const auto* convs : {&layers.erb_convs, &layers.df_convs}) {
    const std::string stem = convs == &layers.erb_convs ? "erbc" : "dfc";
    for (std::size_t i = 1; i < convs->size(); ++i) {
      if ((*convs)[i].cin != (*convs)[i - 1].cout) {
        return fail("encoder channels: " + stem + std::to_string(i) + " reads " +
                    std::to_string((*convs)[i].cin) + " channels; " + stem + std::to_string(i - 1) +
                    " gives " + std::to_string((*convs)[i - 1].cout));
      }
    }
  }

  const std::size_t aux_inputs = spec.aux_est ? kAuxWithEcho : kAuxPlain;
  if (layers.aux.k != aux_inputs) {
    return fail("aux projection reads " + std::to_string(layers.aux.k) + " values; the sidecar " +
                (spec.aux_est ? "declares" : "does not declare") + " aux_est, which needs " +
                std::to_string(aux_inputs));
  }
  const std::size_t erb_part = erb_positions * e_channels;
  const std::size_t df_part = df_positions * f_channels;
  // The fuse input joins both flattened encoder outputs and the aux outputs. For example, 16 erb
  // positions x 16 channels, 48 df positions x 16 channels and 32 aux values need k = 256 + 768 +
  // 32 = 1056.
  if (layers.aux.n != layers.a_aux.size() || layers.fuse.k != erb_part + df_part + layers.aux.n) {
    return fail("fuse expects " + std::to_string(layers.fuse.k) + " features; encoders give " +
                std::to_string(erb_part) + " + " + std::to_string(df_part) + " + " +
                std::to_string(layers.aux.n) + " (df_bins " + std::to_string(d) + "); aux k " +
                std::to_string(layers.aux.k) + " n " + std::to_string(layers.aux.n) + " slope " +
                std::to_string(layers.a_aux.size()));
  }
  // The erb and df heads are each two linear layers with one slope per intermediate value, so the
  // first layer's n must equal both the slope count and the second layer's k. The last df layer
  // gives kDfRows values per bin: 96 bins need n = 960.
  const bool heads_fit = layers.lsnr.k == hidden && layers.lsnr.n == 1 && layers.erb0.k == hidden &&
                         layers.a_erb1.size() == layers.erb0.n && layers.erb2.k == layers.erb0.n &&
                         layers.erb2.n == kErbBands && layers.df0.k == hidden &&
                         layers.a_df1.size() == layers.df0.n && layers.df2.k == layers.df0.n &&
                         layers.df2.n == kDfRows * d;
  if (!heads_fit) return fail("head shapes do not match hidden, N_ERB or df_bins");

  NetworkBuffers buffers;
  if (spec.freq_path) {
    FreqPath freq;
    auto fgru0 = loader.load_freq_gru("fgru0", e_channels);
    if (!fgru0) return fail(fgru0.error());
    freq.fgru0 = std::move(*fgru0);
    auto fgru1 = loader.load_freq_gru("fgru1", f_channels);
    if (!fgru1) return fail(fgru1.error());
    freq.fgru1 = std::move(*fgru1);
    if (auto e = load_into(freq.fb0, "w_fb0", "b_fb0")) return fail(*e);
    if (auto e = load_into(freq.fb1, "w_fb1", "b_fb1")) return fail(*e);
    if (auto e = load_into(freq.dctx, "w_dctx", "b_dctx")) return fail(*e);
    // The third GRU takes the dctx output together with the df encoder channels, so dctx has to be
    // loaded first to know the width.
    auto fgru2 = loader.load_freq_gru("fgru2", freq.dctx.n + f_channels);
    if (!fgru2) return fail(fgru2.error());
    freq.fgru2 = std::move(*fgru2);
    if (auto e = load_into(freq.dout, "w_dout", "b_dout")) return fail(*e);
    auto skip = loader.load_skip_conv();
    if (!skip) return fail(skip.error());
    freq.dfskip = std::move(*skip);
    // Each encoder position must stand for the same whole number of bins. With 96 bins and 48
    // positions v is 2; 97 bins at stride 2 round up to 49 positions, leave a remainder and are
    // refused.
    if (d % df_positions != 0) {
      return fail("freq_path: " + std::to_string(d) + " bins over " + std::to_string(df_positions) +
                  " encoder positions");
    }
    const std::size_t v = d / df_positions;
    freq.bins_per_position = v;
    // The skip convolution reads the first DF convolution's output as rows of
    // D bins, which it is only at stride 1.
    if (layers.df_convs.front().stride != 1) {
      return fail("freq_path: the first df convolution has stride " +
                  std::to_string(layers.df_convs.front().stride) +
                  "; the skip convolution needs stride 1");
    }
    const std::size_t first_df_cout = layers.df_convs.front().cout;
    // The factor 2 on the hidden sizes is there because each projection reads both directions of
    // its GRU. The dout layer produces all rows for the v bins of one position, so v = 2 needs n =
    // 20.
    const bool fits = freq.fb0.k == 2 * freq.fgru0.hidden_size && freq.fb0.n == e_channels &&
                      freq.fb1.k == 2 * freq.fgru1.hidden_size && freq.fb1.n == f_channels &&
                      freq.dctx.k == hidden && freq.dout.k == 2 * freq.fgru2.hidden_size &&
                      freq.dout.n == kDfRows * v && freq.dfskip.cin == first_df_cout &&
                      freq.dfskip.cout == kDfRows;
    if (!fits) return fail("freq_path: layer shapes do not match the encoders, hidden or df_bins");
    // One set of buffers serves all three GRUs, so positions, input width and hidden size are each
    // taken at their maximum. The sequence output is doubled for the two directions.
    const std::size_t positions = std::max(erb_positions, df_positions);
    const std::size_t max_c =
        std::max({freq.fgru0.input_size, freq.fgru1.input_size, freq.fgru2.input_size});
    const std::size_t max_h =
        std::max({freq.fgru0.hidden_size, freq.fgru1.hidden_size, freq.fgru2.hidden_size});
    buffers.seq_in.assign(positions * max_c, 0.0f);
    buffers.seq_out.assign(2 * positions * max_h, 0.0f);
    buffers.h_tmp.assign(max_h, 0.0f);
    buffers.gates_x.assign(3 * max_h, 0.0f);
    buffers.gates_h.assign(3 * max_h, 0.0f);
    buffers.proj_out.assign(std::max({e_channels, f_channels, freq.dout.n}), 0.0f);
    buffers.skip_in.assign(first_df_cout * d, 0.0f);
    buffers.ctx.assign(freq.dctx.n, 0.0f);
    // Moved last, since the buffer sizes above still read the layer shapes from the local object.
    layers.freq = std::move(freq);
  }

  std::size_t largest_erb = 0;
  std::size_t largest_df = 0;
  std::size_t largest_cin = 0;
  for (const auto& c : layers.erb_convs) {
    largest_erb = std::max(largest_erb, c.cout);
    largest_cin = std::max(largest_cin, c.cin);
  }
  for (const auto& c : layers.df_convs) {
    largest_df = std::max(largest_df, c.cout);
    largest_cin = std::max(largest_cin, c.cin);
  }
  // Strides never increase the position count, so the input length times the largest channel count
  // covers each convolution output; 2 * d covers the two-channel df input. With d = 96 and 16
  // channels in both encoders, the maximum of 512, 1536 and 192 is 1536.
  const std::size_t ping_pong = std::max({kErbInputs * largest_erb, d * largest_df, 2 * d});
  buffers.scratch_a.assign(ping_pong, 0.0f);
  buffers.scratch_b.assign(ping_pong, 0.0f);
  buffers.scratch_c.assign(ping_pong + largest_cin, 0.0f);
  // Sized for the wider aux input whether or not aux_est is set.
  buffers.aux_in.assign(kAuxWithEcho, 0.0f);
  buffers.fuse_in.assign(layers.fuse.k, 0.0f);
  buffers.hidden.assign(hidden, 0.0f);
  buffers.gates_ih.assign(3 * hidden, 0.0f);
  buffers.gates_hh.assign(3 * hidden, 0.0f);
  buffers.gru_tmp.assign(hidden, 0.0f);
  // Sized for the wider of the two intermediate head outputs, so either one fits.
  buffers.head_tmp.assign(std::max(layers.erb0.n, layers.df0.n), 0.0f);
  buffers.df_out.assign(layers.df2.n, 0.0f);
  buffers.low_out.assign(low_values, 0.0f);

  std::size_t largest_k = kLinearScratchFloor;
  std::size_t largest_block = 0;
  // Each plain Linear member of the layers must be visited here or below. One left out could be
  // wider than the computed scratch size, or use a larger block, without being counted.
  for (const Linear* l : {&layers.aux, &layers.fuse, &layers.lsnr, &layers.erb0, &layers.erb2,
                          &layers.df0, &layers.df2}) {
    collect_k(*l, largest_k, largest_block);
  }
  for (const auto& g : layers.grus) {
    collect_k(g.ih, largest_k, largest_block);
    collect_k(g.hh, largest_k, largest_block);
  }
  if (layers.dfl) collect_k(*layers.dfl, largest_k, largest_block);
  if (layers.freq) {
    for (const Linear* l :
         {&layers.freq->fb0, &layers.freq->fb1, &layers.freq->dctx, &layers.freq->dout}) {
      collect_k(*l, largest_k, largest_block);
    }
  }
  // Without n-bit layers the block would be 0 and the rounding below would divide by it, so a
  // default takes its place.
  const std::size_t block = largest_block == 0 ? kDefaultBlock : largest_block;
  // Rounds the widest input up to whole blocks: 1050 inputs with block 32 give 33 x 32 = 1056, and
  // the floor of 66 with block 16 gives 80.
  KernelScratch scratch = KernelScratch::make(ceil_div(largest_k, block) * block);
  // Read from the caller's spec, so moving layers, which holds its own copy, cannot disturb it.
  const std::size_t state_size = spec.state_size;
  return DenoiseNetwork(std::move(layers), std::move(buffers), std::move(scratch), state_size);
}

} // namespace vorn::denoise
