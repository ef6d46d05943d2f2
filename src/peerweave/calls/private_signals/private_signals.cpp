#include "peerweave/calls/private_signals/private_signals.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <vorn/core/text.h>

namespace vorn::peerweave {
namespace {

constexpr std::string_view kBundlePrefix = "a=group:BUNDLE ";
constexpr std::array<std::string_view, 4> kAllowedAddresses{"127.0.0.1", "0.0.0.0", "::1", "::"};

[[nodiscard]] bool is_sdp_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The tokens of `text` between runs of ASCII white space.
[[nodiscard]] std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_sdp_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_sdp_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

[[nodiscard]] bool ends_in_allowed_address(std::string_view line) {
  const auto tokens = split_white(line);
  if (tokens.empty()) return false;
  return std::find(kAllowedAddresses.begin(), kAllowedAddresses.end(), tokens.back()) != kAllowedAddresses.end();
}

// The SDP's lines as the private test reads them: split at LF, one CR at the
// end of a line dropped, no line after a final LF.
[[nodiscard]] std::vector<std::string_view> private_sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < sdp.size()) {
    const std::size_t lf = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

} // namespace

std::string_view private_description_label(PrivateDescriptionKind kind) {
  return kind == PrivateDescriptionKind::answer ? kPrivateCallAnswerKind : kPrivateCallOfferKind;
}

bool check_private_sdp(std::string_view sdp) {
  const auto lines = private_sdp_lines(sdp);
  std::vector<std::string_view> mids;
  std::size_t media_sections = 0;
  for (const auto line : lines) {
    if (line.starts_with("a=mid:")) mids.push_back(line.substr(6));
    if (line.starts_with("m=")) ++media_sections;
  }
  if (mids.empty() || media_sections != mids.size()) return false;

  const auto bundle = std::find_if(lines.begin(), lines.end(),
                                   [](std::string_view line) { return line.starts_with(kBundlePrefix); });
  if (bundle == lines.end()) return false;
  const auto named = split_white(bundle->substr(kBundlePrefix.size()));
  if (named != mids) return false;
  if (std::any_of(bundle + 1, lines.end(), [](std::string_view line) { return line.starts_with(kBundlePrefix); })) {
    return false;
  }

  for (const auto line : lines) {
    const bool addressed = line.starts_with("c=") || line.starts_with("o=") ||
                           (line.starts_with("a=rtcp:") && line.find(" IN ") != std::string_view::npos);
    if (addressed && !ends_in_allowed_address(line)) return false;
    if (line.starts_with("a=candidate:") || line == "a=end-of-candidates" ||
        line.starts_with("a=remote-candidates:") || line.starts_with("a=source-filter:")) {
      return false;
    }
  }
  return true;
}

SignalResult<CandidateBatch> sign_private_call_marker(const LinkIdentity& identity, const SigningKey& key,
                                                      Candidate candidate) {
  if (!candidate_well_formed(candidate)) return invalid_signal();
  const auto message = candidate_signing_bytes(identity, Direction::signing, kPrivateCallMarkerKind, "", candidate);
  auto signature = sign_hex(key, message);
  if (!signature) return core::unexpected(std::move(signature).error());
  CandidateBatch batch;
  batch.signature = std::move(*signature);
  batch.candidates.push_back(std::move(candidate));
  return batch;
}

SignalResult<Candidate> verify_private_call_marker(const LinkIdentity& identity, const PublicKey& peer,
                                                   CandidateBatch batch) {
  if (batch.candidates.size() != 1) return invalid_signal();
  Candidate candidate = std::move(batch.candidates.front());
  if (!candidate_well_formed(candidate)) return invalid_signal();
  const auto message = candidate_signing_bytes(identity, Direction::verifying, kPrivateCallMarkerKind, "", candidate);
  // Received signatures may be written in either case.
  if (auto verified = verify_signature_hex(peer, message, core::ascii_lowercase(batch.signature)); !verified) {
    return core::unexpected(std::move(verified).error());
  }
  return candidate;
}

SignalResult<Description> sign_private_description(const LinkIdentity& identity, const SigningKey& key,
                                                   PrivateDescriptionKind kind, std::string_view sdp) {
  if (!check_private_sdp(sdp)) return invalid_signal();
  auto fingerprint = sdp_fingerprint(sdp);
  if (!fingerprint) return core::unexpected(std::move(fingerprint).error());
  const auto message =
      description_signing_bytes(identity, Direction::signing, private_description_label(kind), *fingerprint, sdp);
  auto signature = sign_hex(key, message);
  if (!signature) return core::unexpected(std::move(signature).error());
  return Description{std::string(sdp), std::move(*fingerprint), std::move(*signature)};
}

SignalResult<void> check_private_description(const LinkIdentity& identity, const PublicKey& peer,
                                             PrivateDescriptionKind kind, const Description& description) {
  if (!check_private_sdp(description.sdp)) return invalid_signal();
  auto fingerprint = sdp_fingerprint(description.sdp);
  if (!fingerprint || *fingerprint != description.fingerprint) return invalid_signal();
  const auto message = description_signing_bytes(identity, Direction::verifying, private_description_label(kind),
                                                 description.fingerprint, description.sdp);
  return verify_signature_hex(peer, message, core::ascii_lowercase(description.signature));
}

} // namespace vorn::peerweave
