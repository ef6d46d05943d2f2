#pragma once

// A scripted network for engine tests: reports the shape it is given, keeps
// the identity outputs (or writes fixed gains / coefficients), records what it
// saw and can be told to fail every frame.

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/denoise/backend.h"

namespace vorn::denoise::test {

struct FakeShape {
  std::uint64_t lookahead = 0;
  std::uint64_t df_bins = 96;
  std::uint64_t low_bins = 0;
  std::uint64_t low_taps = 0;
  bool aux_est = false;
  std::uint64_t state_size = 4;
};

struct FakeRecord {
  std::vector<FrameFeatures> frames;
  int resets = 0;
  bool destroyed = false;
};

class FakeBackend final : public DenoiseBackend {
 public:
  explicit FakeBackend(FakeShape shape, FakeRecord* record = nullptr)
      : shape_(shape), record_(record) {}
  ~FakeBackend() override {
    if (record_) record_->destroyed = true;
  }

  bool fail = false;
  std::optional<float> gain;         // written to every band when set
  std::optional<float> lsnr;

  std::uint64_t lookahead_frames() const override { return shape_.lookahead; }
  std::uint64_t df_bins() const override { return shape_.df_bins; }
  std::pair<std::uint64_t, std::uint64_t> df_low() const override {
    return {shape_.low_bins, shape_.low_taps};
  }
  bool aux_est() const override { return shape_.aux_est; }
  bool process_frame(const FrameFeatures& features, FrameOutputs& outputs) override {
    // Recording copies allocate; allocation tests run without a record.
    if (record_) record_->frames.push_back(features);
    if (fail) return false;
    if (gain) outputs.gains.fill(*gain);
    if (lsnr) outputs.lsnr = *lsnr;
    return true;
  }
  void reset_state() override {
    if (record_) ++record_->resets;
  }
  std::uint64_t state_size() const override { return shape_.state_size; }
  void save_state(std::span<float>) const override {}
  void load_state(std::span<const float>) override {}
  std::string_view backend_name() const override { return "fake"; }

 private:
  FakeShape shape_;
  FakeRecord* record_;
};

} // namespace vorn::denoise::test
