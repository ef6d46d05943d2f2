#pragma once

// The root attestation a release document carries for its package: chosen
// among `peerweave_roots` for the announced version, signature and target,
// verified with the updater's minisign key, and tied to a reference beacon
// key state through its `root_chain`. The release document check that fills
// the guard's authorized release is UpdateGuard::verify_release_document.
//
// Thread-safety: pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/records.h"

namespace vorn::peerweave {

inline constexpr std::size_t kMaxAttestationEntries = 16;
inline constexpr std::size_t kMaxSignedDocumentBytes = 131072;
inline constexpr std::size_t kMaxSignatureTextBytes = 8192;
inline constexpr std::size_t kMaxRootChainEntries = 64;
// A chain document may be issued at most one day after the trusted time.
inline constexpr std::uint64_t kAttestationIssuedSlackMs = 86'400'000;

[[nodiscard]] GuardResult<RootAttestation> verify_root_attestation(
    const nlohmann::json& release_document, std::string_view release_version, std::string_view target,
    std::string_view package_signature, std::string_view public_key, std::optional<Root> reference,
    std::uint64_t trusted_time_ms, bool adopt_first_root);

} // namespace vorn::peerweave
