#include "general/io_text.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace vorn {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

std::string io_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

core::Expected<void, std::string> create_parent_dirs(const std::filesystem::path& path) {
  std::error_code error;
  auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::filesystem::create_directories(parent, error);
  if (error) return core::unexpected(io_error_text(error));
  return {};
}

} // namespace vorn
