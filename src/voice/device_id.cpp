#include "voice/device_id.h"

#include <array>
#include <cstdlib>
#include <cstdint>
#include <span>

#include <openssl/evp.h>
#include <vorn/core/hex.h>
#include <vorn/core/utf8.h>

#include "voice/audio_devices.h"

namespace vorn {

namespace {

constexpr std::string_view kEscapeFamily = "%raw";

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// A name the page could not send back as it is: bytes that are not UTF-8, a
// text that would read as "no specific device" (the device named "default"
// is the default device, so that one stays), or one that could pass for an
// escaped id.
bool needs_escape(std::string_view name) {
  if (!core::is_valid_utf8(name) || name.starts_with(kEscapeFamily)) return true;
  return name != "default" && means_default_device(std::string(name));
}

std::string escaped(std::string_view name) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string out(DeviceId::kEscapedPrefix);
  std::size_t at = 0;
  while (at < name.size()) {
    const std::size_t length = core::utf8_sequence_length(name.substr(at));
    const auto byte = static_cast<unsigned char>(name[at]);
    if (length > 0 && byte != '%' && !is_control(byte)) {
      out.append(name.substr(at, length));
      at += length;
      continue;
    }
    out.push_back('%');
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
    ++at;
  }
  return out;
}

std::string digest(std::string_view name) {
  std::array<std::uint8_t, 32> sum{};
  unsigned int length = 0;
  // Hashing memory fails only with a broken library; going on would give
  // every long name one shared id.
  if (EVP_Digest(name.data(), name.size(), sum.data(), &length, EVP_sha256(), nullptr) != 1) std::abort();
  return std::string(DeviceId::kDigestPrefix) + core::to_lower_hex(std::span<const std::uint8_t>(sum.data(), length));
}

} // namespace

DeviceId DeviceId::of_name(std::string_view name) {
  if (!needs_escape(name)) return DeviceId(std::string(name));
  std::string text = escaped(name);
  if (text.size() > kMaxEscapedBytes) text = digest(name);
  return DeviceId(std::move(text));
}

bool DeviceId::names(std::string_view id, std::string_view name) {
  // The common case needs no copy: a name that is its own id.
  if (id == name) return !needs_escape(name);
  if (!id.starts_with(kEscapeFamily)) return false;
  return of_name(name).text() == id;
}

std::string device_label(std::string_view name) {
  return core::is_valid_utf8(name) ? std::string(name) : core::utf8_lossy(name);
}

} // namespace vorn
