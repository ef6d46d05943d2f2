/*
 * Builds denoise networks from edited copies of a tiny model and checks both the loading and the
 * frame step. The build tests compare each refusal with its exact message, then check the
 * accessors and the copying of state. For the frame step, a slow double-precision version of the
 * same arithmetic reads the layers of the loaded network and runs beside it. Both sides carry
 * recurrent state from frame to frame, so they must be given the same frames in the same order.
 * The last tests cover repeatability, resetting, and what is left behind when a buffer has the
 * wrong length.
 */
#include "vorn/denoise/backend_native/network.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "network_model.h"

namespace vorn::denoise {
namespace {

using test::ModelEdit;

// Common tail of the messages for a tensor name that is not accepted; the cases put "initializer"
// and the name in front of it.
constexpr char kUnknownLayer[] =
    " is not read by this native backend: the file has a layer this build does not know";

// The encoded bytes are a local that is gone once this returns, so the network has to own whatever
// it needs from them.
core::Expected<DenoiseNetwork, std::string> load(const ModelEdit& m) {
  const auto weights = m.weights();
  return load_denoise_model(weights, m.sidecar_text());
}

struct BuildCase {
  const char* what;
  ModelEdit model;
  std::string message; // empty: the build succeeds
};

TEST(DenoiseNetworkBuildTest, MessagesTable) {
  // In the default model erbc1 halves 32 positions to 16 and dfc1 halves 8 bins to 4, each with 4
  // channels, so fuse reads 16 * 4 + 4 * 4 + 4 = 84 values. A case that changes a stride for
  // another purpose also resizes fuse, so that its width is no second fault. Convolutions are
  // counted by consecutive number: with erbc1 gone, erbc2 does not count and the message says 1.
  const std::vector<BuildCase> cases = {
      {"tiny model", ModelEdit(), ""},
      {"low band", ModelEdit({.low_bins = 4, .low_taps = 3}), ""},
      {"frequency path", ModelEdit().freq_path(), ""},
      {"stride 0 and -1 mean 1",
       ModelEdit()
           .conv("erbc1", 4, 4, 0)
           .conv("dfc1", 4, 4, -1)
           .linear("fuse", 32 * 4 + 8 * 4 + 4, 8),
       ""},
      {"format", ModelEdit().sidecar("\"format\":1", "\"format\":2"),
       "unsupported sidecar format 2"},
      {"df_bins 0", ModelEdit().sidecar("\"df_bins\":8", "\"df_bins\":0"),
       "sidecar df_bins 0 out of range 1..=481"},
      {"fgru without freq_path", ModelEdit().bigru("fgru0", 4, 3),
       "the file has 1 frequency GRUs (a frequency path) and its sidecar does not declare "
       "freq_path"},
      {"two fgru with freq_path",
       ModelEdit().freq_path().erase("fgru2_W").erase("fgru2_R").erase("fgru2_B"),
       "sidecar declares freq_path; the file has 2 frequency GRUs, expected 3"},
      {"low band half declared", ModelEdit().sidecar("\"df_low_bins\":0", "\"df_low_bins\":8"),
       "sidecar: df_low_bins and df_low_taps come together"},
      {"dfl without low band", ModelEdit().linear("dfl", 8, 4),
       "initializer b_dfl" + std::string(kUnknownLayer)},
      {"dout without freq_path", ModelEdit().linear("dout", 6, 20),
       "initializer b_dout" + std::string(kUnknownLayer)},
      {"unknown name", ModelEdit().set("zz_extra", {1}),
       "initializer zz_extra" + std::string(kUnknownLayer)},
      {"quantized companions pass the names", ModelEdit().set("w_fuse_nbits", {8, 1, 32}),
       "w_fuse_nbits: no MatMulNBits node reads it"},
      {"three erb convolutions", ModelEdit().conv("erbc2", 4, 4, 1),
       "encoders: 3 erb and 2 df convolutions"},
      {"erb 0 and 2 without 1",
       ModelEdit().conv("erbc2", 4, 4, 1).erase("w_erbc1").erase("b_erbc1").erase("a_erbc1"),
       "encoders: 1 erb and 2 df convolutions"},
      {"conv weight rank", ModelEdit().set("w_dfc1", {4, 4}),
       "w_dfc1: expected [cout, cin, 3], got [4, 4]"},
      {"conv bias length", ModelEdit().set("b_erbc0", {3}), "erbc0: bias 3 slope 4 for 4 channels"},
      {"missing bias", ModelEdit().erase("b_lsnr"),
       "initializer b_lsnr missing: not a MatMul-form export (export.py --precision nbits8 | "
       "nbits4)"},
      {"gru shapes", ModelEdit().set("wih0", {8, 23}).set("bih0", {23}),
       "gru layer 0: shapes do not match hidden 8"},
      {"state size", ModelEdit().sidecar("\"state_size\":8", "\"state_size\":16"),
       "1 gru layers of 8 do not give the sidecar state size 16"},
      {"no gru", ModelEdit().erase("wih0").erase("bih0").erase("whh0").erase("bhh0"),
       "0 gru layers of 8 do not give the sidecar state size 8"},
      {"low head", ModelEdit({.low_bins = 4, .low_taps = 3}).linear("dfl", 8, 23),
       "low-band filter head: 8 x 23 does not match hidden 8, df_low_bins 4 and df_low_taps 3"},
      {"encoder input channels", ModelEdit().conv("dfc0", 4, 1, 1), "encoder input channels"},
      {"aux_est needs 66", ModelEdit().sidecar("\"aux_est\":false", "\"aux_est\":true"),
       "aux projection reads 34 values; the sidecar declares aux_est, which needs 66"},
      {"aux 66 without aux_est", ModelEdit().linear("aux", 66, 4),
       "aux projection reads 66 values; the sidecar does not declare aux_est, which needs 34"},
      {"fuse", ModelEdit().conv("erbc1", 4, 4, 1),
       "fuse expects 84 features; encoders give 128 + 16 + 4 (df_bins 8); aux k 34 n 4 slope 4"},
      {"heads", ModelEdit().linear("erb2", 8, 31),
       "head shapes do not match hidden, N_ERB or df_bins"},
      {"freq gru input", ModelEdit().freq_path().bigru("fgru1", 5, 2),
       "fgru1_W: [2, 6, 5] for an input of 4 channels"},
      {"freq gru lengths", ModelEdit().freq_path().set("fgru0_B", {2, 5}),
       "fgru0: W 72 R 54 B 10 do not match h 3 c 4"},
      {"freq path bins",
       ModelEdit().freq_path().conv("dfc1", 4, 4, 3).linear("fuse", 16 * 4 + 3 * 4 + 4, 8),
       "freq_path: 8 bins over 3 encoder positions"},
      {"freq path shapes", ModelEdit().freq_path().linear("dout", 6, 18),
       "freq_path: layer shapes do not match the encoders, hidden or df_bins"},
      {"skip conv rank", ModelEdit().freq_path().set("w_dfskip", {10, 4, 3}),
       "w_dfskip: expected [cout, cin, 5], got [10, 4, 3]"},
      // Mended: faults the network build would otherwise take in.
      {"zero output channels",
       ModelEdit().set("w_erbc0", {0, 1, 3}).set("b_erbc0", {0}).set("a_erbc0", {0}),
       "w_erbc0: expected [cout, cin, 3], got [0, 1, 3]"},
      {"negative input channels", ModelEdit().set("w_dfc1", {4, -4, 3}),
       "w_dfc1: expected [cout, cin, 3], got [4, -4, 3]"},
      {"skip conv without channels", ModelEdit().freq_path().set("w_dfskip", {10, 0, 5}),
       "w_dfskip: expected [cout, cin, 5], got [10, 0, 5]"},
      {"erb chain channels", ModelEdit().conv("erbc1", 4, 3, 2),
       "encoder channels: erbc1 reads 3 channels; erbc0 gives 4"},
      {"df chain channels", ModelEdit().conv("dfc1", 4, 5, 2),
       "encoder channels: dfc1 reads 5 channels; dfc0 gives 4"},
      {"zero-output layer", ModelEdit().linear("aux", 34, 0).set("a_aux", {0}),
       "w_aux: a dense layer with no outputs"},
      {"freq path first df stride 2",
       ModelEdit()
           .freq_path()
           .conv("dfc0", 4, 2, 2)
           .conv("dfc1", 4, 4, 1)
           .linear("fuse", 16 * 4 + 4 * 4 + 4, 8),
       "freq_path: the first df convolution has stride 2; the skip convolution needs stride 1"},
  };
  for (const auto& c : cases) {
    const auto network = load(c.model);
    if (c.message.empty()) {
      EXPECT_TRUE(network.has_value()) << c.what << ": " << (network ? "" : network.error());
    } else {
      ASSERT_FALSE(network.has_value()) << c.what;
      // The full text is compared, so a model with several faults passes only if the expected one
      // is reported first; reordering the checks in the loader can break cases here.
      EXPECT_EQ(network.error(), c.message) << c.what;
    }
  }
}

TEST(DenoiseNetworkBuildTest, OperationsAndStateCopies) {
  auto network =
      load(ModelEdit({.df_bins = 8, .hidden = 8, .lookahead = 2, .low_bins = 4, .low_taps = 3}));
  ASSERT_TRUE(network.has_value()) << network.error();
  EXPECT_EQ(network->lookahead_frames(), 2u);
  EXPECT_EQ(network->df_bins(), 8u);
  EXPECT_EQ(network->df_low(), (std::pair<std::uint64_t, std::uint64_t>{4, 3}));
  EXPECT_FALSE(network->aux_est());
  EXPECT_EQ(network->state_size(), 8u);
  EXPECT_EQ(network->backend_name(), "native");
  EXPECT_EQ(load(ModelEdit())->df_low(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  // Longer than the state of 8 on purpose: a longer source is accepted and only its first 8 values
  // are used. The values start at 1, so a loaded entry cannot be mistaken for a zeroed one.
  std::vector<float> source(13);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i + 1);
  network->load_state(std::span<const float>(source).first(7)); // short: ignored
  EXPECT_EQ(std::vector<float>(network->state().begin(), network->state().end()),
            std::vector<float>(8, 0.0f));
  network->load_state(source);
  std::vector<float> saved(7, -1.0f);
  network->save_state(saved); // short: untouched
  EXPECT_EQ(saved, std::vector<float>(7, -1.0f));
  // One more than the state holds: the copy fills the first 8 entries and must leave the ninth at
  // -1.
  saved.assign(9, -1.0f);
  network->save_state(saved);
  EXPECT_EQ(saved, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, -1}));
  network->reset_state();
  EXPECT_EQ(std::vector<float>(network->state().begin(), network->state().end()),
            std::vector<float>(8, 0.0f));
}

// ---- A plain double-precision implementation of the frame step. ----

using Vec = std::vector<double>;

double sigma(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Weights are stored by input: the one from input i to output o is at i * n + o. The result starts
// as a copy of the bias, which therefore must have n entries. Only float weights are handled, so a
// model with quantized layers cannot be run through this reference.
Vec dense(const Linear& l, const Vec& x) {
  const auto& w = std::get<FloatWeights>(l.weights).data;
  Vec y(l.bias.begin(), l.bias.end());
  for (std::size_t i = 0; i < l.k; ++i) {
    for (std::size_t o = 0; o < l.n; ++o) y[o] += double{w[i * l.n + o]} * x[i];
  }
  return y;
}

// Takes one slope per element, unlike conv below, which uses one slope for a whole channel.
void prelu(Vec& v, const std::vector<float>& slope) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] < 0) v[i] *= slope[i];
  }
}

