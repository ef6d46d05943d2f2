#include "peerweave/relay_frames/socket_message.h"

#include <nlohmann/json.hpp>

namespace vorn::peerweave {

std::string relay_open_message() { return R"({"type":"open"})"; }

std::string relay_text_message(std::string_view text) {
  // The relay's text arrives as valid UTF-8 (the WebSocket layer checks it);
  // a stray byte is replaced rather than failing the record.
  std::string out = R"({"type":"message","message":)";
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '}';
  return out;
}

std::string relay_close_message() { return R"({"type":"close"})"; }

} // namespace vorn::peerweave
