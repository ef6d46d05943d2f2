// What the Maxine release server hands the installer: zip entry names (the
// safety check that keeps every file inside the runtime directory) and the
// release manifest. The first byte picks which one the rest is.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vorn/core/json_record.h>
#include <vorn/core/utf8.h>

#include "denoise/maxine_runtime/installer.h"
#include "denoise/maxine_runtime/zip_extract.h"

namespace {

constexpr std::string_view kList[] = {"NVAudioEffects.dll", "ThirdPartyLicenses.txt", "dereverb_denoiser_48k.trtpkg"};

void check_name(std::string_view raw) {
  const auto name = vorn::maxine::safe_entry_file_name(raw);
  if (!name) return;
  // A taken name is one ordinary file name: no separator, no NUL, not "." or "..".
  if (name->empty() || *name == "." || *name == ".." ||
      name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
      !vorn::core::is_valid_utf8(*name)) {
    std::abort();
  }
  if (raw.front() == '/' || raw.front() == '\\') std::abort();
  if (const auto member = vorn::maxine::allowlisted_name(*name, kList)) {
    if (member->size() != name->size()) std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_name(rest);
  } else {
    (void)vorn::core::json_read<vorn::maxine::Manifest>(rest);
  }
  return 0;
}
