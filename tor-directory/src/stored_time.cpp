#include "vorn/tor_directory/stored_time.h"

#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

namespace vorn::tor_directory {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

static_assert(std::is_same_v<SystemTime::duration, nanoseconds>, "stored times keep nanoseconds");
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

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
  // Split in whole numbers: the day of SystemTime::min() lies before what a
  // nanosecond count can hold.
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t seconds = count / kNanosPerSecond;
  std::int64_t nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  std::int64_t day_count = seconds / kSecondsPerDay;
  std::int64_t second_of_day = seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --day_count;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{days{day_count}}};
  std::string fraction = fmt::format("{:09}", nanos);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60, fraction);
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
  // Whole seconds fit 64 bits for every year the layout can name; the
  // nanosecond count of SystemTime does not, so it is checked, not cast.
  const std::int64_t seconds = std::int64_t{std::chrono::sys_days{ymd}.time_since_epoch().count()} * kSecondsPerDay +
                               std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second -
                               std::int64_t{offset.count()} * 60;
  // Before 1970 with a fraction, count down from the next second, so that the
  // earliest holdable instant does not overflow on the way.
  const bool count_down = seconds < 0 && fraction_ns > 0;
  std::int64_t count = 0;
  if (__builtin_mul_overflow(count_down ? seconds + 1 : seconds, kNanosPerSecond, &count) ||
      (count_down ? __builtin_sub_overflow(count, kNanosPerSecond - fraction_ns, &count)
                  : __builtin_add_overflow(count, fraction_ns, &count))) {
    return std::nullopt;
  }
  return SystemTime(nanoseconds(count));
}

SystemTime saturating_add(SystemTime time, SystemTime::duration delta) {
  SystemTime::rep count = 0;
  if (__builtin_add_overflow(time.time_since_epoch().count(), delta.count(), &count)) {
    return delta.count() > 0 ? SystemTime::max() : SystemTime::min();
  }
  return SystemTime(SystemTime::duration(count));
}

} // namespace vorn::tor_directory
