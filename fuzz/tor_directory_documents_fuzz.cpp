// Fuzz target: the directory documents a Tor directory cache sends us, read
// the way the download phases read them.
//
// Input: the first byte picks the document; the rest is its text:
//   0  microdescriptor consensus     parse, majority and certificate questions
//   1  authority certificates        parse the sequence, check each signature
//   2  microdescriptors              parse the sequence, fill a directory
//   3  base consensus, 0x01, diff    apply the diff to the base
//   4  router descriptors            parse the sequence, check each signature

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vorn/tor_directory/netdoc/authcert.h"
#include "vorn/tor_directory/netdoc/consensus.h"
#include "vorn/tor_directory/netdoc/diff.h"
#include "vorn/tor_directory/netdoc/microdesc.h"
#include "vorn/tor_directory/netdoc/netdir.h"
#include "vorn/tor_directory/netdoc/routerdesc.h"

using namespace vorn::tor_directory;
using namespace vorn::tor_directory::netdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto parsed = UncheckedMdConsensus::parse(text);
      if (!parsed) break;
      auto& c = parsed.value();
      std::vector<Fingerprint> authorities;
      for (const auto& sig : c.signatures()) authorities.push_back(sig.key_ids.id_fingerprint);
      c.set_n_authorities(authorities.size());
      (void)c.authorities_are_correct(authorities);
      (void)c.key_ids_not_in({});
      (void)c.certs_suffice({});
      (void)c.check_signatures({});
      break;
    }
    case 1: {
      auto seq = parse_authcert_sequence(text);
      for (const auto& cert : seq.certs) {
        if (cert.end() > text.size() || cert.start() >= cert.end()) __builtin_trap();
        (void)cert.check();
      }
      break;
    }
    case 2: {
      auto seq = parse_microdesc_sequence(text);
      if (!seq) break;
      for (const auto& item : seq.value()) {
        if (item.end > text.size() || item.start > item.end) __builtin_trap();
      }
      break;
    }
    case 3: {
      std::size_t split = text.find('\x01');
      if (split == std::string_view::npos) break;
      (void)apply_diff(text.substr(0, split), text.substr(split + 1));
      break;
    }
    case 4: {
      auto seq = parse_routerdesc_sequence(text);
      for (const auto& desc : seq.descs) {
        if (desc.end() > text.size() || desc.start() >= desc.end()) __builtin_trap();
        (void)desc.check();
      }
      break;
    }
  }
  return 0;
}
