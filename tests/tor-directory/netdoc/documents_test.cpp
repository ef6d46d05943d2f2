// Directory documents from the private Tor network (committed fixtures):
// parsed and validated by us, compared with stem's independent reading, and a
// real consensus diff applied by us compared with GNU ed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "netdoc/signer.h"
#include "vorn/tor_directory/hex.h"
#include "vorn/tor_directory/netdoc/consensus.h"
#include "vorn/tor_directory/netdoc/diff.h"
#include "vorn/tor_directory/netdoc/microdesc.h"
#include "vorn/tor_directory/netdoc/netdir.h"
#include "vorn/tor_directory/netdoc/routerdesc.h"

namespace vorn::tor_directory {
namespace {

using namespace netdoc;
using test::fixture;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::vector<AuthCert> checked_certs(std::string_view text) {
  auto seq = parse_authcert_sequence(text);
  EXPECT_FALSE(seq.error.has_value());
  std::vector<AuthCert> out;
  for (const auto& c : seq.certs) {
    auto checked = c.check();
    EXPECT_TRUE(checked) << (checked ? "" : checked.error());
    if (checked) out.push_back(checked.value());
  }
  return out;
}

std::int64_t unix_seconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(NetDocuments, ConsensusAgreesWithStemAndValidates) {
  const std::string certs_text = fixture("authority-certs.txt");
  auto certs = checked_certs(certs_text);
  ASSERT_EQ(certs.size(), 3u);
  for (const char* name : {"consensus-1.txt", "consensus-2.txt"}) {
    SCOPED_TRACE(name);
    const std::string text = fixture(name);
    auto parsed = UncheckedMdConsensus::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    auto& c = parsed.value();

    std::string oracle = run("/usr/bin/python3 " VORN_TOR_DIRECTORY_TESTS "/netdoc/stem_oracle.py " +
                             test::fixture_dir() + "/" + name + " " + test::fixture_dir() + "/authority-certs.txt");
    std::string expected = "lifetime " + std::to_string(unix_seconds(c.lifetime().valid_after())) + " " +
                           std::to_string(unix_seconds(c.lifetime().fresh_until())) + " " +
                           std::to_string(unix_seconds(c.lifetime().valid_until())) + "\n" + "relays " +
                           std::to_string(c.relay_count()) + "\n";
    c.set_n_authorities(3);
    auto valid = c.check_signatures(certs);
    ASSERT_TRUE(valid) << valid.error();
    for (const auto& r : valid.value()->relays()) expected += "md " + hex_encode(r.md_digest) + "\n";
    expected += "signatures valid\n";
    EXPECT_EQ(oracle, expected);

    // The digests the cache keys it by.
    EXPECT_EQ(c.sha3_of_whole(), sha3_256(text));
    EXPECT_EQ(c.sha3_of_signed(), sha3_256(text.substr(0, c.signed_length())));
    EXPECT_TRUE(text.substr(0, c.signed_length()).ends_with("\ndirectory-signature "));
  }
}

TEST(NetDocuments, TamperedSignaturesAndCertificatesFail) {
  const std::string certs_text = fixture("authority-certs.txt");
  auto certs = checked_certs(certs_text);
  std::string text = fixture("consensus-1.txt");
  // A changed relay line keeps the document well-formed but breaks every signature.
  std::size_t pos = text.find("Bandwidth=");
  text.replace(pos + 10, 1, "9");
  auto parsed = UncheckedMdConsensus::parse(text);
  ASSERT_TRUE(parsed);
  parsed.value().set_n_authorities(3);
  EXPECT_TRUE(parsed.value().certs_suffice(certs));
  EXPECT_FALSE(parsed.value().check_signatures(certs));

  // Only two of the three certificates still suffice (2 > 3/2); one does not.
  auto good = UncheckedMdConsensus::parse(fixture("consensus-1.txt")).value();
  good.set_n_authorities(3);
  std::vector<AuthCert> two(certs.begin(), certs.begin() + 2);
  EXPECT_TRUE(good.certs_suffice(two));
  EXPECT_TRUE(good.check_signatures(two));
  std::vector<AuthCert> one(certs.begin(), certs.begin() + 1);
  EXPECT_FALSE(good.certs_suffice(one));
  EXPECT_FALSE(good.check_signatures(one));
  EXPECT_EQ(good.key_ids_not_in(one).size(), 2u);

  // A certificate whose certified text changed fails its own check.
  std::string cert = fixture("keys/auth1.cert");
  std::size_t addr = cert.find("dir-address 127.0.0.1:");
  ASSERT_NE(addr, std::string::npos);
  cert.replace(addr + 12, 3, "128");
  auto unchecked = UncheckedAuthCert::parse(cert);
  ASSERT_TRUE(unchecked);
  EXPECT_FALSE(unchecked.value().check());
}

TEST(NetDocuments, MicrodescriptorsMatchTheConsensusDigests) {
  const std::string mds = fixture("microdescs.txt");
  auto seq = parse_microdesc_sequence(mds);
  ASSERT_TRUE(seq);
  std::set<MdDigest> have;
  for (const auto& item : seq.value()) {
    ASSERT_TRUE(item.parsed) << item.parsed.error().text();
    // The reported span is the microdescriptor itself: hashing it gives its digest.
    EXPECT_EQ(sha256(std::string_view(mds).substr(item.start, item.end - item.start)), item.parsed.value().digest);
    EXPECT_TRUE(std::string_view(mds).substr(item.start).starts_with("onion-key\n"));
    have.insert(item.parsed.value().digest);
  }
  auto consensus = UncheckedMdConsensus::parse(fixture("consensus-1.txt")).value();
  consensus.set_n_authorities(3);
  const std::string certs_text = fixture("authority-certs.txt");
  auto valid = consensus.check_signatures(checked_certs(certs_text)).value();
  PartialNetDir partial(valid, {{"circwindow", 900}});
  EXPECT_FALSE(partial.unwrap_if_sufficient());
  for (const auto& item : seq.value()) partial.add_microdesc(std::make_shared<Microdesc>(item.parsed.value()));
  EXPECT_EQ(partial.missing_count(), 0u);
  auto dir = partial.unwrap_if_sufficient();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->params().get("circwindow"), 900);
}

TEST(NetDocuments, DiffMatchesGnuEdByteForByte) {
  const std::string base = fixture("consensus-1.txt");
  const std::string diff = fixture("diff-1-2.txt");
  auto ours = apply_diff(base, diff);
  ASSERT_TRUE(ours) << ours.error();
  auto header = parse_diff_header(diff).value();
  EXPECT_EQ(sha3_256(ours.value()), header.to);
  EXPECT_EQ(ours.value(), fixture("consensus-2.txt"));

  auto dir = std::filesystem::temp_directory_path() / ("vorn-diff-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(test::fixture_dir() + "/consensus-1.txt", dir / "base",
                             std::filesystem::copy_options::overwrite_existing);
  std::string ed = "(tail -n +3 " + test::fixture_dir() + "/diff-1-2.txt; printf 'w\\nq\\n') | ed -s " +
                   (dir / "base").string();
  run(ed);
  EXPECT_EQ(ours.value(), test::read_file((dir / "base").string()));
  std::filesystem::remove_all(dir);

  // The diff refuses another base, and a garbled diff.
  EXPECT_FALSE(apply_diff(fixture("consensus-2.txt"), diff));
  std::string broken = diff;
  broken.replace(broken.find("\n56,$d\n") + 1, 5, "99,$d");
  EXPECT_FALSE(apply_diff(base, broken));
}

TEST(NetDocuments, DiffCommandsEdgeCases) {
  // A tiny base with a signature line so that its signed digest exists.
  const std::string base = "a\nb\nc\ndirectory-signature x\n";
  auto from = hex_encode(sha3_256(std::string_view(base).substr(0, base.find("signature ") + 10)));
  auto with = [&](std::string_view result, std::string_view commands) {
    return "network-status-diff-version 1\nhash " + from + " " + hex_encode(sha3_256(result)) + "\n" +
           std::string(commands);
  };
  struct Case {
    const char* commands;
    const char* result; // nullptr: refused
  };
  const Case cases[] = {
      {"4a\nz\n.\n2c\nB\n.\n", "a\nB\nc\ndirectory-signature x\nz\n"},
      {"2,$d\n0a\nq\n.\n", "q\na\n"},
      {"1,2d\n", "c\ndirectory-signature x\n"},
      {"1d\n3d\n", nullptr},   // not in decreasing order
      {"3a\nx\n", nullptr},    // text without its end
      {"9d\n", nullptr},       // past the end
      {"2,1d\n", nullptr},     // backwards range
      {"2x\n", nullptr},       // unknown command
      {"2,$c\nx\n.\n", nullptr},
      // Applied in turn, "$" would be the appended line: the deletion would
      // take it too, unlike the base's last line.
      {"4a\nz\n.\n2,$d\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands);
    auto out = apply_diff(base, with(c.result ? c.result : "", c.commands));
    if (c.result == nullptr) {
      // Refused for itself, not only because no result matches the digest.
      ASSERT_FALSE(out);
      EXPECT_NE(out.error(), "consensus diff result does not match its digest");
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out.value(), c.result);
    }
  }
}

// A cache chooses the diff: one long added block low in the document, then
// one short command for every line above it. Applied command by command,
// each one moves the whole block (here 10^5 commands over 2 * 10^6 lines:
// hours); the result must come in one pass over base and diff.
TEST(NetDocuments, DiffOfManyCommandsOverALongBlockIsAppliedInOnePass) {
  constexpr std::size_t kLines = 100'000;
  constexpr std::size_t kBlock = 2'000'000;
  std::string base;
  for (std::size_t k = 1; k <= kLines; ++k) base += "l" + std::to_string(k) + "\n";
  base += "directory-signature x\n";
  std::string commands = std::to_string(kLines) + "a\n";
  for (std::size_t k = 0; k < kBlock; ++k) commands += "x\n";
  commands += ".\n";
  for (std::size_t k = kLines - 1; k >= 1; --k) commands += std::to_string(k) + "a\ny\n.\n";
  std::string expected;
  for (std::size_t k = 1; k < kLines; ++k) expected += "l" + std::to_string(k) + "\ny\n";
  expected += "l" + std::to_string(kLines) + "\n";
  for (std::size_t k = 0; k < kBlock; ++k) expected += "x\n";
  expected += "directory-signature x\n";
  const std::string from = hex_encode(sha3_256(std::string_view(base).substr(0, base.find("signature ") + 10)));
  const std::string diff =
      "network-status-diff-version 1\nhash " + from + " " + hex_encode(sha3_256(expected)) + "\n" + commands;
  auto out = apply_diff(base, diff);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out.value() == expected);
}