// Values are laid out channel after channel, each `positions` wide. `positions` goes in as the
// input width and comes out as the output width, so calls can be chained with the same variable.
Vec conv(const FreqConv& c, const Vec& x, std::size_t& positions) {
  // Rounds up, so a partial last step still gives an output: 32 positions at stride 3 give (32 +
  // 2) / 3 = 11.
  const std::size_t out = (positions + c.stride - 1) / c.stride;
  Vec y(c.cout * out);
  for (std::size_t k = 0; k < c.cout; ++k) {
    for (std::size_t m = 0; m < out; ++m) {
      double v = c.bias[k];
      for (std::size_t j = 0; j < c.cin; ++j) {
        for (std::size_t t = 0; t < 3; ++t) {
          // Centres the three taps on input position m * stride. For m = 0 they fall on -1, 0 and
          // 1; the signed type is needed because -1 would wrap to a huge index. Taps outside the
          // input count as zero and are skipped.
          const auto b = static_cast<std::ptrdiff_t>(m * c.stride + t) - 1;
          if (b >= 0 && b < static_cast<std::ptrdiff_t>(positions)) {
            v += double{c.weights[(k * c.cin + j) * 3 + t]} *
                 x[j * positions + static_cast<std::size_t>(b)];
          }
        }
      }
      y[k * out + m] = v > 0 ? v : v * c.slope[k];
    }
  }
  // Must come after the loops, which still index x by the old width.
  positions = out;
  return y;
}

