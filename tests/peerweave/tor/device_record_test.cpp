#include "peerweave/tor/device_record.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <tuple>

#include <gtest/gtest.h>
#include <vorn/core/log.h>

#include "peerweave/tor/onion_address.h"
#include "wire_test_support.h"

namespace vorn::peerweave {
namespace {

constexpr std::string_view kOwnAccount = "own-account";
constexpr std::string_view kLocalDevice = "local-device";
constexpr std::string_view kGeneration = "0123456789abcdef0123456789abcdef";
const std::string kIdentityKeyHex = "01" + std::string(62, '0');

SecretSeed device_seed(int id) {
  SecretSeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(id * 31 + i);
  return seed;
}
std::string key_hex(int id) { return to_lower_hex(ed25519_public_key(device_seed(id))); }
std::string onion_of(int id, int n = 0) { return onion_address_from_key(device_seed(100 + id * 10 + n)); }

// Signs through the PyNaCl oracle in two passes: the first pass of every
// case only collects what must be signed, one child process signs it all,
// the second pass builds the cases with the real signatures.
class Signer {
 public:
  struct Signed {
    std::string deviceKey;
    std::string signature;
  };

  Signed sign(int seed_id, const std::string& proof, const std::string& mode) {
    const auto request = std::make_tuple(seed_id, proof, mode);
    if (collecting_) {
      if (!pending_.contains(request)) {
        pending_.emplace(request, requests_.size());
        requests_.push_back({{"seed", to_lower_hex(device_seed(seed_id))}, {"proof", proof}, {"mode", mode}});
      }
      return {key_hex(seed_id), std::string(128, '0')};
    }
    const auto& answer = answers_.at(pending_.at(request));
    return {answer["deviceKey"].get<std::string>(), answer["signature"].get<std::string>()};
  }

  void sign_collected() {
    answers_ = testing::run_device_oracle(requests_);
    collecting_ = false;
  }

