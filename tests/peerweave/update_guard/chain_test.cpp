// The beacon chain walk, the mirror evaluation and root-link backing.

#include <gtest/gtest.h>

#include "guard_test_support.h"
#include "peerweave/update_guard/chain.h"

namespace vorn::peerweave {
namespace {

using namespace guard_test;
constexpr const char* kBeacon = "vorn-peerweave-beacon-v1";

class ChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    link1_ = chain_link(1);
    link2_ = chain_link(2);
  }
  static inline json link1_;
  static inline json link2_;
};

TEST_F(ChainTest, WalkTable) {
  json same_generation = {{"keys", {{"keys", keys_json(keys_of(0))}}}, {"activate", {{"generation", 0}}}};
  json other_keys = {{"keys", {{"keys", keys_json(keys_of(1))}}}, {"activate", {{"generation", 0}}}};
  json links65 = json::array();
  for (int i = 0; i < 65; ++i) links65.push_back(same_generation);
  struct Case {
    const char* name;
    json state;
    bool accepted;
    std::uint64_t generation;
  };
  json wrong_final = beacon_state(json::array({link1_, link2_}), 2);
  wrong_final["generation"] = 1;
  json final_keys_differ = beacon_state(json::array({link1_}), 0);
  final_keys_differ["generation"] = 1;
  json no_chain = beacon_state(json::array(), 0);
  no_chain.erase("chain");
  const Case cases[] = {
      {"empty chain", beacon_state(json::array(), 0), true, 0},
      {"two links", beacon_state(json::array({link1_, link2_}), 2), true, 2},
      {"root generation repeated with its keys", beacon_state(json::array({same_generation, link1_}), 1), true, 1},
      {"root generation with other keys", beacon_state(json::array({other_keys}), 0), false, 0},
      {"65 links", beacon_state(links65, 0), false, 0},
      {"wrong final generation", wrong_final, false, 0},
      {"skipped generation", beacon_state(json::array({link2_}), 2), false, 0},
      {"missing chain", no_chain, false, 0},
      {"final keys differ", final_keys_differ, false, 0},
  };
  for (const auto& c : cases) {
    auto walk = walk_beacon_chain(c.state, root_of(0));
    ASSERT_EQ(static_cast<bool>(walk), c.accepted) << c.name;
    if (walk) {
      EXPECT_EQ(walk.value().current.generation, c.generation) << c.name;
      EXPECT_EQ(walk.value().history.size(), c.generation + 1) << c.name;
    }
  }
  // Links older than the root are passed over.
  auto from_one = walk_beacon_chain(beacon_state(json::array({link1_, link2_}), 2), root_of(1));
  ASSERT_TRUE(from_one);
  EXPECT_EQ(from_one.value().history.size(), 2u);
}

TEST_F(ChainTest, MirrorsComeFromCurrentGenerationDocuments) {
  json dark = role_document("dark", 1);
  dark["mirrors"] = {"https://a.example/", "https://b.example/", "http://plain.example/"};
  json resume = role_document("resume", 2);
  resume["mirrors"] = {"https://a.example/", "https://c.example/"};
  json location = role_document("dark", 3);
  location["mirrors"] = {"https://a.example/", "https://d.example/"};
  json old_dark = role_document("dark", 4);
  old_dark["mirrors"] = {"https://old.example/"};
  const auto signed_docs = sign_all({sign_request(dark, kBeacon, two_of(1)), sign_request(resume, kBeacon, two_of(1)),
                                     sign_request(location, kBeacon, two_of(1)),
                                     sign_request(old_dark, kBeacon, two_of(0))});
  json state = beacon_state(json::array({link1_}), 1);
  state["latest"] = {{"dark", signed_docs[0]["doc"]}, {"resume", signed_docs[1]["doc"]}};
  state["location_documents"] = {signed_docs[2]["doc"], signed_docs[3]["doc"]};
  auto mirrors = evaluate_beacon_chain(state, root_text(0));
  ASSERT_TRUE(mirrors);
  EXPECT_EQ(mirrors.value(), (std::vector<std::string>{"https://a.example/", "https://d.example/",
                                                       "https://b.example/", "https://c.example/"}));
  // The build-time root of this binary is the same generation 0.
  EXPECT_TRUE(evaluate_beacon_chain(state));
  EXPECT_FALSE(evaluate_beacon_chain(state, "null"));

  json six = state;
  for (const char* name : {"a", "b", "c", "d"}) six["latest"][name] = 1;
  EXPECT_FALSE(evaluate_beacon_chain(six, root_text(0)));
  json many = state;
  many["location_documents"] = json::array();
  for (int i = 0; i < 129; ++i) many["location_documents"].push_back(1);
  EXPECT_FALSE(evaluate_beacon_chain(many, root_text(0)));
  json no_activate = state;
  no_activate["chain"][0].erase("activate");
  EXPECT_FALSE(evaluate_beacon_chain(no_activate, root_text(0)));
}

TEST_F(ChainTest, SixtyFifthMirrorIsDropped) {
  json dark = role_document("dark", 1);
  dark["mirrors"] = json::array();
  for (int i = 0; i < 64; ++i) dark["mirrors"].push_back("https://m" + std::to_string(i) + ".example/");
  json more = role_document("resume", 1);
  more["mirrors"] = {"https://m0.example/", "https://extra.example/"};
  const auto signed_docs = sign_all({sign_request(dark, kBeacon, two_of(0)), sign_request(more, kBeacon, two_of(0))});
  json state = beacon_state(json::array(), 0);
  state["latest"] = {{"dark", signed_docs[0]["doc"]}, {"resume", signed_docs[1]["doc"]}};
  auto mirrors = evaluate_beacon_chain(state, root_text(0));
  ASSERT_TRUE(mirrors);
  ASSERT_EQ(mirrors.value().size(), 64u);
  EXPECT_EQ(mirrors.value().back(), "https://m63.example/");
}

TEST_F(ChainTest, RootLinkBacking) {
  // A link for the root's own generation: keys of generation 0 confirmed by generation 0.
  const auto keys0 = sign(keys_document(0), kBeacon, two_of(0));
  json activate0 = doc(R"({"version":1,"role":"activate","issued_at":1000,"generation":0})");
  activate0["authorizes"] = beacon_digest(keys0).value();
  const json root_link = {{"keys", keys0}, {"activate", sign(activate0, kBeacon, two_of(0))}};
  json state = beacon_state(json::array({root_link, link1_}), 1);

  const auto dark = sign(role_document("dark", 0), kBeacon, {{5, "threshold0"}, {5, "threshold1"}});
  EXPECT_TRUE(dark_backed_by_root_link(state, dark, root_of(0)));
  EXPECT_FALSE(dark_backed_by_root_link(beacon_state(json::array({link1_}), 1), dark, root_of(0)));
  json one = dark;
  one["sigs"].erase(1);
  json dup = dark;
  dup["sigs"][1] = dup["sigs"][0];
  json four = dark;
  four["sigs"].push_back(dark["sigs"][0]);
  four["sigs"].push_back(dark["sigs"][1]);
  for (const auto& bad : {one, dup, four}) EXPECT_FALSE(dark_backed_by_root_link(state, bad, root_of(0)));
}

} // namespace
} // namespace vorn::peerweave