// Per step the forward then the backward state, each direction from zero.
Vec bigru(const BiGru& g, const Vec& seq, std::size_t steps) {
  const std::size_t c = g.input_size;
  const std::size_t h = g.hidden_size;
  Vec out(2 * steps * h);
  for (std::size_t d = 0; d < 2; ++d) {
    Vec s(h, 0.0);
    for (std::size_t i = 0; i < steps; ++i) {
      // The backward direction walks the same steps from the last to the first.
      const std::size_t t = d == 0 ? i : steps - 1 - i;
      Vec gx(3 * h);
      Vec gh(3 * h);
      // Each direction has 3h rows: the first h for the gate z, the next h for r, the last h for
      // the candidate. The bias holds 6h values per direction, 3h for the input part followed by
      // 3h for the recurrent part. Both sums are finished before s changes, so the update below
      // can work in place.
      for (std::size_t u = 0; u < 3 * h; ++u) {
        gx[u] = g.b[d * 6 * h + u];
        gh[u] = g.b[d * 6 * h + 3 * h + u];
        for (std::size_t j = 0; j < c; ++j) gx[u] += g.w[(d * 3 * h + u) * c + j] * seq[t * c + j];
        for (std::size_t j = 0; j < h; ++j) gh[u] += g.r[(d * 3 * h + u) * h + j] * s[j];
      }
      for (std::size_t u = 0; u < h; ++u) {
        const double z = sigma(gx[u] + gh[u]);
        const double r = sigma(gx[h + u] + gh[h + u]);
        // The reset gate scales the recurrent sum after the matrix product and its bias, not the
        // state going into it. The two orders give different results. A z near 1 keeps the old
        // state.
        s[u] = z * s[u] + (1 - z) * std::tanh(gx[2 * h + u] + r * gh[2 * h + u]);
      }
      // Indexed by the true position t rather than the loop count, so both directions of one
      // position end up side by side. With h = 3, the backward state of step 2 goes to entries 15
      // to 17.
      for (std::size_t u = 0; u < h; ++u) out[(2 * t + d) * h + u] = s[u];
    }
  }
  return out;
}