 private:
  bool collecting_ = true;
  std::map<std::tuple<int, std::string, std::string>, std::size_t> pending_;
  nlohmann::json requests_ = nlohmann::json::array();
  nlohmann::json answers_;
};

using RecordEdit = std::function<void(nlohmann::ordered_json& record_document)>;

struct EntrySpec {
  int seed = 1;
  std::string account = "acct-a";
  std::string device = "dev-a";
  RecordEdit edit = {};
  std::string mode = "sign";
  // Applied to the entry after signing.
  std::function<void(PrivateCallDevice&)> after = {};
};

PrivateCallDevice make_entry(Signer& signer, const EntrySpec& spec) {
  const std::string device_key = spec.mode == "small_order_key" ? kIdentityKeyHex : key_hex(spec.seed);
  nlohmann::ordered_json document = {
      {"domain", kDeviceRecordDomain},
      {"value",
       {{"account", spec.account},
        {"issued", 1700000000},
        {"record",
         {{"kind", "desktop"},
          {"caps", {"Voice", 7, "VoicePrivate"}},
          {"device_id", spec.device},
          {"device_key", device_key},
          {"onion", onion_of(spec.seed)},
          {"extra", {{"nested", true}}}}}}},
  };
  if (spec.edit) spec.edit(document);
  const std::string proof = document.dump();
  const auto signed_proof = signer.sign(spec.seed, proof, spec.mode);
  PrivateCallDevice entry{spec.account, spec.device, signed_proof.deviceKey, onion_of(spec.seed), proof,
                          signed_proof.signature};
  if (spec.after) spec.after(entry);
  return entry;
}

PrivateCallConfig make_config(Signer& signer, const std::vector<EntrySpec>& specs) {
  PrivateCallConfig config{std::string(kLocalDevice), std::string(kGeneration), {}};
  for (const auto& spec : specs) config.devices.push_back(make_entry(signer, spec));
  return config;
}

// Friends: "acct-a" names its entry and owns seeds 1 and 2; the friend of
// seeds 3 and 4 names "acct-b"; the friend of seeds 5, 6 and the small-order
// key names no account. Seed 9 belongs to nobody.
AllowedDeviceKeys friends() {
  DeviceKey identity{};
  identity[0] = 1;
  const auto key = [](int id) { return ed25519_public_key(device_seed(id)); };
  return AllowedDeviceKeys({
      {std::string("acct-a"), {key(1), key(2)}},
      {std::string("acct-b"), {key(3), key(4)}},
      {std::nullopt, {key(5), key(6), identity}},
  });
}

EntrySpec second() { return {.seed = 3, .account = "acct-b", .device = "dev-b"}; }

RecordEdit set_record(std::string member, nlohmann::ordered_json value) {
  return [member, value](nlohmann::ordered_json& d) { d["value"]["record"][member] = value; };
}
RecordEdit onion_addrs(std::vector<std::string> addrs) {
  return set_record("onion_addrs", addrs);
}

struct Case {
  std::string name;
  std::function<PrivateCallConfig(Signer&)> build;
  std::optional<DeviceRecordRule> refused;  // none: accepted
  std::optional<std::size_t> entry = std::nullopt;
};

std::vector<Case> cases() {
  using R = DeviceRecordRule;
  const auto with = [](std::vector<EntrySpec> specs) {
    return [specs](Signer& s) { return make_config(s, specs); };
  };
  const auto second_with = [&](RecordEdit edit) {
    auto spec = second();
    spec.edit = std::move(edit);
    return with({EntrySpec{}, spec});
  };
  const auto generation = [](std::string text) {
    return [text](Signer& s) {
      auto config = make_config(s, {EntrySpec{}});
      config.generation = text;
      return config;
    };
  };
  std::vector<Case> list = {
      {"two friends' devices", with({EntrySpec{}, second()}), std::nullopt},
      {"empty list", with({}), std::nullopt},
      {"members in another order, signed as sent",
       with({EntrySpec{.edit = [](nlohmann::ordered_json& d) {
         nlohmann::ordered_json reversed;
         reversed["value"] = d["value"];
         reversed["domain"] = d["domain"];
         d = reversed;
       }}}),
       std::nullopt},
      {"uppercase signature",
       with({EntrySpec{.after = [](PrivateCallDevice& e) {
         std::transform(e.signature.begin(), e.signature.end(), e.signature.begin(), ::toupper);
       }}}),
       std::nullopt},
      {"device of an account no friend names", with({EntrySpec{.seed = 5, .account = "acct-c"}}), std::nullopt},
      {"caps without VoicePrivate", second_with(set_record("caps", {"Voice"})), R::record_voice_private, 1},
      {"caps not an array", second_with(set_record("caps", "VoicePrivate")), R::record_caps, 1},
      {"kind mobile", second_with(set_record("kind", "mobile")), R::record_kind, 1},
      {"revoked false", second_with(set_record("revoked", false)), R::record_revoked, 1},
      {"revoked null", second_with(set_record("revoked", nullptr)), R::record_revoked, 1},
      {"revoked true", second_with(set_record("revoked", true)), R::record_revoked, 1},
      {"other domain",
       second_with([](nlohmann::ordered_json& d) { d["domain"] = "vorn-peerweave-device-v2"; }),
       R::record_domain, 1},
      {"record of another account",
       second_with([](nlohmann::ordered_json& d) { d["value"]["account"] = "acct-a"; }), R::record_account, 1},
      {"record of another device id", second_with(set_record("device_id", "dev-x")), R::record_device_id, 1},
      {"record of another onion", second_with(set_record("onion", onion_of(9))), R::record_onion, 1},
      {"proof reformatted after signing",
       with({EntrySpec{}, EntrySpec{.seed = 3, .account = "acct-b", .device = "dev-b",
                                    .after = [](PrivateCallDevice& e) {
                                      e.proof = nlohmann::ordered_json::parse(e.proof).dump(2);
                                    }}}),
       R::signature, 1},
      {"onion_addrs of 1", second_with(onion_addrs({onion_of(3)})), R::onion_addrs, 1},
      {"onion_addrs of 9",
       second_with(onion_addrs({onion_of(3), onion_of(3, 1), onion_of(3, 2), onion_of(3, 3), onion_of(3, 4),
                                onion_of(3, 5), onion_of(3, 6), onion_of(3, 7), onion_of(3, 8)})),
       R::onion_addrs, 1},
      {"onion_addrs not led by onion", second_with(onion_addrs({onion_of(3, 1), onion_of(3)})), R::onion_addrs, 1},
      {"onion_addrs repeated",
       second_with(onion_addrs({onion_of(3), onion_of(3, 1), onion_of(3, 1)})), R::onion_addrs, 1},
      {"onion_addrs with a bad address",
       second_with(onion_addrs({onion_of(3), onion_of(3, 1).substr(1) + "a"})), R::onion_addrs, 1},
      {"one key twice", with({EntrySpec{}, EntrySpec{.account = "acct-a", .device = "dev-a2"}}),
       R::device_key_repeated, 1},
      {"one account and device twice", with({EntrySpec{}, EntrySpec{.seed = 2}}), R::device_repeated, 1},
      {"own account", with({EntrySpec{.seed = 5, .account = std::string(kOwnAccount)}}), R::own_account, 0},
      {"own device", with({EntrySpec{.device = std::string(kLocalDevice)}}), R::own_device, 0},
      {"uppercase deviceKey",
       with({EntrySpec{.after = [](PrivateCallDevice& e) {
         std::transform(e.deviceKey.begin(), e.deviceKey.end(), e.deviceKey.begin(), ::toupper);
       }}}),
       R::device_key_format, 0},
      {"key of no friend", with({EntrySpec{.seed = 9, .account = "acct-c"}}), R::device_key_not_allowed, 0},
      {"one friend's device claiming another friend's account",
       with({EntrySpec{}, EntrySpec{.seed = 2, .account = "acct-b", .device = "dev-b"}}),
       R::device_key_not_allowed, 1},
      {"bad account id", with({EntrySpec{.account = "acct a"}}), R::account_id, 0},
      {"account id of 129 bytes", with({EntrySpec{.account = std::string(129, 'a')}}), R::account_id, 0},
      {"bad device id", with({EntrySpec{.device = "dev/a"}}), R::device_id, 0},
      {"proof over 4096 bytes", with({EntrySpec{.edit = set_record("pad", std::string(4096, 'p'))}}),
       R::proof_size, 0},
      {"signature of 127 characters",
       with({EntrySpec{.after = [](PrivateCallDevice& e) { e.signature.pop_back(); }}}), R::signature_length, 0},
      {"proof not JSON", with({EntrySpec{.after = [](PrivateCallDevice& e) { e.proof += "}"; }}}),
       R::proof_json, 0},
      {"signature not hexadecimal",
       with({EntrySpec{.after = [](PrivateCallDevice& e) { e.signature[0] = 'g'; }}}), R::signature_hex, 0},
      {"signature scalar plus L", with({EntrySpec{.mode = "s_plus_l"}}), R::signature, 0},
      {"small-order key", with({EntrySpec{.seed = 5, .account = "acct-c", .mode = "small_order_key"}}),
       R::signature, 0},
      {"small-order R", with({EntrySpec{.mode = "small_order_r"}}), R::signature, 0},
      {"bad onion", with({EntrySpec{.edit = set_record("onion", "x.onion"), .after = [](PrivateCallDevice& e) {
         e.onion = "x.onion";
       }}}),
       R::onion_address, 0},
      {"uppercase generation", generation("0123456789ABCDEF0123456789ABCDEF"), R::generation},
      {"generation of 31", generation(std::string(kGeneration).substr(1)), R::generation},
      {"generation of 33", generation(std::string(kGeneration) + "0"), R::generation},
      {"local device id with a space",
       [](Signer& s) {
         auto config = make_config(s, {});
         config.localDeviceId = "local device";
         return config;
       },
       R::local_device_id},
  };
  return list;
}

// A second device listing two onion addresses.
PrivateCallConfig admitted_pair(Signer& signer) {
  auto spec = second();
  spec.edit = onion_addrs({onion_of(3), onion_of(3, 1)});
  return make_config(signer, {EntrySpec{}, spec});
}

// A second device whose signature has L added to its scalar.
PrivateCallConfig malleated_pair(Signer& signer) {
  auto spec = second();
  spec.mode = "s_plus_l";
  return make_config(signer, {EntrySpec{}, spec});
}

class DeviceRecord : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = new Signer();
    for (const auto& c : cases()) c.build(*signer_);
    admitted_pair(*signer_);
    malleated_pair(*signer_);
    signer_->sign_collected();
  }
  static void TearDownTestSuite() { delete signer_; }
  static Signer* signer_;
};
Signer* DeviceRecord::signer_ = nullptr;