TEST(NetDocuments, TruncatedAndGarbledDocumentsAreRefusedNotCrashed) {
  const std::string consensus = fixture("consensus-1.txt");
  const std::string certs = fixture("authority-certs.txt");
  const std::string mds = fixture("microdescs.txt");
  // Every truncation point of the consensus either fails or (past the last
  // signature's end) still parses; none crashes.
  for (std::size_t n = 0; n < consensus.size(); n += 7) {
    auto parsed = UncheckedMdConsensus::parse(std::string_view(consensus).substr(0, n));
    if (n < consensus.rfind("directory-signature")) EXPECT_FALSE(parsed) << n;
  }
  for (std::size_t n = 0; n < certs.size(); n += 11) (void)parse_authcert_sequence(std::string_view(certs).substr(0, n));
  for (std::size_t n = 0; n < mds.size(); n += 5) (void)parse_microdesc_sequence(std::string_view(mds).substr(0, n));

  struct Bad {
    const char* what;
    const char* from;
    const char* to;
  };
  const Bad bad[] = {
      {"ns flavour", "network-status-version 3 microdesc", "network-status-version 3"},
      {"a vote", "vote-status consensus", "vote-status vote"},
      {"bad time", "valid-after 20", "valid-after 30"},
      {"bad digest", "\nm ", "\nm !"},
      {"bad identity", "\nr auth2 BJ", "\nr auth2 B"},
      {"no lifetime", "fresh-until", "fresh-untie"},
  };
  for (const auto& b : bad) {
    std::string text = consensus;
    text.replace(text.find(b.from), std::string_view(b.from).size(), b.to);
    EXPECT_FALSE(UncheckedMdConsensus::parse(text)) << b.what;
  }
  // Lifetimes out of order or implausibly long.
  std::string text = consensus;
  auto line_start = text.find("valid-until ");
  text.replace(line_start, 31, "valid-until 2099-01-01 00:00:00");
  EXPECT_FALSE(UncheckedMdConsensus::parse(text));

  EXPECT_FALSE(parse_microdesc_sequence("garbage\nonion-key\n"));
  auto one = parse_microdesc_sequence("onion-key\nntor-onion-key !!!\n");
  ASSERT_TRUE(one);
  ASSERT_EQ(one.value().size(), 1u);
  EXPECT_FALSE(one.value()[0].parsed);
}

} // namespace
} // namespace vorn::tor_directory