// Adds a correction to x in place. x is stored by channel while the GRU wants one row of channels
// per position, hence the transposed copy; the whole sequence is processed before x is changed.
// The projection must read 2h values and give one per channel.
void residual(const BiGru& g, const Linear& p, Vec& x, std::size_t positions) {
  const std::size_t c = g.input_size;
  const std::size_t h = g.hidden_size;
  Vec seq(positions * c);
  for (std::size_t q = 0; q < positions; ++q) {
    for (std::size_t j = 0; j < c; ++j) seq[q * c + j] = x[j * positions + q];
  }
  const Vec out = bigru(g, seq, positions);
  for (std::size_t q = 0; q < positions; ++q) {
    const Vec y = dense(p, Vec(out.begin() + q * 2 * h, out.begin() + (q + 1) * 2 * h));
    for (std::size_t j = 0; j < c; ++j) x[j * positions + q] += y[j];
  }
}

// The first five rows of df are the real parts and the other five the imaginary parts. `low` is
// split in half the same way and stays empty for a model without a low-band head.
struct ReferenceOutputs {
  Vec df; // 10 rows of D
  Vec gains;
  Vec low;
  double lsnr = 0;
};

// Keeps a reference to the layers, so their owner must outlive it. The state starts at zero and
// holds the GRU layers back to back, layer i at i * h. Each run advances it by one frame, so an
// instance fits one sequence of frames from a fresh or reset network.
class ReferenceStep {
 public:
  explicit ReferenceStep(const NetworkLayers& l) : l_(l), state_(l.spec.state_size, 0.0) {}

