#pragma once

// Images and files through the clipboard: `write_clipboard_png` puts a PNG
// the web interface sends on the CLIPBOARD selection as an image, and
// `clipboard_paste_image` / `clipboard_paste_file` hand out the image and the
// files of the latest paste (for 60 s after it). Decoding is bounded either
// way: a PNG the interface writes at 32 MiB, 16 million pixels and 128 MiB of
// chunks; a pasted image by its decoded size alone (512 MiB, refused from
// its header), with no pixel count of its own. A pasted file is
// served only while it is still the very file the paste named (same device
// and inode, a regular file), is never opened in a way that can block, and is
// never one of the application's secret directories.
//
// Thread-safety: the commands run on the async runtime; decoding and file
// reads on its blocking pool; GTK only on the main thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_call.h"
#include "desktop/clipboard_host.h"
#include "desktop/clipboard_paste.h"

namespace vorn {

inline constexpr std::size_t kClipboardPngLimit = 33'554'432;
inline constexpr std::uint64_t kClipboardPixelLimit = 16'777'216;
inline constexpr std::size_t kClipboardDecodeMemory = 134'217'728;
// A pasted image of any width and height converts while its decoded pixels fit in
// 512 MiB (an 8K screenshot takes about 130 MB).
inline constexpr std::uint64_t kPastedImageDecodeMemory = 536'870'912;
inline constexpr std::uint64_t kPastedFileLimit = 1'073'741'824;

struct DecodedClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, top row first, no padding
};

// PNG bytes to 8-bit RGBA within the limits, or the error text.
[[nodiscard]] core::Expected<DecodedClipboardImage, std::string> decode_clipboard_png(std::string_view png);

// Any image the pixbuf loaders know, or Radiance HDR, OpenEXR or farbfeld,
// to PNG. No width or height limit: an image whose decoded pixels would take more
// than kPastedImageDecodeMemory is refused from its header.
[[nodiscard]] core::Expected<std::string, std::string> convert_pasted_image_to_png(std::string_view bytes);

// The pasted file, if it is still the file of the paste; `secret_dirs` are never served.
[[nodiscard]] core::Expected<std::string, std::string> read_pasted_file(
    const PastedPath& pasted, const std::vector<std::filesystem::path>& secret_dirs);

[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> write_clipboard_png(
    ClipboardHostPtr host, core::ClockPtr clock, core::Runtime* runtime, std::string label, CommandPayload body);

[[nodiscard]] boost::asio::awaitable<core::Expected<RawBytes, std::string>> clipboard_paste_image(
    ClipboardHostPtr host, core::ClockPtr clock, core::Runtime* runtime, std::string label);

[[nodiscard]] boost::asio::awaitable<core::Expected<RawBytes, std::string>> clipboard_paste_file(
    ClipboardHostPtr host, core::ClockPtr clock, core::Runtime* runtime, std::string label, std::uint32_t token,
    std::vector<std::filesystem::path> secret_dirs);

} // namespace vorn
