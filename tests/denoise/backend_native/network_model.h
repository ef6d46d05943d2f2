#pragma once

// Variants of the tiny test model for the network tests: tensors replaced,
// added or removed by name, and a frequency path added on top.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../test_model.h"

namespace vorn::denoise::test {

class ModelEdit {
 public:
  explicit ModelEdit(const TestModelOptions& options = {})
      : model_(make_test_model(options)), rng_(options.seed + 100) {}

  // Replaces (or adds) a tensor with random values of the given shape.
  ModelEdit& set(const std::string& name, std::vector<std::int64_t> dims, std::int64_t stride = 0) {
    std::size_t count = 1;
    for (auto d : dims) count *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
    std::vector<float> values(count);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (auto& v : values) v = dist(rng_);
    erase(name);
    model_.tensors.push_back({name, std::move(dims), std::move(values), stride});
    return *this;
  }
  ModelEdit& erase(const std::string& name) {
    std::erase_if(model_.tensors, [&](const TensorSpec& t) { return t.name == name; });
    return *this;
  }
  ModelEdit& conv(const std::string& stem, std::int64_t cout, std::int64_t cin,
                  std::int64_t stride) {
    set("w_" + stem, {cout, cin, 3}, stride);
    set("b_" + stem, {cout});
    return set("a_" + stem, {cout});
  }
  ModelEdit& linear(const std::string& stem, std::int64_t k, std::int64_t n) {
    set("w_" + stem, {k, n});
    return set("b_" + stem, {n});
  }
  ModelEdit& bigru(const std::string& stem, std::int64_t c, std::int64_t h) {
    set(stem + "_W", {2, 3 * h, c});
    set(stem + "_R", {2, 3 * h, h});
    return set(stem + "_B", {2, 6 * h});
  }
  // Replaces `"key": old` in the sidecar text.
  ModelEdit& sidecar(const std::string& from, const std::string& to) {
    const auto at = model_.sidecar.find(from);
    if (at != std::string::npos) model_.sidecar.replace(at, from.size(), to);
    return *this;
  }
  // The frequency path over the default geometry (4 channels, 8 bins, DF
  // strides 1 and 2: 4 positions of 2 bins), fgru hidden sizes 3, 2 and 3.
  ModelEdit& freq_path() {
    sidecar("\"freq_path\":false", "\"freq_path\":true");
    bigru("fgru0", 4, 3);
    bigru("fgru1", 4, 2);
    linear("fb0", 6, 4);
    linear("fb1", 4, 4);
    linear("dctx", 8, 3);
    bigru("fgru2", 7, 3);
    linear("dout", 6, 20);
    set("w_dfskip", {10, 4, 5});
    return set("b_dfskip", {10});
  }

  [[nodiscard]] std::vector<std::uint8_t> weights() const {
    return encode_weight_file(model_.tensors);
  }
  [[nodiscard]] const std::string& sidecar_text() const { return model_.sidecar; }

 private:
  TestModel model_;
  std::mt19937 rng_;
};

} // namespace vorn::denoise::test