TEST_F(DeviceRecord, ListsAreAdmittedOrRefusedByTheirFirstBrokenRule) {
  const auto allowed = friends();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto result = verify_device_record(c.build(*signer_), kOwnAccount, allowed);
    if (!c.refused) {
      EXPECT_TRUE(result) << rule_name(result.error().rule);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(rule_name(result.error().rule), rule_name(*c.refused));
    EXPECT_EQ(result.error().entry, c.entry);
    EXPECT_EQ(result.error().text(), "Peerweave Tor unavailable");
  }
}

TEST_F(DeviceRecord, AdmittedTableHoldsEachDeviceWithItsOnionsKeyAndSignal) {
  auto result = verify_device_record(admitted_pair(*signer_), kOwnAccount, friends());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->localDeviceId, kLocalDevice);
  EXPECT_EQ(result->generation, kGeneration);
  ASSERT_EQ(result->devices.size(), 2u);
  const auto& first = result->devices.at(PeerId{"acct-a", "dev-a"});
  EXPECT_EQ(first.onions, std::vector<std::string>{onion_of(1)});
  EXPECT_EQ(first.deviceKey, ed25519_public_key(device_seed(1)));
  EXPECT_EQ(first.change.value(), 0u);
  const auto& other = result->devices.at(PeerId{"acct-b", "dev-b"});
  EXPECT_EQ(other.onions, (std::vector<std::string>{onion_of(3), onion_of(3, 1)}));

  // Dropping the entry ends whoever follows its signal.
  const auto watcher = first.change.watch();
  EXPECT_FALSE(watcher.closed());
  result->devices.clear();
  EXPECT_TRUE(watcher.closed());
}

