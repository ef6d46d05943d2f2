#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peerweave/account/store_batch.h"
#include "peerweave/account/store_locks.h"
#include "store_test_support.h"

namespace vorn {
namespace {

using test::bytes_of;
using test::record_path;
using test::space_base;

constexpr const char* kBodyInvalid = "peerweave store write body is invalid";
constexpr const char* kExceeds = "peerweave store write exceeds its bound";

void put_text(StoreBytes& frame, std::string_view text) {
  frame.push_back(static_cast<std::uint8_t>(text.size()));
  frame.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  frame.insert(frame.end(), text.begin(), text.end());
}

StoreBytes frame_of(std::uint64_t epoch, std::string_view kind, std::string_view id, std::string_view path,
                    const StoreBytes& body) {
  StoreBytes frame = bytes_of("VPS1");
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(epoch >> (8 * i)));
  put_text(frame, kind);
  put_text(frame, id);
  put_text(frame, path);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

TEST(WriteFrame, DecodesRawAndJsonAlike) {
  const auto path = record_path('a', {'1'});
  const auto frame = frame_of(0x0102030405060708ull, "central", "id", path, bytes_of("body"));
  for (WriteRequestBody request : {WriteRequestBody(frame), WriteRequestBody(nlohmann::json(frame))}) {
    auto decoded = decode_write_body(std::move(request));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->epoch, 0x0102030405060708ull);
    EXPECT_EQ(decoded->kind, "central");
    EXPECT_EQ(decoded->account_id, "id");
    EXPECT_EQ(decoded->path, path);
    EXPECT_EQ(decoded->body, bytes_of("body"));
  }
  auto from_text = decode_write_body_json_text(nlohmann::json(frame).dump());
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(from_text->body, bytes_of("body"));
  // Three empty texts: the smallest frame.
  auto empty = decode_write_body(frame_of(1, "", "", "", {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->kind.empty() && empty->path.empty() && empty->body.empty());
}

TEST(WriteFrame, RefusesMalformedFrames) {
  const auto good = frame_of(1, "central", "id", "p", bytes_of("b"));
  auto with = [&](auto change) {
    StoreBytes frame = good;
    change(frame);
    return frame;
  };
  struct Case {
    const char* what;
    StoreBytes frame;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"11 bytes", StoreBytes(good.begin(), good.begin() + 11), kBodyInvalid},
      {"12 bytes", StoreBytes(good.begin(), good.begin() + 12), kBodyInvalid},
      {"bad magic", with([](StoreBytes& f) { f[3] = '2'; }), kBodyInvalid},
      {"lower-case magic", with([](StoreBytes& f) { f[1] = 'p'; }), kBodyInvalid},
      {"kind beyond frame", with([](StoreBytes& f) { f[12] = 200; }), kBodyInvalid},
      {"truncated length", StoreBytes(good.begin(), good.begin() + 13), kBodyInvalid},
      {"kind over 16", frame_of(1, std::string(17, 'k'), "id", "p", {}), kBodyInvalid},
      {"id over 36", frame_of(1, "central", std::string(37, 'i'), "p", {}), kBodyInvalid},
      {"path over 4246", frame_of(1, "central", "id", std::string(4247, 'p'), {}), kBodyInvalid},
      {"non-UTF-8 kind", frame_of(1, "\xc3\x28", "id", "p", {}), kBodyInvalid},
      {"overlong UTF-8 path", frame_of(1, "central", "id", "\xc0\xaf", {}), kBodyInvalid},
      {"surrogate in id", frame_of(1, "central", "\xed\xa0\x80", "p", {}), kBodyInvalid},
      {"body over 32 MiB", frame_of(1, "", "", "", StoreBytes(kMaxRecordBytes + 1)), kExceeds},
      {"frame over its bound", StoreBytes(kMaxWriteFrameBytes + 1, 'V'), kExceeds},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_write_body(c.frame);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error(), c.error) << c.what;
  }
  // The largest frame of all: every field at its limit.
  const auto largest = frame_of(1, std::string(16, 'k'), std::string(36, 'i'), std::string(4246, 'p'),
                                StoreBytes(kMaxRecordBytes));
  EXPECT_EQ(largest.size(), kMaxWriteFrameBytes);
  EXPECT_TRUE(decode_write_body(largest).has_value());
}

TEST(WriteFrame, JsonBodiesMustBeByteArrays) {
  const auto frame = frame_of(1, "central", "id", "p", {});
  for (const auto& bad : {nlohmann::json::array(), nlohmann::json("VPS1"), nlohmann::json::object(),
                          nlohmann::json(nullptr)}) {
    EXPECT_EQ(decode_write_body(bad).error(), kBodyInvalid) << bad.dump();
  }
  for (const nlohmann::json& element : {nlohmann::json(256), nlohmann::json(-1), nlohmann::json(1.5),
                                       nlohmann::json("1")}) {
    nlohmann::json array(frame);
    array.push_back(element);
    EXPECT_EQ(decode_write_body(array).error(), kBodyInvalid) << element.dump();
    EXPECT_EQ(decode_write_body_json_text(array.dump()).error(), kBodyInvalid) << element.dump();
  }
  EXPECT_EQ(decode_write_body_json_text("[86,80,").error(), kBodyInvalid);
  EXPECT_EQ(decode_write_body_json_text("[[86]]").error(), kBodyInvalid);
  // Too many elements is refused while reading them, before any tree is built.
  std::string huge = "[";
  huge.reserve(2 * kMaxWriteFrameBytes + 8);
  for (std::size_t i = 0; i <= kMaxWriteFrameBytes; ++i) huge += "0,";
  huge.back() = ']';
  EXPECT_EQ(decode_write_body_json_text(huge).error(), kExceeds);
  EXPECT_EQ(decode_write_body_json_text(std::string(kMaxWriteFrameBytes * 6 + 3, ' ')).error(), kExceeds);
}

class BatchReads : public ::testing::Test {
 protected:
  BatchReads() : root_(temp_.path().string()), id_(test::fresh_account_id()), account_(test::account_of(root_, "central", id_)) {
    epoch_ = store_claim(test::scope_of("central", id_)).value();
  }
  void write(const std::string& path, const StoreBytes& body) {
    ASSERT_TRUE(store_write(account_, test::checked(path), epoch_, body).has_value());
  }

