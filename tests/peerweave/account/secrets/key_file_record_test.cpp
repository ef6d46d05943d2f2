#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peerweave/account/key_file_record.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;

PeerweaveKeyFile file_record(std::map<std::string, std::string> secrets = {{"store", "k"}}) {
  return PeerweaveKeyFile{1, KeyStorageBackend::file, std::move(secrets)};
}

TEST(KeyFileRecord, AcceptedFormsGiveTheSameRecord) {
  const char* forms[] = {
      R"({"version":1,"backend":"file","secrets":{"store":"k"}})",
      R"({"secrets":{"store":"k"},"backend":"file","version":1})",
      " \t\r\n{ \"backend\" : {\"file\":null}, \"version\" : 1, \"secrets\" : {\"store\":\"k\"} } \n",
      R"({"vers\u0069on":1,"backend":"file","secrets":{"store":"k"}})",
      R"([1,"file",{"store":"k"}])",
  };
  for (const char* form : forms) {
    auto record = parse_key_file_record(form);
    ASSERT_TRUE(record) << form << ": " << record.error();
    EXPECT_EQ(*record, file_record()) << form;
  }
  EXPECT_EQ(parse_key_file_record(R"({"version":0,"backend":"keychain","secrets":{}})")->version, 0);
  EXPECT_EQ(parse_key_file_record(R"({"version":255,"backend":"keychain","secrets":{}})")->version, 255);
}

TEST(KeyFileRecord, RefusedInputsSayWhy) {
  struct Case {
    const char* input;
    const char* reason;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"version":1,"backend":"file","secrets":{},"extra":null})", "unknown field `extra`"},
      {R"({"version":1,"version":1,"backend":"file","secrets":{}})", "duplicate field `version`"},
      {R"({"version":1,"backend":"file","secrets":{"store":"old","store":"k"}})", "duplicate secret `store`"},
      {R"([1,"file",{"onion":"a","store":"b","onion":"a"}])", "duplicate secret `onion`"},
      {R"({"secrets":{}})", "missing field `version`"},
      {R"({"version":1,"secrets":{}})", "missing field `backend`"},
      {R"({"version":256,"backend":"file","secrets":{}})", "256"},
      {R"({"version":-1,"backend":"file","secrets":{}})", "-1"},
      {R"({"version":1.0,"backend":"file","secrets":{}})", "u8"},
      {R"({"version":1e0,"backend":"file","secrets":{}})", "u8"},
      {R"({"version":"1","backend":"file","secrets":{}})", "u8"},
      {R"({"version":1,"backend":"Keychain","secrets":{}})", "unknown variant `Keychain`"},
      {R"({"version":1,"backend":{"file":1},"secrets":{}})", "unit variant"},
      {R"({"version":1,"backend":{"file":null,"keychain":null},"secrets":{}})", "single key"},
      {R"({"version":1,"backend":"file","secrets":{"store":5}})", "a string"},
      {R"({"version":1,"backend":"file","secrets":{}} {})", "trailing characters"},
      {R"({"version":1,"backend":"file","secrets":{}},)", "trailing characters"},
      {R"(["file",1,{}])", "u8"},
      {R"([1,"file"])", "invalid length 2"},
      {R"([1,"file",{},4])", "invalid length 4"},
      {R"("text")", "invalid type"},
      {R"({"version":01,"backend":"file","secrets":{}})", "line 1"},
  };
  for (const auto& c : cases) {
    auto record = parse_key_file_record(c.input);
    ASSERT_FALSE(record) << c.input;
    EXPECT_THAT(record.error(), HasSubstr(c.reason)) << c.input;
  }
}

TEST(KeyFileRecord, WriterIsCompactOrderedAndEscaped) {
  PeerweaveKeyFile keychain{1, KeyStorageBackend::keychain, {}};
  EXPECT_EQ(*serialize_key_file_record(keychain), R"({"version":1,"backend":"keychain","secrets":{}})");
  EXPECT_EQ(serialize_key_file_record(keychain)->size(), 47u);

  auto text = serialize_key_file_record(file_record({{"store", "a\"b\\c\n\x01\xc3\xa9"}, {"onion", "x"}}));
  EXPECT_EQ(*text, "{\"version\":1,\"backend\":\"file\",\"secrets\":{\"onion\":\"x\",\"store\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"}}");
  EXPECT_EQ(*parse_key_file_record(*text), file_record({{"store", "a\"b\\c\n\x01\xc3\xa9"}, {"onion", "x"}}));
}

} // namespace
} // namespace vorn
