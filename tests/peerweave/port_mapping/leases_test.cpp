// Lease files on a real file system: the one format, the loader's rules, the
// writer's atomicity.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "peerweave/port_mapping/leases.h"
#include "temp_dir.h"

namespace vorn::peerweave::port_mapping {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'800'000'000;

PortLease sample(Protocol protocol, std::uint8_t first_nonce_byte = 1) {
  PortLease lease;
  lease.router = Router{boost::asio::ip::make_address_v4("10.77.0.1"), std::string("02:00:00:00:00:01")};
  lease.local = SocketV4{boost::asio::ip::make_address_v4("10.77.0.2"), 5000};
  for (std::uint8_t i = 0; i < 12; ++i) lease.nonce[i] = static_cast<std::uint8_t>(first_nonce_byte + i);
  lease.protocol = std::move(protocol);
  lease.expires_at = kNow + 100;
  return lease;
}

const Controller kController{"http://10.77.0.1:5000/ctl/IPConn", "urn:schemas-upnp-org:service:WANIPConnection:1"};

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A lease text with one member replaced by `member` (a `"key":value` text).
std::string with_member(const PortLease& lease, const std::string& key, const std::string& value) {
  auto text = encode_lease(lease);
  const auto at = text.find("\"" + key + "\":");
  EXPECT_NE(at, std::string::npos);
  auto start = at + key.size() + 3;
  // Values here are short scalars, strings, flat arrays or one nested object level.
  int depth = 0;
  auto end = start;
  bool in_string = false;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '"') in_string = !in_string;
    if (in_string) continue;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return text.substr(0, start) + value + text.substr(end);
}

TEST(PortMappingLeases, EveryProtocolRoundTripsWithTheTagFirst) {
  const PortLease leases[] = {sample(PcpProtocol{}), sample(NatPmpProtocol{50001}), sample(UpnpProtocol{kController, 50002})};
  for (const auto& lease : leases) {
    const auto text = encode_lease(lease);
    EXPECT_NE(text.find("\"protocol\":{\"protocol\":"), std::string::npos) << text;
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(decode_lease(text), lease) << text;
  }
  auto unconfirmed = sample(UpnpProtocol{kController, 50002});
  unconfirmed.router.mac.reset();
  EXPECT_EQ(encode_lease(unconfirmed),
            "{\"router\":{\"address\":\"10.77.0.1\",\"mac\":null},\"local\":\"10.77.0.2:5000\","
            "\"nonce\":[1,2,3,4,5,6,7,8,9,10,11,12],\"protocol\":{\"protocol\":\"upnp\",\"controller\":"
            "{\"control\":\"http://10.77.0.1:5000/ctl/IPConn\",\"service\":"
            "\"urn:schemas-upnp-org:service:WANIPConnection:1\"},\"port\":50002},\"external\":null,"
            "\"expires_at\":1800000100}");
  auto granted = sample(PcpProtocol{});
  granted.external = SocketV4{boost::asio::ip::make_address_v4("203.0.114.7"), 50003};
  EXPECT_EQ(decode_lease(encode_lease(granted)), granted);
  EXPECT_EQ(lease_file_path("/d", granted), fs::path("/d/0102030405060708090a0b0c.json"));
  EXPECT_EQ(upnp_mapping_description(granted.nonce), "Vorn-0102030405060708090a0b0c");
}