  const std::string journal_ = space_base() + "journal";
  const std::string revision_ = space_base() + "revision";
  const std::string prefix_ = space_base() + "records/";
  test::TempDir temp_;
  std::string root_;
  std::string id_;
  StoreAccount account_;
  std::uint64_t epoch_ = 0;
};

TEST_F(BatchReads, ReadTogetherAnswers) {
  // Nothing at all: status 0 and an absent revision.
  auto empty = store_read_together(account_, journal_, revision_, {});
  EXPECT_EQ(encode_read_together(empty.value()), (StoreBytes{0, 0xff, 0xff, 0xff, 0xff}));

  const auto a = record_path('a', {'1'});
  write(a, bytes_of("AB"));
  write(revision_, bytes_of("r"));
  const auto answer = store_read_together(account_, journal_, revision_, {a, record_path('a', {'2'}), a});
  EXPECT_EQ(encode_read_together(answer.value()),
            (StoreBytes{0, 1, 0, 0, 0, 'r', 2, 0, 0, 0, 'A', 'B', 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 'A', 'B'}));

  EXPECT_TRUE(store_read_together(account_, journal_, revision_, std::vector<std::string>(1024, a)).has_value());
  EXPECT_EQ(store_read_together(account_, journal_, revision_, std::vector<std::string>(1025, a)).error(),
            "peerweave store read is invalid");
  for (const auto& bad : {journal_, record_path('b', {'1'}), std::string("x")}) {
    EXPECT_EQ(store_read_together(account_, journal_, revision_, {bad}).error(),
              "peerweave store path is invalid") << bad;
  }
  EXPECT_EQ(store_read_together(account_, journal_, space_base('b') + "revision", {}).error(),
            "peerweave store path is invalid");

  write(journal_, {});
  EXPECT_EQ(encode_read_together(store_read_together(account_, journal_, revision_, {a}).value()),
            StoreBytes{1});
  // Invalid arguments are still reported before the journal is looked at.
  EXPECT_EQ(store_read_together(account_, journal_, revision_, {"x"}).error(), "peerweave store path is invalid");
}

TEST_F(BatchReads, ScanTogetherAnswers) {
  const auto a = record_path('a', {'1'});
  const auto b = record_path('a', {'2'});
  write(a, bytes_of("A"));
  write(b, bytes_of("BB"));

  const auto first = store_scan_together(account_, journal_, revision_, prefix_, std::nullopt, 1).value();
  StoreBytes expected{0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, static_cast<std::uint8_t>(a.size()), 0};
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), {1, 0, 0, 0, 'A', 1, static_cast<std::uint8_t>(a.size()), 0});
  expected.insert(expected.end(), a.begin(), a.end());
  EXPECT_EQ(encode_scan_together(first), expected);

  const auto rest = store_scan_together(account_, journal_, revision_, prefix_, a, 10).value();
  ASSERT_EQ(rest.entries.size(), 1u);
  EXPECT_EQ(rest.entries[0].first, b);
  EXPECT_EQ(encode_scan_together(rest).back(), 0);  // complete

  EXPECT_EQ(store_scan_together(account_, journal_, revision_, space_base('b') + "records/", std::nullopt, 1).error(),
            "peerweave store path is invalid");
  EXPECT_EQ(store_scan_together(account_, journal_, revision_, prefix_, std::nullopt, 1001).error(),
            "peerweave store list is invalid");
  write(journal_, bytes_of("j"));
  EXPECT_EQ(encode_scan_together(store_scan_together(account_, journal_, revision_, prefix_, std::nullopt, 5).value()),
            StoreBytes{1});
}

TEST_F(BatchReads, MoreThan48MiBIsTooLarge) {
  const StoreBytes twenty_mib(20 << 20, 'x');
  const std::vector<std::string> paths{record_path('a', {'1'}), record_path('a', {'2'}), record_path('a', {'3'})};
  for (const auto& path : paths) write(path, twenty_mib);
  EXPECT_EQ(encode_read_together(store_read_together(account_, journal_, revision_, paths).value()), StoreBytes{2});
  EXPECT_EQ(encode_scan_together(store_scan_together(account_, journal_, revision_, prefix_, std::nullopt, 5).value()),
            StoreBytes{2});
  // Two of them fit.
  EXPECT_EQ(store_read_together(account_, journal_, revision_, {paths[0], paths[1]}).value().status,
            BatchStatus::answer);
}

} // namespace
} // namespace vorn
