// The page's arguments of the direct link commands, as JSON text: an object
// whose members are read as begin's `kind`, `iceServers`, `offer` and
// `mirror`, and the whole value as apply's answer, the candidates' batch and
// sign's proof.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peerweave/direct_links/link_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  (void)vorn::read_answer_argument(value);
  (void)vorn::read_batch_argument(value);
  (void)vorn::check_proof_argument(value);
  if (!value.is_object()) return 0;
  auto member = [&](const char* key) -> std::optional<nlohmann::json> {
    const auto found = value.find(key);
    if (found == value.end()) return std::nullopt;
    return *found;
  };
  (void)vorn::read_begin_arguments(member("kind").value_or(nlohmann::json()),
                                   member("iceServers").value_or(nlohmann::json()), member("offer"),
                                   member("mirror"));
  return 0;
}