TEST(PortMappingLeases, ReaderRules) {
  const auto pcp = sample(PcpProtocol{});
  const auto upnp = sample(UpnpProtocol{kController, 50002});
  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {with_member(pcp, "router", "{\"address\":\"10.77.0.1\",\"mac\":null,\"extra\":1}"), true},
      {with_member(pcp, "router", "{\"address\":\"10.77.0.1\"}"), true},
      {with_member(upnp, "controller", "{\"control\":\"http://10.77.0.1/\",\"service\":\"x\",\"extra\":1}"), false},
      {with_member(pcp, "protocol", "{\"protocol\":\"PCP\"}"), false},
      {with_member(pcp, "protocol", "{\"protocol\":\"pcp\",\"extra\":true}"), true},
      {with_member(pcp, "protocol", "{\"protocol\":\"nat_pmp\"}"), false},
      {with_member(pcp, "protocol", "{\"protocol\":\"nat_pmp\",\"suggested\":65536}"), false},
      {with_member(pcp, "nonce", "[1,2,3,4,5,6,7,8,9,10,11]"), false},
      {with_member(pcp, "nonce", "[1,2,3,4,5,6,7,8,9,10,11,12,13]"), false},
      {with_member(pcp, "nonce", "[1,2,3,4,5,6,7,8,9,10,11,256]"), false},
      {with_member(pcp, "local", "\"10.77.0.2\""), false},
      {with_member(pcp, "local", "\"10.77.0.2:70000\""), false},
      {with_member(pcp, "expires_at", "-1"), false},
      {encode_lease(pcp).substr(0, encode_lease(pcp).size() - 1) + ",\"extra\":1}", false},
      {encode_lease(pcp).substr(0, encode_lease(pcp).size() - 1) + ",\"expires_at\":1}", false},
      {encode_lease(pcp) + "x", false},
      {encode_lease(pcp) + "  \n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lease(c.text).has_value(), c.loads) << c.text;
  // No `external` at all reads as none.
  auto text = encode_lease(pcp);
  const auto at = text.find(",\"external\":null");
  text.erase(at, std::string(",\"external\":null").size());
  EXPECT_EQ(decode_lease(text), pcp);
}

TEST(PortMappingLeases, LoaderKeepsWhatItCannotTrustAndDeletesOnlyExpiredLeasesAndInterruptedWrites) {
  TempDir dir;
  const auto live = sample(PcpProtocol{}, 1);
  auto expired_now = sample(PcpProtocol{}, 20);
  expired_now.expires_at = kNow;
  auto next_second = sample(PcpProtocol{}, 40);
  next_second.expires_at = kNow + 1;
  ASSERT_TRUE(save_lease(dir.path(), live));
  ASSERT_TRUE(save_lease(dir.path(), expired_now));
  ASSERT_TRUE(save_lease(dir.path(), next_second));
  // Kept, not loaded: another name, upper-case hex, a foreign local address.
  write(dir / "copy.json", encode_lease(sample(PcpProtocol{}, 60)));
  auto upper = sample(PcpProtocol{}, 0xa0);
  write(dir / "A0A1A2A3A4A5A6A7A8A9AAAB.json", encode_lease(upper));
  std::vector<fs::path> kept{dir / "copy.json", dir / "A0A1A2A3A4A5A6A7A8A9AAAB.json"};
  int nonce = 100;
  for (const char* local : {"100.64.0.1:5000", "8.8.8.8:5000", "10.77.0.2:0"}) {
    auto lease = sample(PcpProtocol{}, static_cast<std::uint8_t>(nonce));
    nonce += 12;
    auto text = with_member(lease, "local", std::string("\"") + local + "\"");
    write(lease_file_path(dir.path(), lease), text);
    kept.push_back(lease_file_path(dir.path(), lease));
  }
  // 2,048 bytes load, 2,049 do not.
  auto padded = sample(PcpProtocol{}, 140);
  auto padded_text = encode_lease(padded);
  write(lease_file_path(dir.path(), padded), padded_text + std::string(2048 - padded_text.size(), ' '));
  auto oversized = sample(PcpProtocol{}, 160);
  auto oversized_text = encode_lease(oversized);
  write(lease_file_path(dir.path(), oversized), oversized_text + std::string(2049 - oversized_text.size(), ' '));
  kept.push_back(lease_file_path(dir.path(), oversized));
  // A link to a valid lease is not followed.
  auto linked = sample(PcpProtocol{}, 180);
  write(dir / "elsewhere", encode_lease(linked));
  fs::create_symlink(dir / "elsewhere", lease_file_path(dir.path(), linked));
  kept.push_back(lease_file_path(dir.path(), linked));

  // What a write killed before its rename left is removed; a look-alike stays.
  auto interrupted = sample(PcpProtocol{}, 200);
  const auto interrupted_temp = fs::path(lease_file_path(dir.path(), interrupted).string() + ".tmp");
  write(interrupted_temp, encode_lease(interrupted).substr(0, 20));
  // Killed after its whole file took the commit name: that goes too.
  auto committing = sample(PcpProtocol{}, 220);
  const auto commit_name = fs::path(lease_file_path(dir.path(), committing).string() + ".tmp.commit");
  write(commit_name, encode_lease(committing));
  write(dir / "A0A1A2A3A4A5A6A7A8A9AAAB.json.tmp", "x");
  write(dir / "notes.json.tmp", "x");
  kept.push_back(dir / "A0A1A2A3A4A5A6A7A8A9AAAB.json.tmp");
  kept.push_back(dir / "notes.json.tmp");

  auto loaded = load_leases(dir.path(), kNow);
  EXPECT_FALSE(fs::exists(interrupted_temp));
  EXPECT_FALSE(fs::exists(commit_name));
  std::vector<std::uint8_t> firsts;
  for (const auto& lease : loaded) firsts.push_back(lease.nonce[0]);
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{1, 40, 140}));
  EXPECT_FALSE(fs::exists(lease_file_path(dir.path(), expired_now)));
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_TRUE(load_leases(dir / "missing", kNow).empty());
}