  ReferenceOutputs run(const FrameFeatures& f) {
    const std::size_t d = l_.spec.df_bins;
    std::size_t pe = 32;
    Vec erb(f.erb.begin(), f.erb.end());
    for (const auto& c : l_.erb_convs) erb = conv(c, erb, pe);
    if (l_.freq) residual(l_.freq->fgru0, l_.freq->fb0, erb, pe);
    std::size_t pd = d;
    // The real and imaginary parts become two input channels of d values each, the layout conv
    // expects.
    Vec dfe(f.re.begin(), f.re.end());
    dfe.insert(dfe.end(), f.im.begin(), f.im.end());
    Vec skip;
    for (std::size_t i = 0; i < l_.df_convs.size(); ++i) {
      dfe = conv(l_.df_convs[i], dfe, pd);
      // Keeps the output of the first convolution, before the GRU correction below. On the
      // frequency path that convolution has stride 1, so this still has one value per bin, which
      // the skip convolution in refine relies on.
      if (i == 0) skip = dfe;
    }
    if (l_.freq) residual(l_.freq->fgru1, l_.freq->fb1, dfe, pd);
    Vec aux_in = {f.external_hint, f.keyboard_hint};
    aux_in.insert(aux_in.end(), f.far_end.begin(), f.far_end.end());
    aux_in.insert(aux_in.end(), f.echo_out.begin(), f.echo_out.end());
    // Cuts the input to what the projection reads: 66 values when the sidecar declares aux_est, 34
    // when it does not. The cut comes off the end, so the order in which the parts are appended
    // matters.
    aux_in.resize(l_.aux.k);
    Vec aux = dense(l_.aux, aux_in);
    prelu(aux, l_.a_aux);
    Vec fuse_in = erb;
    fuse_in.insert(fuse_in.end(), dfe.begin(), dfe.end());
    fuse_in.insert(fuse_in.end(), aux.begin(), aux.end());
    Vec hidden = dense(l_.fuse, fuse_in);
    for (auto& v : hidden) v = std::tanh(v);
    const std::size_t h = hidden.size();
    for (std::size_t i = 0; i < l_.grus.size(); ++i) {
      // A copy of the old state, needed because each output blends it with the new candidate.
      const Vec s(state_.begin() + i * h, state_.begin() + (i + 1) * h);
      const Vec gi = dense(l_.grus[i].ih, hidden);
      const Vec gh = dense(l_.grus[i].hh, s);
      for (std::size_t u = 0; u < h; ++u) {
        // The recurrent layers hold r in the first h outputs and z in the second, the reverse of
        // the order in bigru. Swapping them would still run but give wrong values.
        const double r = sigma(gi[u] + gh[u]);
        const double z = sigma(gi[h + u] + gh[h + u]);
        const double n = std::tanh(gi[2 * h + u] + r * gh[2 * h + u]);
        hidden[u] = z * s[u] + (1 - z) * n;
      }
      // The new state is also the input of the next layer, so `hidden` holds the last layer's
      // state when the loop ends, and every output head reads that.
      std::copy(hidden.begin(), hidden.end(), state_.begin() + i * h);
    }
    ReferenceOutputs out;
    // The head's raw value is scaled and shifted: 0 becomes 10 and 1 becomes 35.
    out.lsnr = 25 * dense(l_.lsnr, hidden)[0] + 10;
    Vec e = dense(l_.erb0, hidden);
    prelu(e, l_.a_erb1);
    out.gains = dense(l_.erb2, e);
    for (auto& g : out.gains) g = sigma(g);
    Vec t = dense(l_.df0, hidden);
    prelu(t, l_.a_df1);
    out.df = dense(l_.df2, t);
    // Adds to out.df, so it has to follow the dense layer that fills it. It takes dfe after the
    // GRU correction, and pd as the width left by the last convolution.
    if (l_.freq) refine(out.df, hidden, dfe, skip, pd);
    if (l_.dfl) out.low = dense(*l_.dfl, hidden);
    return out;
  }

