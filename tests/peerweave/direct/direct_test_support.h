#pragma once

// Fixtures of the direct-signal and policy tests: the PyNaCl peer oracle,
// keys from fixed seeds, a data-channel SDP the WebRTC kit parses, and link
// identities seen from either side.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vorn/core/hex.h>

#include "peerweave/direct/signals.h"

namespace vorn::peerweave::testing {

inline constexpr std::string_view kAccountA = "11111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kAccountB = "66666666-7777-4888-9999-aaaaaaaaaaaa";
inline constexpr std::string_view kFingerprintHex =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
inline constexpr std::string_view kFingerprintValue =
    "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

inline std::string seed_hex(int n) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += core::to_lower_hex(std::string(1, static_cast<char>(n * 7 + i)));
  return out;
}

inline SigningKey key_from(int n) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(n * 7 + i);
  return SigningKey::from_seed(seed).value();
}

inline std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  auto parsed = parse_hex32(hex);
  if (!parsed) throw std::runtime_error("bad hex in a fixture");
  return *parsed;
}

// A data-channel offer as a browser writes it, LF line ends.
inline std::string data_channel_sdp(std::string_view candidate_line = "") {
  std::string sdp =
      "v=0\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
      "s=-\n"
      "t=0 0\n"
      "a=group:BUNDLE 0\n"
      "a=msid-semantic: WMS\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
      "c=IN IP4 0.0.0.0\n";
  if (!candidate_line.empty()) sdp += "a=" + std::string(candidate_line) + "\n";
  sdp +=
      "a=ice-ufrag:abcd\n"
      "a=ice-pwd:abcdefghijklmnopqrstuvwx\n"
      "a=ice-options:trickle\n"
      "a=fingerprint:sha-256 " + std::string(kFingerprintHex) + "\n"
      "a=setup:actpass\n"
      "a=mid:0\n"
      "a=sctp-port:5000\n"
      "a=max-message-size:262144\n";
  return sdp;
}

// Device A's view of its link to B; B's view is the mirror image.
inline LinkIdentity identity_a(Route route = Route::direct) {
  return {std::string(kAccountA), "device-a", std::string(kAccountB), "device-b", "session-1", route};
}
inline LinkIdentity identity_b(Route route = Route::direct) {
  return {std::string(kAccountB), "device-b", std::string(kAccountA), "device-a", "session-1", route};
}

// The oracle's identity record for a signal sent by `sender`.
inline nlohmann::json oracle_identity(const LinkIdentity& sender) {
  return {{"route", std::string(route_name(sender.route))}, {"session", sender.session_id},
          {"sender_account", sender.local_account},          {"sender_device", sender.local_device},
          {"receiver_account", sender.peer_account},         {"receiver_device", sender.peer_device}};
}

inline nlohmann::json candidate_json(const Candidate& c) {
  return {{"sdp", c.sdp}, {"sdpMid", c.sdpMid}, {"sdpMLineIndex", c.sdpMLineIndex}};
}

// The answers of direct_oracle.py to `requests`.
inline nlohmann::json run_oracle(const nlohmann::json& requests) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vorn-direct-oracle-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(path);
    out << requests.dump();
  }
  const std::string command = std::string("/usr/bin/python3 ") + VORN_DIRECT_ORACLE + " < " + path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start the oracle");
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove(path);
  if (status != 0) throw std::runtime_error("the oracle failed: " + output);
  return nlohmann::json::parse(output);
}

// What the page does with a batch: carries it to the peer. An empty one
// (the description already carried every candidate) the peer refuses, as any
// receiver does, and nothing is lost.
inline void expect_carried(const SignalResult<void>& applied, const nlohmann::ordered_json& event) {
  if (event["batch"]["candidates"].empty()) {
    EXPECT_FALSE(applied);
    if (!applied) {
      EXPECT_EQ(applied.error(), kInvalidDirectSignal);
    }
  } else {
    EXPECT_TRUE(applied) << applied.error();
  }
}

} // namespace vorn::peerweave::testing