TEST_F(DeviceRecord, TooManyDevicesAreRefusedBeforeAnyEntry) {
  PrivateCallConfig config{std::string(kLocalDevice), std::string(kGeneration), {}};
  config.devices.resize(kMaxPrivateCallDevices + 1);
  const auto result = verify_device_record(std::move(config), kOwnAccount, friends());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rule, DeviceRecordRule::device_count);
}

TEST_F(DeviceRecord, ARefusalLogsOneWarningWithRuleAndIndexButNoKey) {
  auto sink = std::make_shared<core::CapturingLogSink>();
  core::process_logger().configure(core::LogFilter(), {sink});
  const auto config = malleated_pair(*signer_);
  const auto result = verify_device_record(config, kOwnAccount, friends());
  core::process_logger().configure(core::LogFilter(), {core::make_stderr_log_sink()});
  ASSERT_FALSE(result);

  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::LogLevel::warn);
  const std::string line = core::format_log_line(records[0]);
  EXPECT_NE(line.find("rule=signature"), std::string::npos) << line;
  EXPECT_NE(line.find("entry=1"), std::string::npos) << line;
  for (const auto& entry : config.devices) {
    EXPECT_EQ(line.find(entry.deviceKey), std::string::npos);
    EXPECT_EQ(line.find(entry.signature.substr(0, 16)), std::string::npos);
  }
}

} // namespace
} // namespace vorn::peerweave

namespace vorn::peerweave {
namespace {

TEST(PrivateCallConfigJson, ForeignMembersAreRefusedAtEitherLevel) {
  const std::string device =
      R"({"accountId":"a","deviceId":"d","deviceKey":"k","onion":"o","proof":"{}","signature":"s")";
  const auto config = [](const std::string& devices, const std::string& extra) {
    return R"({"localDeviceId":"l","generation":"g","devices":[)" + devices + "]" + extra + "}";
  };
  const auto read = core::json_read<PrivateCallConfig>(config(device + "}", ""));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read.value().devices.at(0).proof, "{}");
  EXPECT_FALSE(core::json_read<PrivateCallConfig>(config(device + R"(,"extra":1})", "")));
  EXPECT_FALSE(core::json_read<PrivateCallConfig>(config(device + "}", R"(,"extra":1)")));
  EXPECT_FALSE(core::json_read<PrivateCallConfig>(config(R"({"accountId":"a"})", "")));
}

} // namespace
} // namespace vorn::peerweave
