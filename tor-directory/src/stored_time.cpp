#include "vorn/tor_directory/stored_time.h"

#include <cstdint>

#include <fmt/format.h>

namespace vorn::tor_directory {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool char_at(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

} // namespace

std::string format_stored_time(SystemTime time) {
  const auto ns = std::chrono::time_point_cast<nanoseconds>(time);
  const auto day = std::chrono::floor<days>(ns);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<nanoseconds> tod{ns - day};
  std::string fraction = fmt::format("{:09}", tod.subseconds().count());
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(), fraction);
}

std::optional<SystemTime> parse_stored_time(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !char_at(text, 4, '-') ||
      !char_at(text, 7, '-') || !(char_at(text, 10, ' ') || char_at(text, 10, 'T')) ||
      !char_at(text, 13, ':') || !char_at(text, 16, ':')) {
    return std::nullopt;
  }
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                        std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t fraction_ns = 0;
  if (char_at(text, pos, '.')) {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 9) fraction_ns = fraction_ns * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) fraction_ns *= 10;
  }
  std::chrono::minutes offset{0};
  if (pos < text.size()) {
    if (text.substr(pos) == "Z") {
      pos = text.size();
    } else {
      if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
      const bool negative = text[pos] == '-';
      const auto off_h = digits(text, pos + 1, 2);
      const auto off_m = digits(text, pos + 4, 2);
      if (!off_h || !off_m || !char_at(text, pos + 3, ':') || pos + 6 != text.size()) return std::nullopt;
      offset = std::chrono::minutes(*off_h * 60 + *off_m);
      if (negative) offset = -offset;
    }
  }
  const auto local = std::chrono::sys_days{ymd} + std::chrono::hours(*hour) +
                     std::chrono::minutes(*minute) + std::chrono::seconds(*second) +
                     nanoseconds(fraction_ns);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>((local - offset).time_since_epoch()));
}

} // namespace vorn::tor_directory
