#include "general/text_rules.h"

#include <glib.h>

namespace vorn::unicode {

std::string to_lower_unicode(std::string_view text) {
  // GLib stops at NUL, so each NUL-free run is lowered on its own.
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t nul = text.find('\0', start);
    std::string_view run = text.substr(start, nul == std::string_view::npos ? text.size() - start : nul - start);
    if (!run.empty()) {
      gchar* lowered = g_utf8_strdown(run.data(), static_cast<gssize>(run.size()));
      out += lowered;
      g_free(lowered);
    }
    if (nul == std::string_view::npos) break;
    out += '\0';
    start = nul + 1;
  }
  return out;
}

} // namespace vorn::unicode