 private:
  // Adds two corrections to the coefficients: one from a GRU running over the encoder positions,
  // and one from a convolution over the kept first-layer output.
  void refine(Vec& df, const Vec& hidden, const Vec& dfe, const Vec& skip, std::size_t pd) const {
    const FreqPath& fp = *l_.freq;
    const std::size_t d = l_.spec.df_bins;
    const std::size_t f = l_.df_convs.back().cout;
    const Vec ctx = dense(fp.dctx, hidden);
    const std::size_t c = ctx.size() + f;
    // Each position gets the same context vector followed by its own encoder channels. In the tiny
    // model that is 3 + 4 = 7 values, the input size of fgru2.
    Vec seq(pd * c);
    for (std::size_t q = 0; q < pd; ++q) {
      std::copy(ctx.begin(), ctx.end(), seq.begin() + q * c);
      for (std::size_t j = 0; j < f; ++j) seq[q * c + ctx.size() + j] = dfe[j * pd + q];
    }
    const std::size_t h = fp.fgru2.hidden_size;
    const Vec out = bigru(fp.fgru2, seq, pd);
    // Each position covers v neighbouring bins, so d must be a multiple of pd. With 8 bins and 4
    // positions v is 2, and the projection gives 10 rows of 2 values. Position 3, row 1, j = 1
    // lands on 8 + 6 + 1 = 15, the last bin of row 1.
    const std::size_t v = d / pd;
    for (std::size_t q = 0; q < pd; ++q) {
      const Vec y = dense(fp.dout, Vec(out.begin() + q * 2 * h, out.begin() + (q + 1) * 2 * h));
      for (std::size_t r = 0; r < 10; ++r) {
        for (std::size_t j = 0; j < v; ++j) df[r * d + q * v + j] += y[r * v + j];
      }
    }
    const SkipConv& s = fp.dfskip;
    for (std::size_t r = 0; r < 10; ++r) {
      for (std::size_t i = 0; i < d; ++i) {
        double acc = s.bias[r];
        for (std::size_t j = 0; j < s.cin; ++j) {
          for (std::size_t t = 0; t < 5; ++t) {
            // Five taps centred on bin i, with those outside 0 to d - 1 counted as zero. There is
            // no stride and no slope: the sum goes straight onto the coefficient.
            const auto b = static_cast<std::ptrdiff_t>(i + t) - 2;
            if (b >= 0 && b < static_cast<std::ptrdiff_t>(d)) {
              acc += double{s.weights[(r * s.cin + j) * 5 + t]} *
                     skip[j * d + static_cast<std::size_t>(b)];
            }
          }
        }
        df[r * d + i] += acc;
      }
    }
  }

  const NetworkLayers& l_;
  Vec state_;
};

// The order of the draws is part of the test data: with the same seed, moving a loop changes the
// features. The hints are not zero, so they take part in the comparison.
FrameFeatures random_features(std::size_t d, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  FrameFeatures f = FrameFeatures::make(d);
  for (auto& v : f.re) v = normal(rng);
  for (auto& v : f.im) v = normal(rng);
  for (auto& v : f.erb) v = normal(rng);
  for (auto& v : f.far_end) v = normal(rng);
  for (auto& v : f.echo_out) v = normal(rng);
  f.external_hint = 0.5f;
  f.keyboard_hint = -0.25f;
  return f;
}

