// The kit's codec libraries are opened on first use through forwarders of
// ours; a control request must reach the library with its argument intact,
// an integer set and read back through a pointer.

#include <gtest/gtest.h>

#include <opus/opus.h>
#include <opus/opus_multistream.h>

namespace {

TEST(CodecForwarders, OpusControlsSetAndReadBackThroughTheLoadedLibrary) {
  int error = -1;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  ASSERT_NE(encoder, nullptr);

  struct Case {
    int set;
    int get;
    opus_int32 value;
  };
  const Case cases[] = {
      {OPUS_SET_BITRATE_REQUEST, OPUS_GET_BITRATE_REQUEST, 31'500},
      {OPUS_SET_COMPLEXITY_REQUEST, OPUS_GET_COMPLEXITY_REQUEST, 3},
      {OPUS_SET_PACKET_LOSS_PERC_REQUEST, OPUS_GET_PACKET_LOSS_PERC_REQUEST, 17},
      {OPUS_SET_SIGNAL_REQUEST, OPUS_GET_SIGNAL_REQUEST, OPUS_SIGNAL_MUSIC},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opus_encoder_ctl(encoder, c.set, c.value), OPUS_OK) << c.set;
    opus_int32 read = -1;
    EXPECT_EQ(opus_encoder_ctl(encoder, c.get, &read), OPUS_OK) << c.get;
    EXPECT_EQ(read, c.value) << c.get;
  }
  EXPECT_EQ(opus_encoder_ctl(encoder, OPUS_RESET_STATE), OPUS_OK);
  opus_encoder_destroy(encoder);

  const unsigned char mapping[] = {0, 1};
  OpusMSEncoder* surround = opus_multistream_encoder_create(48000, 2, 2, 0, mapping, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_EQ(error, OPUS_OK);
  OpusEncoder* stream = nullptr;
  EXPECT_EQ(opus_multistream_encoder_ctl(surround, OPUS_MULTISTREAM_GET_ENCODER_STATE(1, &stream)), OPUS_OK);
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(opus_multistream_encoder_ctl(surround, OPUS_MULTISTREAM_GET_ENCODER_STATE(2, &stream)), OPUS_BAD_ARG);
  opus_multistream_encoder_destroy(surround);
}

}  // namespace