namespace vorn::tor_directory {
namespace {

TEST(NetDocuments, RouterDescriptorsAgreeWithStemAndCheck) {
  using namespace netdoc;
  const std::string text = test::fixture("router-descs.txt");
  auto seq = parse_routerdesc_sequence(text);
  ASSERT_FALSE(seq.error) << seq.error->text();
  std::string ours;
  for (const auto& unchecked : seq.descs) {
    auto desc = unchecked.check();
    ASSERT_TRUE(desc) << desc.error();
    std::string key = core::base64_encode(desc.value().ed25519_identity);
    while (key.back() == '=') key.pop_back();
    ours += desc.value().nickname + " " + test::upper_hex(desc.value().rsa_identity) + " " +
            test::upper_hex(desc.value().digest) + " " + format_time(desc.value().published) + " " + key + "\n";
    EXPECT_TRUE(std::string_view(text).substr(unchecked.start()).starts_with("router "));
  }
  EXPECT_EQ(ours, run("/usr/bin/python3 -c \"import stem.descriptor\n"
                      "for d in stem.descriptor.parse_file('" + test::fixture_dir() + "/router-descs.txt', "
                      "'server-descriptor 1.0', validate=True): print(d.nickname, d.fingerprint, d.digest(), "
                      "d.published, d.ed25519_master_key)\""));

  // A changed line breaks the signatures; a truncated one does not parse.
  std::string changed = text;
  changed.replace(changed.find("contact vorn-test"), 17, "contact vorn-tesT");
  auto tampered = UncheckedRouterDesc::parse(changed);
  ASSERT_TRUE(tampered);
  EXPECT_FALSE(tampered.value().check());
  for (std::size_t n = 0; n < 2000; n += 13) {
    EXPECT_FALSE(UncheckedRouterDesc::parse(std::string_view(text).substr(0, n)));
  }

  // An expiry beyond what the clock type holds reads as never, not as a wrap.
  std::vector<std::uint8_t> cert(1 + 1 + 4 + 1 + 32 + 1 + 64, 0);
  cert[0] = 1;
  cert[1] = 4;
  cert[2] = cert[3] = cert[4] = cert[5] = 0xff;
  auto far = Ed25519Cert::parse(cert);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->expires, SystemTime::max());
}

} // namespace
} // namespace vorn::tor_directory