// The error is relative for large values and absolute for small ones: a wanted value of 200 allows
// 0.002, one of 0.01 allows 0.00001. Without the floor of 1, rounding in float would fail values
// close to zero.
void expect_relative(double got, double want, const std::string& where) {
  EXPECT_LE(std::abs(got - want), 1e-5 * std::max(std::abs(want), 1.0))
      << where << ": " << got << " vs " << want;
}

struct StepCase {
  const char* what;
  ModelEdit model;
};

TEST(DenoiseNetworkStepTest, MatchesPlainReferenceOverFrames) {
  // Edits that change a shape carry their dependants along. A second GRU layer of 16 needs 3 * 16
  // = 48 outputs and doubles the state to 32; an erb stride of 3 leaves 11 positions, so fuse
  // shrinks to 11 * 4 + 4 * 4 + 4 = 64 inputs.
  const std::vector<StepCase> cases = {
      {"tiny", ModelEdit()},
      {"low band, 96 bins, two GRU layers",
       ModelEdit({.df_bins = 96, .hidden = 16, .low_bins = 5, .low_taps = 2, .seed = 7})
           .set("wih1", {16, 48})
           .set("bih1", {48})
           .set("whh1", {16, 48})
           .set("bhh1", {48})
           .sidecar("\"state_size\":16", "\"state_size\":32")},
      {"erb stride 3 on the plain loop",
       ModelEdit().conv("erbc1", 4, 4, 3).linear("fuse", 11 * 4 + 4 * 4 + 4, 8)},
      {"frequency path", ModelEdit({.seed = 3}).freq_path()},
      {"aux_est",
       ModelEdit().sidecar("\"aux_est\":false", "\"aux_est\":true").linear("aux", 66, 4)},
  };
  for (const auto& c : cases) {
    auto network = load(c.model);
    ASSERT_TRUE(network.has_value()) << c.what << ": " << network.error();
    const std::size_t d = network->df_bins();
    const auto [lb, lt] = network->df_low();
    // The reference uses the layers as loaded, so this test judges the frame step alone and not
    // how the weights were read from the file.
    ReferenceStep reference(network->layers());
    std::mt19937 rng(5);
    FrameOutputs out = FrameOutputs::make(d, lb, lt);
    // Several frames in a row let a wrong state update show up, since the first frame starts from
    // zero on both sides.
    for (int frame = 0; frame < 6; ++frame) {
      const FrameFeatures f = random_features(d, rng);
      ASSERT_TRUE(network->process_frame(f, out)) << c.what;
      const ReferenceOutputs want = reference.run(f);
      const std::string where = std::string(c.what) + " frame " + std::to_string(frame);
      expect_relative(out.lsnr, want.lsnr, where + " lsnr");
      for (std::size_t i = 0; i < kErbBands; ++i) {
        expect_relative(out.gains[i], want.gains[i], where + " gain");
        EXPECT_TRUE(out.gains[i] >= 0.0f && out.gains[i] <= 1.0f);
      }
      for (std::size_t i = 0; i < 5 * d; ++i) {
        expect_relative(out.df_re[i], want.df[i], where + " df_re");
        // The imaginary parts start at row 5 of the reference's ten rows, hence the offset of 5 *
        // d.
        expect_relative(out.df_im[i], want.df[5 * d + i], where + " df_im");
      }
      // Runs zero times without a low band, when want.low is empty.
      for (std::size_t i = 0; i < lb * lt; ++i) {
        expect_relative(out.low_re[i], want.low[i], where + " low_re");
        expect_relative(out.low_im[i], want.low[lb * lt + i], where + " low_im");
      }
    }
  }
}