TEST(PortMappingLeases, AtMost128LiveLeasesLoadAndAllFilesStay) {
  TempDir dir;
  for (int i = 0; i < 130; ++i) {
    auto lease = sample(NatPmpProtocol{50000}, 0);
    lease.nonce[11] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(save_lease(dir.path(), lease));
  }
  EXPECT_EQ(load_leases(dir.path(), kNow).size(), 128u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 130);
}

TEST(PortMappingLeases, DirectoryAndFilesArePrivate) {
  TempDir dir;
  const auto leases = dir / "peerweave-port-leases-v1";
  const auto old_mask = ::umask(0);
  const bool saved = save_lease(leases, sample(PcpProtocol{}));
  ::umask(old_mask);
  ASSERT_TRUE(saved);
  struct stat status {};
  ASSERT_EQ(::stat(leases.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(lease_file_path(leases, sample(PcpProtocol{})).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // A directory left 0755 by an older version is narrowed.
  fs::permissions(leases, fs::perms(0755));
  ASSERT_TRUE(save_lease(leases, sample(PcpProtocol{}, 30)));
  ASSERT_EQ(::stat(leases.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // A lease directory that is a link is not written through.
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "linked");
  EXPECT_FALSE(save_lease(dir / "linked", sample(PcpProtocol{})));
  EXPECT_TRUE(fs::is_empty(dir / "target"));
}

TEST(PortMappingLeases, FailedWriteLeavesNoTemporaryAndTheOldLeaseWhole) {
  TempDir dir;
  auto lease = sample(UpnpProtocol{kController, 50002});
  ASSERT_TRUE(save_lease(dir.path(), lease));
  const auto old_text = testing::read_all(lease_file_path(dir.path(), lease));
  // The new version is longer than the file size limit lets a write grow:
  // the temporary file exists and its write fails part way.
  auto longer = lease;
  std::get<UpnpProtocol>(longer.protocol).controller.control = "http://10.77.0.1:5000/" + std::string(600, 'c');
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = old_text.size() + 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const bool saved = save_lease(dir.path(), longer);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_FALSE(saved);
  EXPECT_EQ(testing::read_all(lease_file_path(dir.path(), lease)), old_text);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

} // namespace
} // namespace vorn::peerweave::port_mapping
