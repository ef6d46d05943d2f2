/*
 * Feeds hand-built byte buffers to read_weight_file and compares the tensors or error text that
 * come back. raw_weight_file joins a JSON header with optional data bytes, so a test controls the
 * header fields and can damage the result afterwards. Parsed tensors go on to build_tensor_table
 * for lookup by name, and to_f32_vec and to_u8_vec turn their bytes into typed values. The
 * typed-value tests skip the reader and fill a WeightTensor directly. The last test reads a
 * generated model from memory and compares its file on disk.
 */
#include "vorn/denoise/backend_native/weight_file.h"

#include <bit>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../test_model.h"

namespace vorn::denoise {
namespace {

using test::raw_weight_file;

const std::string kNotVexilor =
    "not a Vexilor weight file (the magic VEXILOR1 is missing); export the checkpoint with "
    "`python -m vorn_denoise.export <ckpt> <out.vexilor>`";

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Appends the argument inside the tensor object, right after nbytes, so a non-empty argument must
// start with a comma. The past-the-end case adds a second offset and then cuts out the 11
// characters of the first one; the position found in entry("") fits there too, because the text
// before the appended part is identical.
std::string entry(std::string_view fields) {
  return R"({"tensors":[{"name":"t","dtype":"u8","dims":[2],"offset":0,"nbytes":2)" +
         std::string(fields) + "}]}";
}

struct FileCase {
  const char* label;
  std::vector<std::uint8_t> file;
  std::string error;  // empty: accepted; ends with '*': prefix match
};

TEST(WeightFileTest, FaultsAreReportedWithTheirMessages) {
  std::vector<std::uint8_t> header_len_too_long = raw_weight_file(R"({"tensors":[]})");
  // Byte 8 is the first after the eight-byte magic, where the header length starts. Raising it by
  // one makes the file promise 15 header bytes where the JSON has 14.
  header_len_too_long[8] += 1;
  // A zero length is not reported as truncation: the empty text fails as JSON, so the expected
  // message starts with "header: ".
  std::vector<std::uint8_t> header_len_zero = raw_weight_file("");
  const std::vector<std::uint8_t> two = {1, 2};
  const std::vector<std::uint8_t> four = {1, 2, 3, 4};
  // Offsets count from the first data byte, and offset plus nbytes may equal the data size but not
  // exceed it: with two data bytes, an empty tensor at offset 2 passes and one at 3 fails.
  // Overflow needs its own check, because 18446744073709551615 + 1 wraps to 0 in 64 bits and would
  // look in range. Two entries carry two faults each to pin the order of checks: dtype before
  // offset, and data range before quantization. The four quantization fields must come together,
  // and null counts as absent.
  const FileCase cases[] = {
      {"empty", {}, kNotVexilor},
      {"seven bytes", bytes("VEXILOR"), kNotVexilor},
      {"wrong magic", bytes("VEXILOR2\x00\x00\x00\x00"), kNotVexilor},
      {"magic only", bytes("VEXILOR1"), "truncated before the header length"},
      {"eleven bytes", bytes("VEXILOR1abc"), "truncated before the header length"},
      {"header one byte short", header_len_too_long, "truncated inside the header"},
      {"header ends the file", raw_weight_file(R"({"tensors":[]})"), ""},
      {"empty header", header_len_zero, "header: *"},
      {"trailing whitespace", raw_weight_file("{\"tensors\":[]} \n\t\r"), ""},
      {"trailing text", raw_weight_file(R"({"tensors":[]} x)"), "header: *"},
      {"upper-case dtype",
       raw_weight_file(R"({"tensors":[{"name":"t","dtype":"F32","dims":[],"offset":0,"nbytes":0}]})"),
       "t: unknown dtype F32"},
      {"f16", raw_weight_file(R"({"tensors":[{"name":"t","dtype":"f16","dims":[],"offset":0,"nbytes":0}]})"),
       "t: unknown dtype f16"},
      {"bad dtype before bad offset",
       raw_weight_file(R"({"tensors":[{"name":"t","dtype":"x","dims":[],"offset":99,"nbytes":1}]})"),
       "t: unknown dtype x"},
      {"offset overflow",
       raw_weight_file(
           R"({"tensors":[{"name":"t","dtype":"u8","dims":[],"offset":18446744073709551615,"nbytes":1}]})"),
       "t: offset overflow"},
      {"empty tensor at the end",
       raw_weight_file(R"({"tensors":[{"name":"t","dtype":"u8","dims":[0],"offset":2,"nbytes":0}]})", two),
       ""},
      {"empty tensor past the end",
       raw_weight_file(R"({"tensors":[{"name":"t","dtype":"u8","dims":[0],"offset":3,"nbytes":0}]})", two),
       "t: data runs past the end of the file"},
      {"tensor runs past the end", raw_weight_file(entry(R"(,"offset":1)").replace(
                                       entry("").find(R"("offset":0,)"), 11, ""), two),
       "t: data runs past the end of the file"},
      {"partial quantization", raw_weight_file(entry(R"(,"bits":8,"block":32)"), two),
       "t: bits, block, k and n come together"},
      {"all four null", raw_weight_file(entry(R"(,"bits":null,"block":null,"k":null,"n":null)"), two), ""},
      {"offset fault before quantization fault",
       raw_weight_file(entry(R"(,"bits":8)"), {}), "t: data runs past the end of the file"},
      {"negative offset",
       raw_weight_file(R"({"tensors":[{"name":"t","dtype":"u8","dims":[],"offset":-1,"nbytes":0}]})"),
       "header: *"},
      {"fractional nbytes",
       raw_weight_file(R"({"tensors":[{"name":"t","dtype":"u8","dims":[],"offset":0,"nbytes":12.0}]})"),
       "header: *"},
      {"unknown key skipped", raw_weight_file(entry(R"(,"comment":{"a":[1,2,null]})"), two), ""},
      {"repeated name key", raw_weight_file(entry(R"(,"name":"u")"), two), "header: *"},
      {"missing nbytes",
       raw_weight_file(R"({"tensors":[{"name":"t","dtype":"u8","dims":[],"offset":0}]})"), "header: *"},
      {"string dims", raw_weight_file(R"({"tensors":[{"name":"t","dtype":"u8","dims":"2","offset":0,"nbytes":0}]})"),
       "header: *"},
      {"entry as ten values", raw_weight_file(R"({"tensors":[["t","u8",[2],0,2,null,null,null,null,3]]})", two), ""},
      {"entry as nine values", raw_weight_file(R"({"tensors":[["t","u8",[2],0,2,null,null,null,null]]})", two),
       "header: invalid length 9, expected struct Entry with 10 elements*"},
      {"header as an array", raw_weight_file(R"([[]])"), ""},
      {"header as an empty array", raw_weight_file(R"([])"),
       "header: invalid length 0, expected struct Header with 1 element*"},
      // Quantization values must fit their fields instead of being truncated.
      {"bits beyond a byte", raw_weight_file(entry(R"(,"bits":264,"block":32,"k":2,"n":1)"), two),
       "t: bits 264 out of range"},
      {"negative bits", raw_weight_file(entry(R"(,"bits":-8,"block":32,"k":2,"n":1)"), two),
       "t: bits -8 out of range"},
      {"negative block", raw_weight_file(entry(R"(,"bits":8,"block":-1,"k":2,"n":1)"), two),
       "t: block -1 out of range"},
      {"negative k", raw_weight_file(entry(R"(,"bits":8,"block":32,"k":-2,"n":1)"), two),
       "t: k -2 out of range"},
      {"negative n", raw_weight_file(entry(R"(,"bits":8,"block":32,"k":2,"n":-1)"), four),
       "t: n -1 out of range"},
  };
  for (const auto& c : cases) {
    const auto result = read_weight_file(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.label << ": " << (result ? "" : result.error());
      continue;
    }
    // Ends the test when a bad file is accepted, since the checks below read error(), which needs
    // a failed result.
    ASSERT_FALSE(result.has_value()) << c.label;
    if (c.error.back() == '*') {
      // The table leaves out the tail of a parser message: "header: *" compares the eight
      // characters "header: ", and the next check only asks that a position is given.
      const std::string prefix = c.error.substr(0, c.error.size() - 1);
      EXPECT_EQ(result.error().substr(0, prefix.size()), prefix) << c.label << ": " << result.error();
      EXPECT_NE(result.error().find(" at line "), std::string::npos) << c.label;
    } else {
      EXPECT_EQ(result.error(), c.error) << c.label;
    }
  }
}

TEST(WeightFileTest, ReadsTensorsWithTheirFieldsAndOwnBytes) {
  // The leading 9 belongs to no tensor, so an ignored offset shows up: q takes two bytes from
  // offset 1, {1, 2}, and c takes four from offset 3, {3, 4, 5, 6}.
  const std::vector<std::uint8_t> data = {9, 1, 2, 3, 4, 5, 6};
  auto file = raw_weight_file(
      R"({"tensors":[)"
      R"({"name":"q","dtype":"u8","dims":[1,2],"offset":1,"nbytes":2,"bits":8,"block":32,"k":2,"n":1},)"
      R"({"name":"c","dtype":"u8","dims":[4],"offset":3,"nbytes":4,"stride":2}]})",
      data);
  auto tensors = read_weight_file(file);
  ASSERT_TRUE(tensors.has_value()) << tensors.error();
  std::fill(file.begin(), file.end(), 0);  // nothing may refer into the buffer
  ASSERT_EQ(tensors->size(), 2u);
  const WeightTensor& q = (*tensors)[0];
  EXPECT_EQ(q.name, "q");
  EXPECT_EQ(q.dims, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(q.data, (std::vector<std::uint8_t>{1, 2}));
  ASSERT_TRUE(q.quant.has_value());
  EXPECT_EQ(q.quant->bits, 8);
  EXPECT_EQ(q.quant->block, 32u);
  EXPECT_EQ(q.quant->k, 2u);
  EXPECT_EQ(q.quant->n, 1u);
  EXPECT_FALSE(q.stride.has_value());
  const WeightTensor& c = (*tensors)[1];
  EXPECT_FALSE(c.quant.has_value());
  // An optional without a value never equals a plain number, so this also shows that stride is
  // present.
  EXPECT_EQ(c.stride, 2);
  EXPECT_EQ(c.data, (std::vector<std::uint8_t>{3, 4, 5, 6}));
  EXPECT_EQ(*c.to_u8_vec(), c.data);
}

TEST(WeightFileTest, TableKeepsTheLaterOfTwoEqualNames) {
  const std::vector<std::uint8_t> data = {1, 2};
  auto tensors = read_weight_file(raw_weight_file(
      R"({"tensors":[{"name":"t","dtype":"u8","dims":[1],"offset":0,"nbytes":1},)"
      R"({"name":"t","dtype":"u8","dims":[1],"offset":1,"nbytes":1}]})",
      data));
  ASSERT_TRUE(tensors.has_value());
  // The reader keeps both entries; duplicates are merged only when the table is built. The size
  // has to be read before the vector is moved from.
  EXPECT_EQ(tensors->size(), 2u);
  const TensorTable table = build_tensor_table(std::move(*tensors));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at("t").data, (std::vector<std::uint8_t>{2}));
  EXPECT_TRUE(build_tensor_table({}).empty());
}

// Fills a WeightTensor without the reader, so dims and byte count can contradict each other. The
// bytes are zeros because callers depend only on their number or append their own.
WeightTensor tensor(TensorDtype dtype, std::vector<std::int64_t> dims, std::size_t bytes) {
  WeightTensor t;
  t.name = "t";
  t.dtype = dtype;
  t.dims = std::move(dims);
  t.data.assign(bytes, 0);
  return t;
}

TEST(WeightFileTest, TypedViewsCheckTypeAndElementCount) {
  struct Case {
    WeightTensor t;
    bool as_float;
    std::string error;
    std::size_t count;
  };
  // With 2^62 the wrapped products would be zero: 2^62 * 8 = 2^65 and 2^62 * 4 = 2^64 both become
  // 0 in 64 bits, which would match the empty data. For F32 with the single dimension 2^62 the
  // element count itself fits, and the overflow comes from the four bytes per element.
  const std::int64_t big = std::int64_t{1} << 62;
  // A float takes four bytes, so {2, 3} needs 24. Empty dims describe a scalar: the product of no
  // factors is 1, so 4 bytes pass and 0 bytes fail.
  const Case cases[] = {
      {tensor(TensorDtype::F32, {2, 3}, 24), true, "", 6},
      {tensor(TensorDtype::F32, {2, 3}, 20), true, "t: 20 bytes for 6 floats", 0},
      {tensor(TensorDtype::F32, {}, 4), true, "", 1},
      {tensor(TensorDtype::F32, {}, 0), true, "t: 0 bytes for 1 floats", 0},
      {tensor(TensorDtype::F32, {2, -3}, 0), true, "", 0},
      {tensor(TensorDtype::U8, {2}, 2), true, "t: not a float32 tensor", 0},
      {tensor(TensorDtype::F32, {2}, 8), false, "t: not a uint8 tensor", 0},
      {tensor(TensorDtype::U8, {2, 3}, 6), false, "", 6},
      {tensor(TensorDtype::U8, {2, 3}, 5), false, "t: 5 bytes for 6 elements", 0},
      // Products that do not fit 64 bits are refused rather than wrapped.
      {tensor(TensorDtype::U8, {big, 8}, 0), false, "t: element count overflows", 0},
      {tensor(TensorDtype::F32, {big, 4}, 0), true, "t: element count overflows", 0},
      {tensor(TensorDtype::F32, {big}, 0), true, "t: element count overflows", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    std::size_t count = 0;
    if (c.as_float) {
      auto values = c.t.to_f32_vec();
      // The casts to void give both branches one type. Success leaves error empty and failure
      // leaves count at 0, so both comparisons below apply to every case.
      values ? void(count = values->size()) : void(error = values.error());
    } else {
      auto values = c.t.to_u8_vec();
      values ? void(count = values->size()) : void(error = values.error());
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(count, c.count) << c.error;
  }
}

TEST(WeightFileTest, FloatsDecodeLittleEndian) {
  WeightTensor t = tensor(TensorDtype::F32, {2}, 0);
  for (float v : {1.5f, -2.25f}) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    // Lowest byte first: 1.5f has the bits 0x3FC00000 and is stored as 00 00 C0 3F.
    for (int i = 0; i < 4; ++i) t.data.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  EXPECT_EQ(*t.to_f32_vec(), (std::vector<float>{1.5f, -2.25f}));
}

TEST(WeightFileTest, GeneratedTestModelReadsBack) {
  const auto model = test::make_test_model({.df_bins = 8, .low_bins = 2, .low_taps = 3});
  auto tensors = read_weight_file(model.weights);
  ASSERT_TRUE(tensors.has_value()) << tensors.error();
  ASSERT_EQ(tensors->size(), model.tensors.size());
  const TensorTable table = build_tensor_table(std::move(*tensors));
  for (const auto& spec : model.tensors) {
    const WeightTensor& t = table.at(spec.name);
    EXPECT_EQ(t.dims, spec.dims) << spec.name;
    EXPECT_EQ(*t.to_f32_vec(), spec.values) << spec.name;
    // A stride of 0 in the spec means there is no expected value to compare.
    if (spec.stride != 0) {
      EXPECT_EQ(t.stride, spec.stride) << spec.name;
    }
  }
  EXPECT_TRUE(table.contains("w_dfl"));
  EXPECT_EQ(table.at("w_df2").dims, (std::vector<std::int64_t>{8, 80}));

  const auto dir = std::filesystem::temp_directory_path() / ("vorn-denoise-model-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test::write_test_model(model, dir, "tiny");
  std::ifstream in(dir / "tiny.vexilor", std::ios::binary);
  // Stream-buffer iterators copy raw bytes, whereas formatted input would skip whitespace bytes. A
  // file that cannot be opened gives an empty vector and fails the comparison.
  std::vector<std::uint8_t> on_disk{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(on_disk, model.weights);
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vorn::denoise
