/*
 * Feeds sidecar texts to accept_model_spec and checks what comes back: a spec whose fields can be
 * read, or an error string. One group of texts is accepted and checked field by field, one is
 * refused and checked by its message, and one sits on the edge of what is accepted. The tests
 * share no state, so they can run in any order. A change to the wording of a message, to a default
 * value or to the range of df_bins has to be matched here.
 */
#include "vorn/denoise/backend_native/model_spec.h"

#include <gtest/gtest.h>

#include "../test_model.h"

namespace vorn::denoise {
namespace {

// Only format, lookahead_frames and state_size are given, so every other value checked below is a
// default, and a change to one of them alters the meaning of sidecars that leave the key out.
TEST(ModelSpecTest, SmallestSidecarTakesTheDefaults) {
  auto spec = accept_model_spec(R"({"format":1,"lookahead_frames":2,"state_size":256})");
  ASSERT_TRUE(spec.has_value()) << spec.error();
  EXPECT_EQ(spec->format, 1u);
  EXPECT_EQ(spec->lookahead_frames, 2u);
  EXPECT_EQ(spec->state_size, 256u);
  EXPECT_EQ(spec->name, "");
  EXPECT_EQ(spec->df_bins, 96u);
  EXPECT_FALSE(spec->freq_path);
  EXPECT_FALSE(spec->aux_est);
  EXPECT_EQ(spec->df_low_bins, 0u);
  EXPECT_EQ(spec->df_low_taps, 0u);
}

TEST(ModelSpecTest, FullSidecarAndArrayForm) {
  auto spec = accept_model_spec(
      R"({"format":1,"lookahead_frames":3,"state_size":8,"name":"m","df_bins":481,)"
      R"("freq_path":true,"aux_est":true,"df_low_bins":4,"df_low_taps":7})");
  ASSERT_TRUE(spec.has_value()) << spec.error();
  EXPECT_EQ(spec->name, "m");
  EXPECT_EQ(spec->df_bins, 481u);
  EXPECT_TRUE(spec->freq_path);
  EXPECT_TRUE(spec->aux_est);
  EXPECT_EQ(spec->df_low_taps, 7u);
  // The array form goes by position: format 1, lookahead 4, state size 16, name "n", df_bins 32.
  // Entries left off the end take their defaults, so aux_est is false.
  auto array = accept_model_spec(R"([1, 4, 16, "n", 32])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->df_bins, 32u);
  EXPECT_FALSE(array->aux_est);
  auto generated = accept_model_spec(test::make_test_model().sidecar);
  ASSERT_TRUE(generated.has_value()) << generated.error();
  EXPECT_EQ(generated->df_bins, 8u);
}

TEST(ModelSpecTest, RefusalsCarryTheirMessages) {
  struct Case {
    const char* text;
    std::string error;            // exact, or a prefix when `contains` is set
    const char* contains = nullptr;
  };
  // The values sit just past a limit where there is one: df_bins 0 and 482 lie on either side of
  // 1..=481, and 4294967296 is 2^32, which would wrap to 0 in 32 bits if it were not refused. A
  // key given twice is refused even though 8 and 9 are both in range.
  const Case cases[] = {
      {R"({"format":1,"lookahead_frames":2})", "parse sidecar: ", "state_size"},
      {R"({"format":2,"lookahead_frames":2,"state_size":1})", "unsupported sidecar format 2"},
      {R"({"format":-1,"lookahead_frames":2,"state_size":1})", "parse sidecar: ", "line 1"},
      {R"({"format":1.0,"lookahead_frames":2,"state_size":1})", "parse sidecar: ", "line 1"},
      {R"({"format":4294967296,"lookahead_frames":2,"state_size":1})", "parse sidecar: ", "4294967296"},
      {R"({"format":1,"lookahead_frames":2,"state_size":1,"df_bins":0})",
       "sidecar df_bins 0 out of range 1..=481"},
      {R"({"format":1,"lookahead_frames":2,"state_size":1,"df_bins":482})",
       "sidecar df_bins 482 out of range 1..=481"},
      {R"({"format":1,"lookahead_frames":2,"state_size":1,"aux_est":null})", "parse sidecar: ", "line 1"},
      {R"({"format":1,"lookahead_frames":2,"state_size":1,"aux_est":1})", "parse sidecar: ", "line 1"},
      {R"({"format":1,"lookahead_frames":2,"state_size":1,"df_bins":8,"df_bins":9})",
       "parse sidecar: ", "df_bins"},
      {R"({"format":1,"lookahead_frames":2,"state_size":1,"name":7})", "parse sidecar: ", "line 1"},
      {R"({"format":1,"lookahead_frames":2,"state_size":1} {})", "parse sidecar: ", "line 1"},
      {R"([1, 2])", "parse sidecar: ", "struct ModelSpec with 9 elements"},
      {"", "parse sidecar: ", "line"},
      // A bad sidecar is reported even when its format is also wrong.
      {R"({"format":3,"lookahead_frames":2})", "parse sidecar: ", "`state_size`"},
  };
  for (const auto& c : cases) {
    auto spec = accept_model_spec(c.text);
    ASSERT_FALSE(spec.has_value()) << c.text;
    // Without `contains` the whole message must match. With it, only the start and one telling
    // fragment are fixed, which leaves the parser free in the rest of its wording.
    if (c.contains == nullptr) {
      EXPECT_EQ(spec.error(), c.error) << c.text;
    } else {
      EXPECT_EQ(spec.error().substr(0, c.error.size()), c.error) << c.text;
      EXPECT_NE(spec.error().find(c.contains), std::string::npos) << c.text << " -> " << spec.error();
    }
  }
}

TEST(ModelSpecTest, AcceptedEdgesAndIgnoredKeys) {
  // Both ends of the df_bins range are included, unknown keys are skipped even when they hold
  // nested values, and white space may surround the object, whereas a second value after it is
  // refused in the table above.
  for (const char* text : {
           R"({"format":1,"lookahead_frames":2,"state_size":1,"df_bins":1})",
           R"({"format":1,"lookahead_frames":2,"state_size":1,"df_bins":481})",
           R"({"//":"comment","format":1,"lookahead_frames":2,"state_size":1,"extra":[{"x":null}]})",
           " {\"format\":1,\"lookahead_frames\":2,\"state_size\":1} \n\t\r",
       }) {
    auto spec = accept_model_spec(text);
    EXPECT_TRUE(spec.has_value()) << text << ": " << (spec ? "" : spec.error());
  }
}

} // namespace
} // namespace vorn::denoise
