#pragma once

// Shared by the update-guard tests: the outside signer (guard_signer.py on
// python3-cryptography and the minisign CLI), the test key generations it
// derives from fixed seeds, and builders of signed documents and chains.

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/hex.h>

#include "peerweave/update_guard/documents.h"

namespace guard_test {

using nlohmann::json;
using vorn::peerweave::Keys;
using vorn::peerweave::Root;

inline std::string signer_script() { return std::string(VORN_GUARD_SIGNER); }

// Runs the signer with one request; throws when it fails.
inline json run_signer(const json& request) {
  char in_path[] = "/tmp/guard-signer-in-XXXXXX";
  const int fd = mkstemp(in_path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  {
    std::ofstream out(in_path);
    out << request.dump();
  }
  const std::string command = "/usr/bin/python3 " + signer_script() + " < " + in_path;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  std::string output;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove(in_path);
  if (status != 0) throw std::runtime_error("signer failed");
  return json::parse(output);
}

// The public key of a test role, from the same seed the signer uses.
inline std::string public_hex(int generation, const std::string& role) {
  if (sodium_init() < 0) throw std::runtime_error("sodium");
  const std::string label = "vorn-guard-test/" + std::to_string(generation) + "/" + role;
  std::array<unsigned char, 32> seed{};
  crypto_hash_sha256(seed.data(), reinterpret_cast<const unsigned char*>(label.data()), label.size());
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return vorn::core::to_lower_hex(std::span<const std::uint8_t>(pk));
}

inline Keys keys_of(int generation, bool with_carrier = false) {
  Keys keys;
  keys.maintenance = public_hex(generation, "maintenance");
  keys.threshold = {public_hex(generation, "threshold0"), public_hex(generation, "threshold1"),
                    public_hex(generation, "threshold2")};
  if (with_carrier) keys.carrier = public_hex(generation, "carrier");
  return keys;
}

inline Root root_of(int generation) { return Root{static_cast<std::uint64_t>(generation), keys_of(generation)}; }

inline std::string root_text(int generation) {
  json root = json::object();
  root["generation"] = generation;
  root["keys"] = vorn::peerweave::keys_json(keys_of(generation));
  return root.dump();
}

struct Signer {
  int generation;
  std::string role;
};

inline json sign_request(const json& doc, const std::string& label, const std::vector<Signer>& signers) {
  json item = {{"doc", doc}, {"label", label}, {"signers", json::array()}};
  for (const auto& s : signers) item["signers"].push_back({s.generation, s.role});
  return item;
}

// Signs a batch of documents in one signer run; each answer has "doc" and "digest".
inline std::vector<json> sign_all(const std::vector<json>& items) {
  json request = {{"sign", items}};
  const auto answer = run_signer(request);
  return answer.at("sign").get<std::vector<json>>();
}

inline json sign(const json& doc, const std::string& label, const std::vector<Signer>& signers) {
  return sign_all({sign_request(doc, label, signers)}).at(0).at("doc");
}

inline std::vector<Signer> two_of(int generation) {
  return {{generation, "threshold0"}, {generation, "threshold1"}};
}

// Parses text so that numbers keep the kinds a received document has.
inline json doc(const std::string& text) { return json::parse(text); }

inline json keys_document(int generation, std::uint64_t issued_at = 1000) {
  json d = doc(R"({"version":1,"role":"keys","issued_at":0,"generation":0})");
  d["issued_at"] = issued_at;
  d["generation"] = static_cast<std::uint64_t>(generation);
  d["keys"] = vorn::peerweave::keys_json(keys_of(generation));
  return d;
}

// One chain link from `generation - 1` to `generation`: {"keys": ..., "activate": ...}.
inline json chain_link(int generation, std::uint64_t issued_at = 1000) {
  const auto keys_doc = sign(keys_document(generation, issued_at), "vorn-peerweave-beacon-v1", two_of(generation - 1));
  json activate = doc(R"({"version":1,"role":"activate","issued_at":0,"generation":0})");
  activate["issued_at"] = issued_at;
  activate["generation"] = static_cast<std::uint64_t>(generation);
  activate["authorizes"] = sign_all({sign_request(keys_doc, "vorn-peerweave-beacon-v1", {})}).at(0).at("digest");
  return {{"keys", keys_doc}, {"activate", sign(activate, "vorn-peerweave-beacon-v1", two_of(generation))}};
}

inline json role_document(const std::string& role, std::int64_t seq, std::uint64_t issued_at = 1000) {
  json d = doc(R"({"version":1})");
  d["role"] = role;
  d["issued_at"] = issued_at;
  d["seq"] = seq;
  return d;
}

// A beacon state ending at `generation` with the given links.
inline json beacon_state(const json& chain, int generation) {
  json state = json::object();
  state["chain"] = chain;
  state["generation"] = static_cast<std::uint64_t>(generation);
  state["keys"] = vorn::peerweave::keys_json(keys_of(generation));
  state["latest"] = json::object();
  return state;
}

} // namespace guard_test
