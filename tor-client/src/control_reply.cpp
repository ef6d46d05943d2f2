#include "control_reply.h"

#include <fmt/format.h>

namespace vorn::tor_client::detail {
namespace {

constexpr std::size_t kStatusLength = 3;

} // namespace

std::string ControlReply::describe() const {
  return fmt::format("{} {}", status, lines.empty() ? std::string() : lines.back());
}

ControlReplyReader::Step ControlReplyReader::fail(std::string why) {
  error_ = std::move(why);
  return Step::failed;
}

ControlReplyReader::Step ControlReplyReader::take(std::string_view line) {
  if (!error_.empty()) return Step::failed;
  if (in_data_) {
    if (line == ".") {
      in_data_ = false;
      return end_line(data_status_, '+', std::move(data_));
    }
    data_ += "\n";
    data_ += line.starts_with("..") ? line.substr(1) : line;
    return Step::more;
  }
  if (line.size() < kStatusLength + 1) return fail("malformed control reply");
  int status = 0;
  for (std::size_t i = 0; i < kStatusLength; ++i) {
    if (line[i] < '0' || line[i] > '9') return fail("malformed control reply");
    status = status * 10 + (line[i] - '0');
  }
  const char separator = line[kStatusLength];
  std::string rest(line.substr(kStatusLength + 1));
  if (separator == '+') {
    in_data_ = true;
    data_status_ = status;
    data_ = std::move(rest);
    return Step::more;
  }
  if (separator != '-' && separator != ' ') return fail("malformed control reply");
  return end_line(status, separator, std::move(rest));
}

ControlReplyReader::Step ControlReplyReader::end_line(int status, char separator, std::string text) {
  // Asynchronous events may come between replies; we asked for none.
  if (status >= 600 && status < 700) return Step::more;
  if (!reply_.lines.empty() && status != reply_.status) return fail("inconsistent control reply");
  reply_.status = status;
  reply_.lines.push_back(std::move(text));
  return separator == ' ' ? Step::done : Step::more;
}

std::string getinfo_value(const ControlReply& reply, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  for (const auto& line : reply.lines) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

} // namespace vorn::tor_client::detail
