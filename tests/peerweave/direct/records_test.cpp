// The readers of the policy records: objects or positional arrays with
// exactly the record's string members.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peerweave/direct/policy_records.h"

namespace vorn::peerweave {
namespace {

TEST(PolicyRecords, LanDeviceShapes) {
  struct Case {
    std::string json;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"account":"a","device":"d"})", true},
      {R"({"device":"d","account":"a"})", true},
      {R"({"account":"a","device":"d","extra":"x"})", false},
      {R"({"account":"a"})", false},
      {R"(["a","d"])", true},
      {R"(["a"])", false},
      {R"(["a","d","x"])", false},
      {R"({"account":1,"device":"d"})", false},
      {R"({"account":null,"device":"d"})", false},
      {R"(["a",null])", false},
      {R"("a")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto read = read_record<LanDevice>(nlohmann::json::parse(c.json));
    EXPECT_EQ(read.has_value(), c.ok) << c.json;
  }
  auto positional = read_record<LanDevice>(nlohmann::json::parse(R"(["acct","dev"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->account, "acct");
  EXPECT_EQ(positional->device, "dev");
  // The strict text reader refuses a repeated member.
  EXPECT_FALSE(core::json_read<LanDevice>(R"({"account":"a","account":"b","device":"d"})"));
}

TEST(PolicyRecords, ListsMirrorsAndModes) {
  EXPECT_TRUE(read_record_list<AdmittedDevice>(nlohmann::json::array()));
  EXPECT_TRUE(read_record_list<LanDevice>(nlohmann::json::array()));
  EXPECT_TRUE(read_record_list<AdmittedMirror>(nlohmann::json::array()));
  auto devices = read_record_list<AdmittedDevice>(
      nlohmann::json::parse(R"([["a","d","e"],{"endpoint":"e2","device":"d2","account":"a2"}])"));
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->at(1).endpoint, "e2");
  auto foreign = read_record_list<AdmittedDevice>(nlohmann::json::parse(R"([{"account":"a","device":"d",
      "endpoint":"e","note":"x"}])"));
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("note"), std::string::npos);

  const nlohmann::json null_value;
  EXPECT_TRUE(read_optional_mirror(nullptr));
  EXPECT_FALSE(*read_optional_mirror(&null_value));
  auto mirror = nlohmann::json::parse(R"({"room":"r","generation":"g","localPosting":"l","peerPosting":"p"})");
  EXPECT_TRUE(read_optional_mirror(&mirror));
  auto numeric = nlohmann::json::parse(R"({"room":1,"generation":"g","localPosting":"l","peerPosting":"p"})");
  EXPECT_FALSE(read_optional_mirror(&numeric));
  auto nulled = nlohmann::json::parse(R"(["r","g",null,"p"])");
  EXPECT_FALSE(read_optional_mirror(&nulled));

  EXPECT_EQ(*read_mode("dark"), Mode::dark);
  EXPECT_EQ(*read_mode(nlohmann::json::parse(R"({"local":null})")), Mode::local);
  EXPECT_FALSE(read_mode("DARK"));
  EXPECT_FALSE(read_mode("off"));
  EXPECT_FALSE(read_mode(3));
}

} // namespace
} // namespace vorn::peerweave
