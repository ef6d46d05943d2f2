/*
 * Makes and checks HS256-signed JSON Web Tokens that carry a participant's identity and video
 * grant. Making builds the JSON payload from the claims, encodes header and payload as base64url
 * and signs that text with the API secret. Checking runs the other way, but recomputes the
 * signature over the text as received and compares it before the payload is parsed. The two sides
 * must agree on claim names and on what a missing claim means. A token that fails a check comes
 * back as an error string.
 */
#include "vorn/livekit_room/access_token.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>
#include <vorn/core/base64.h>

namespace vorn::livekit_room {
namespace {

std::string hmac_sha256(const std::string& key, std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// Treats a value of the wrong type as missing, because get<std::string>() on it would throw.
std::string string_or_empty(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A NumericDate claim (seconds, a fraction allowed) as whole seconds. A number
// past what 64 bits count stands at the nearest end: as far in the future (or
// the past) as a time here goes, never a wrapped or undefined value.
std::int64_t seconds_of(const nlohmann::json& number) {
  constexpr auto kLatest = std::numeric_limits<std::int64_t>::max();
  constexpr auto kEarliest = std::numeric_limits<std::int64_t>::min();
  // Must come first: is_number_integer() is also true for unsigned values, and 2^63 read as signed
  // would wrap to a negative time.
  if (number.is_number_unsigned()) {
    const auto value = number.get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(kLatest) ? kLatest : static_cast<std::int64_t>(value);
  }
  if (number.is_number_integer()) return number.get<std::int64_t>();
  // Rounds down on both sides of zero: 1.9 gives 1 and -1.5 gives -2. Integers too long for 64
  // bits are also parsed as doubles and land here.
  const double value = std::floor(number.get<double>());
  // 2^63 is exact as a double; every double below it converts.
  if (value >= 9223372036854775808.0) return kLatest;
  if (value <= static_cast<double>(kEarliest)) return kEarliest;
  return static_cast<std::int64_t>(value);
}

bool bool_or(const nlohmann::json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

} // namespace

std::string make_access_token(const AccessClaims& claims, const std::string& api_secret) {
  nlohmann::json video = {
      {"roomJoin", claims.video.room_join},
      {"room", claims.video.room},
      {"canPublish", claims.video.can_publish},
      {"canSubscribe", claims.video.can_subscribe},
      {"canPublishData", claims.video.can_publish_data},
      {"canUpdateOwnMetadata", claims.video.can_update_own_metadata},
  };
  // Written only when set; verify_access_token reads a missing `hidden` as false and adds no
  // sources for a missing list.
  if (!claims.video.can_publish_sources.empty()) video["canPublishSources"] = claims.video.can_publish_sources;
  if (claims.video.hidden) video["hidden"] = true;
  nlohmann::json payload = {
      {"iss", claims.api_key}, {"sub", claims.identity}, {"jti", claims.identity},
      {"nbf", claims.not_before}, {"exp", claims.expires}, {"video", video},
  };
  if (!claims.name.empty()) payload["name"] = claims.name;
  if (!claims.metadata.empty()) payload["metadata"] = claims.metadata;
  // The signature covers the encoded text, dot included, so these exact characters must be what is
  // sent.
  const std::string signing_input =
      core::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + core::base64url_encode(payload.dump());
  return signing_input + "." + core::base64url_encode(hmac_sha256(api_secret, signing_input));
}

core::Expected<AccessClaims, std::string> verify_access_token(const std::string& token, const std::string& api_key,
                                                              const std::string& api_secret, std::int64_t now) {
  // Exactly two dots are required; `a.b` and `a.b.c.d` are both malformed. When there is no first
  // dot the search for a second is skipped, since npos + 1 would wrap to 0.
  const auto first_dot = token.find('.');
  const auto second_dot = first_dot == std::string::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string::npos || token.find('.', second_dot + 1) != std::string::npos) {
    return core::unexpected(std::string("invalid token: malformed"));
  }
  const auto header_text = core::base64url_decode(std::string_view(token).substr(0, first_dot));
  const auto payload_text = core::base64url_decode(std::string_view(token).substr(first_dot + 1, second_dot - first_dot - 1));
  const auto signature = core::base64url_decode(std::string_view(token).substr(second_dot + 1));
  if (!header_text || !payload_text || !signature) return core::unexpected(std::string("invalid token: malformed"));

  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // fails the next check.
  const auto header = nlohmann::json::parse(*header_text, nullptr, false);
  // Pins the algorithm, so a token cannot choose another one, such as `none`, for itself.
  if (!header.is_object() || string_or_empty(header, "alg") != "HS256") {
    return core::unexpected(std::string("invalid token: unsupported signing algorithm"));
  }
  const std::string expected = hmac_sha256(api_secret, std::string_view(token).substr(0, second_dot));
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but reads the same length from
  // both, so unequal sizes must be ruled out first.
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return core::unexpected(std::string("invalid token: signature is invalid"));
  }

  const auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
  if (!payload.is_object()) return core::unexpected(std::string("invalid token: malformed"));
  AccessClaims claims;
  claims.api_key = string_or_empty(payload, "iss");
  if (claims.api_key != api_key) return core::unexpected(std::string("invalid token: unknown API key"));
  claims.identity = string_or_empty(payload, "sub");
  claims.name = string_or_empty(payload, "name");
  claims.metadata = string_or_empty(payload, "metadata");
  const auto exp = payload.find("exp");
  if (exp == payload.end() || !exp->is_number()) return core::unexpected(std::string("invalid token: no expiry"));
  claims.expires = seconds_of(*exp);
  if (const auto nbf = payload.find("nbf"); nbf != payload.end() && nbf->is_number()) {
    claims.not_before = seconds_of(*nbf);
  }
  // The expiry second itself is already too late and the not-before second is early enough: with
  // nbf 100 and exp 200, times 100 to 199 pass.
  if (now >= claims.expires) return core::unexpected(std::string("invalid token: token has expired"));
  if (now < claims.not_before) return core::unexpected(std::string("invalid token: token is not valid yet"));

  const auto video = payload.find("video");
  if (video != payload.end() && video->is_object()) {
    claims.video.room_join = bool_or(*video, "roomJoin", false);
    claims.video.room = string_or_empty(*video, "room");
    // Within a video grant, publishing, subscribing and data default to allowed, while joining,
    // metadata updates and hiding must be granted explicitly.
    claims.video.can_publish = bool_or(*video, "canPublish", true);
    claims.video.can_subscribe = bool_or(*video, "canSubscribe", true);
    claims.video.can_publish_data = bool_or(*video, "canPublishData", true);
    claims.video.can_update_own_metadata = bool_or(*video, "canUpdateOwnMetadata", false);
    claims.video.hidden = bool_or(*video, "hidden", false);
    if (const auto sources = video->find("canPublishSources"); sources != video->end() && sources->is_array()) {
      for (const auto& source : *sources) {
        if (source.is_string()) claims.video.can_publish_sources.push_back(source.get<std::string>());
      }
    }
  }
  return claims;
}

} // namespace vorn::livekit_room
