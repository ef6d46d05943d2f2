#include "vorn/core/curl_init.h"

#include <curl/curl.h>

#include <string>

namespace vorn::core {

bool ensure_curl_initialised() {
  // A function-local static: initialised once, and thread-safe by the language.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::string with_curl_reason(std::string text) {
  const std::string reason = curl_unavailable_reason();
  if (!reason.empty()) text += ": " + reason;
  return text;
}

} // namespace vorn::core