// Equality is exact here: the same network, frame and starting state must give the same bits, with
// no tolerance.
TEST(DenoiseNetworkStepTest, FiniteDeterministicAndStateful) {
  auto network = load(ModelEdit({.low_bins = 2, .low_taps = 2}).freq_path());
  ASSERT_TRUE(network.has_value()) << network.error();
  std::mt19937 rng(9);
  const FrameFeatures f = random_features(8, rng);
  auto a = FrameOutputs::make(8, 2, 2);
  auto b = FrameOutputs::make(8, 2, 2);
  ASSERT_TRUE(network->process_frame(f, a));
  for (float v : a.df_re) EXPECT_TRUE(std::isfinite(v));
  for (float v : a.low_im) EXPECT_TRUE(std::isfinite(v));
  EXPECT_TRUE(std::isfinite(a.lsnr));
  ASSERT_TRUE(network->process_frame(f, b)); // the state moved on
  EXPECT_NE(a.df_re, b.df_re);
  network->reset_state();
  ASSERT_TRUE(network->process_frame(f, b));
  EXPECT_EQ(a.df_re, b.df_re);
  EXPECT_EQ(a.df_im, b.df_im);
  EXPECT_EQ(a.low_re, b.low_re);
  EXPECT_EQ(a.gains, b.gains);
  EXPECT_EQ(a.lsnr, b.lsnr);

  // A second network from the same files gives the same bits.
  auto again = load(ModelEdit({.low_bins = 2, .low_taps = 2}).freq_path());
  auto c = FrameOutputs::make(8, 2, 2);
  ASSERT_TRUE(again->process_frame(f, c));
  EXPECT_EQ(a.df_re, c.df_re);
}

TEST(DenoiseNetworkStepTest, LengthFaults) {
  auto network = load(ModelEdit({.low_bins = 2, .low_taps = 2}));
  ASSERT_TRUE(network.has_value());
  std::mt19937 rng(1);
  FrameFeatures f = random_features(8, rng);

  // re one short: false before anything is written or advanced.
  FrameFeatures short_re = f;
  short_re.re.pop_back();
  auto out = FrameOutputs::make(8, 2, 2);
  out.lsnr = 123.0f;
  EXPECT_FALSE(network->process_frame(short_re, out));
  EXPECT_EQ(out.lsnr, 123.0f);
  EXPECT_EQ(std::vector<float>(network->state().begin(), network->state().end()),
            std::vector<float>(8, 0.0f));

  // df_re of 5D + 3 passes the first check; the frame runs and fails late.
  auto long_df = FrameOutputs::make(8, 2, 2);
  long_df.df_re.resize(43);
  EXPECT_FALSE(network->process_frame(f, long_df));
  // A late failure does not undo the frame: lsnr has been written and the state has moved on. A
  // caller that gets false cannot assume the state is unchanged.
  EXPECT_NE(long_df.lsnr, 0.0f);
  EXPECT_NE(std::vector<float>(network->state().begin(), network->state().end()),
            std::vector<float>(8, 0.0f));

  // Wrong low-band length: false after the coefficients were written.
  network->reset_state();
  auto wrong_low = FrameOutputs::make(8, 2, 2);
  // The low band needs 2 * 2 = 4 values, so 3 is one short.
  wrong_low.low_re.resize(3);
  EXPECT_FALSE(network->process_frame(f, wrong_low));
  // Puts the state back to zero, where the failed run also started; otherwise the coefficients of
  // the two runs could not be compared.
  network->reset_state();
  auto good = FrameOutputs::make(8, 2, 2);
  ASSERT_TRUE(network->process_frame(f, good));
  EXPECT_EQ(wrong_low.df_re, good.df_re);

  // Without a low band the low fields are never looked at.
  auto plain = load(ModelEdit());
  auto odd = FrameOutputs::make(8, 0, 0);
  odd.low_re = {7.0f, 7.0f, 7.0f};
  EXPECT_TRUE(plain->process_frame(f, odd));
  EXPECT_EQ(odd.low_re, (std::vector<float>{7.0f, 7.0f, 7.0f}));
}

} // namespace
} // namespace vorn::denoise
