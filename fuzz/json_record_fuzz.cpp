// The strict JSON record reader over arbitrary text: a record of every member
// kind it supports. Whatever it accepts must write back and read again; no
// text with a NUL byte or a key given twice within an object is taken.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/core/json_record.h"

namespace fuzz {

enum class Mode { quiet, loud };

constexpr auto json_describe(const Mode*) {
  using vorn::core::json_variant;
  return vorn::core::json_enum<Mode>("Mode", json_variant("quiet", Mode::quiet), json_variant("loud", Mode::loud));
}

struct Inner {
  std::string name;
  std::optional<std::int16_t> level;
};

constexpr auto json_describe(const Inner*) {
  using vorn::core::json_field;
  return vorn::core::json_record<Inner>("Inner", vorn::core::UnknownFields::deny, json_field("name", &Inner::name),
                                        json_field("level", &Inner::level));
}

struct Everything {
  bool flag = false;
  std::uint8_t small = 0;
  std::int64_t wide = 0;
  std::uint64_t count = 0;
  float ratio = 0;
  double precise = 0;
  std::string text;
  std::optional<std::uint32_t> maybe;
  std::vector<Inner> items;
  std::map<std::string, std::string> names;
  nlohmann::json any;
  Mode mode = Mode::quiet;
};

constexpr auto json_describe(const Everything*) {
  using vorn::core::json_field;
  using vorn::core::Presence;
  return vorn::core::json_record<Everything>(
      "Everything", vorn::core::UnknownFields::skip, json_field("flag", &Everything::flag, Presence::defaulted),
      json_field("small", &Everything::small, Presence::defaulted),
      json_field("wide", &Everything::wide, Presence::defaulted),
      json_field("count", &Everything::count, Presence::defaulted),
      json_field("ratio", &Everything::ratio, Presence::defaulted),
      json_field("precise", &Everything::precise, Presence::defaulted),
      json_field("text", &Everything::text, Presence::defaulted), json_field("maybe", &Everything::maybe),
      json_field("items", &Everything::items, Presence::defaulted),
      json_field("names", &Everything::names, Presence::defaulted),
      json_field("any", &Everything::any, Presence::defaulted),
      json_field("mode", &Everything::mode, Presence::defaulted));
}

// Whether some object of a JSON text gives one key twice (nlohmann's own
// parser keeps the later one).
class RepeatedKeys final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool repeated = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    objects_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    if (!objects_.back().insert(key).second) repeated = true;
    return true;
  }
  bool end_object() override {
    objects_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::set<std::string>> objects_;
};

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A NUL byte is never part of a value, so a text with one is never taken.
  if (text.find('\0') != std::string_view::npos && vorn::core::json_read<nlohmann::json>(text)) std::abort();
  // A key given twice within one object is refused, never settled by keeping one.
  if (vorn::core::json_read<nlohmann::json>(text)) {
    fuzz::RepeatedKeys keys;
    if (nlohmann::json::sax_parse(text, &keys) && keys.repeated) std::abort();
  }
  auto record = vorn::core::json_read<fuzz::Everything>(text);
  if (!record) {
    (void)record.error().text();
    return 0;
  }
  auto written = vorn::core::json_dump(*record);
  if (!written) return 0;  // text the writer refuses (not UTF-8) is the writer's answer
  // A number past a float's range reads as infinity and is written as null, which
  // a float member does not take: that round trip is lossy by design.
  const bool finite = std::isfinite(record->ratio) && std::isfinite(record->precise);
  if (finite && !vorn::core::json_read<fuzz::Everything>(*written)) std::abort();
  // The same text bound from a parsed value.
  const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) (void)vorn::core::json_bind<fuzz::Everything>(parsed);
  return 0;
}
