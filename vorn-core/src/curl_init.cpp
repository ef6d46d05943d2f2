#include "vorn/core/curl_init.h"

#include <curl/curl.h>

namespace vorn::core {

bool ensure_curl_initialised() {
  // A function-local static: initialised once, and thread-safe by the language.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

} // namespace vorn::core
