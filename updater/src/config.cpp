/*
 * Reads the updater's configuration and the release documents from JSON, and converts RFC 3339
 * times in both directions. The readers check a value's JSON type before taking it and stop at the
 * first problem, so a caller gets a complete record or one error text. `read_config` and
 * `read_release` share the helpers for types, aliases and URLs. A release holds either one package
 * or a table by platform key, and the two lookups on `RemoteRelease` hide that difference from
 * their callers.
 */
#include "vorn/updater/config.h"

#include <charconv>

namespace vorn::updater {

namespace {

using json = nlohmann::json;

// Describes the value found, for the first half of a type error. Strings go through `dump`, so
// quotes and control characters appear escaped.
[[nodiscard]] std::string type_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// The number 5 where a list belongs gives "invalid type: integer `5`, expected a sequence".
[[nodiscard]] std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + type_text(value) + ", expected " + std::string(expected);
}

[[nodiscard]] std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// The member under its name or its alias; both at once is an error. JSON
// null is returned as is: each caller decides what null means.
[[nodiscard]] core::Expected<const json*, std::string> member(const json& object, std::string_view name,
                                                              std::string_view alias = {}) {
  // An absent member is a success holding a null pointer, which keeps it apart from a member that
  // is JSON null. The pointer reaches into `object` and is valid only while that lives unchanged.
  const auto a = object.find(std::string(name));
  const auto b = alias.empty() ? object.end() : object.find(std::string(alias));
  if (a != object.end() && b != object.end()) return core::unexpected("duplicate field `" + std::string(name) + "`");
  if (a != object.end()) return &*a;
  if (b != object.end()) return &*b;
  return static_cast<const json*>(nullptr);
}

// An absent flag is false, but JSON null is a type error like any other value that is not a
// boolean.
[[nodiscard]] core::Expected<bool, std::string> read_bool(const json& object, std::string_view name,
                                                          std::string_view alias) {
  auto found = member(object, name, alias);
  if (!found) return core::unexpected(std::move(found).error());
  const json* value = found.value();
  if (value == nullptr) return false;
  if (!value->is_boolean()) return core::unexpected(invalid_type(*value, "a boolean"));
  return value->get<bool>();
}

[[nodiscard]] core::Expected<core::Url, std::string> read_url(const json& value) {
  if (!value.is_string()) return core::unexpected(invalid_type(value, "a URL string"));
  const auto& text = value.get_ref<const std::string&>();
  auto url = core::parse_url(text);
  if (!url) return core::unexpected("invalid URL: \"" + text + "\"");
  return std::move(*url);
}

// One item that is not a string refuses the whole list; nothing is skipped.
[[nodiscard]] core::Expected<std::vector<std::string>, std::string> read_strings(const json& value) {
  if (!value.is_array()) return core::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return core::unexpected(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Absent and null members both leave the defaults of `WindowsConfig` in place. Mode names must
// match exactly, including letter case; an unknown one is an error, not a default.
[[nodiscard]] core::Expected<WindowsConfig, std::string> read_windows(const json& value) {
  if (!value.is_object()) return core::unexpected(invalid_type(value, "struct WindowsConfig"));
  WindowsConfig windows;
  auto args = member(value, "installerArgs", "installer-args");
  if (!args) return core::unexpected(std::move(args).error());
  if (args.value() != nullptr && !args.value()->is_null()) {
    auto list = read_strings(*args.value());
    if (!list) return core::unexpected(std::move(list).error());
    windows.installer_args = std::move(list).value();
  }
  auto mode = member(value, "installMode", "install-mode");
  if (!mode) return core::unexpected(std::move(mode).error());
  if (const json* m = mode.value(); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return core::unexpected(invalid_type(*m, "a string"));
    const auto& text = m->get_ref<const std::string&>();
    if (text == "basicUi") {
      windows.install_mode = WindowsUpdateInstallMode::basicUi;
    } else if (text == "quiet") {
      windows.install_mode = WindowsUpdateInstallMode::quiet;
    } else if (text == "passive") {
      windows.install_mode = WindowsUpdateInstallMode::passive;
    } else {
      return core::unexpected("unknown variant `" + text + "`, expected one of `basicUi`, `quiet`, `passive`");
    }
  }
  return windows;
}

// Both members are required and null counts as a wrong type. The URL is checked in full before the
// signature, so an entry with faults in both reports the URL.
[[nodiscard]] core::Expected<ReleaseManifestPlatform, std::string> read_platform(const json& value) {
  if (!value.is_object()) return core::unexpected(invalid_type(value, "struct ReleaseManifestPlatform"));
  const auto url = value.find("url");
  const auto signature = value.find("signature");
  if (url == value.end()) return core::unexpected(missing_field("url"));
  auto parsed = read_url(*url);
  if (!parsed) return core::unexpected(std::move(parsed).error());
  if (signature == value.end()) return core::unexpected(missing_field("signature"));
  if (!signature->is_string()) return core::unexpected(invalid_type(*signature, "a string"));
  return ReleaseManifestPlatform{std::move(parsed).value(), signature->get<std::string>()};
}

// Reads exactly `count` digits. `pos` and `out` change only on success, so a failed read leaves
// the cursor where it was. From "2024-02" at position 0, a count of 4 gives 2024 and moves to
// position 4. Counts must stay small enough for an int; the callers use 2 and 4.
[[nodiscard]] bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

// 2024 and 2000 are leap years; 1900 is not, because it divides by 100 but not by 400.
[[nodiscard]] bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table directly.
[[nodiscard]] int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

} // namespace

core::Expected<Config, std::string> read_config(const json& value) {
  if (!value.is_object()) return core::unexpected(invalid_type(value, "struct Config"));
  Config config;
  // Ties both spellings of a flag to its field through a member pointer, so a new flag needs only
  // a new row in the table.
  struct Flag {
    std::string_view name, alias;
    bool Config::*field;
  };
  static constexpr Flag kFlags[] = {
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
       &Config::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs", &Config::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
       &Config::dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", "require-signed-version", &Config::require_signed_version},
      {"allowDowngrades", "allow-downgrades", &Config::allow_downgrades},
  };
  for (const auto& flag : kFlags) {
    auto read = read_bool(value, flag.name, flag.alias);
    if (!read) return core::unexpected(std::move(read).error());
    config.*flag.field = read.value();
  }
  // An absent list stays empty and is accepted here; `UpdaterBuilder::build` is what refuses to
  // work without endpoints. Null is refused, as it is not an array.
  if (const auto endpoints = value.find("endpoints"); endpoints != value.end()) {
    if (!endpoints->is_array()) return core::unexpected(invalid_type(*endpoints, "a sequence"));
    for (const auto& item : *endpoints) {
      auto url = read_url(item);
      if (!url) return core::unexpected(std::move(url).error());
      config.endpoints.push_back(std::move(url).value());
    }
  }
  // The one member that must be present; the others have a default.
  const auto pubkey = value.find("pubkey");
  if (pubkey == value.end()) return core::unexpected(missing_field("pubkey"));
  if (!pubkey->is_string()) return core::unexpected(invalid_type(*pubkey, "a string"));
  config.pubkey = pubkey->get<std::string>();
  if (const auto windows = value.find("windows"); windows != value.end() && !windows->is_null()) {
    auto read = read_windows(*windows);
    if (!read) return core::unexpected(std::move(read).error());
    config.windows = std::move(read).value();
  }
  // Placed after the flags and the endpoints are read, since it needs both. The same rule guards
  // `UpdaterBuilder::endpoints`, which covers lists set later.
  if (!config.dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : config.endpoints) {
      if (endpoint.scheme != "https") return core::unexpected(error(ErrorKind::InsecureTransportProtocol).display());
    }
  }
  return config;
}

// Takes the key from a raw configuration entry without reading the rest. A null pointer, a value
// that is not an object and a key that is not a string all give nothing instead of an error.
std::optional<std::string> updater_config_pubkey(const json* entry) {
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const auto it = entry->find("pubkey");
  if (it == entry->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON `true` gives true. The type is tested before `get`, which would throw on a value
// that is not a boolean.
bool updater_config_require_signed_version(const json* entry) {
  if (entry == nullptr || !entry->is_object()) return false;
  const auto it = entry->find("requireSignedVersion");
  return it != entry->end() && it->is_boolean() && it->get<bool>();
}

// Walks the text once with the cursor `pos` and checks the ranges at the end.
// "2024-02-29T12:30:00.25+05:30" gives 250000000 nanoseconds and an offset of 330 minutes, and the
// day passes because 2024 is a leap year. The fields keep the local time as written; the offset is
// stored beside them, not applied.
core::Expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  const auto fail = [&](std::string_view why) { return core::unexpected("invalid date-time: " + std::string(why)); };
  DateTime d;
  std::size_t pos = 0;
  // Steps over the character only when it matches, so the chained conditions below stop at the
  // first mismatch.
  const auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  if (!read_digits(text, pos, 4, d.year) || !expect('-') || !read_digits(text, pos, 2, d.month) || !expect('-') ||
      !read_digits(text, pos, 2, d.day)) {
    return fail("premature end of input or invalid date");
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return fail("invalid separator");
  ++pos;
  if (!read_digits(text, pos, 2, d.hour) || !expect(':') || !read_digits(text, pos, 2, d.minute) || !expect(':') ||
      !read_digits(text, pos, 2, d.second)) {
    return fail("invalid time");
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    std::uint64_t frac = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are dropped without rounding but still counted, so `frac` stays
      // below one billion and fits the 32-bit field.
      if (digits < 9) frac = frac * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail("invalid fraction");
    // Scales a short fraction to nanoseconds: ".25" has two digits, so 25 is multiplied by ten
    // seven times.
    for (std::size_t i = digits; i < 9; ++i) frac *= 10;
    d.nanosecond = static_cast<std::uint32_t>(frac);
  }
  if (pos >= text.size()) return fail("missing offset");
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    // The sign comes from the character and not from the hours, because "-00:30" has zero hours
    // and must still give -30.
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(':') || !read_digits(text, pos, 2, om) || oh > 23 || om > 59) {
      return fail("invalid offset");
    }
    d.offset_minutes = sign * (oh * 60 + om);
  } else {
    return fail("invalid offset");
  }
  // The whole text must be used up: even a space after the "Z" is an error.
  if (pos != text.size()) return fail("trailing input");
  // The month has to be checked before the day, because `days_in_month` would otherwise read
  // outside its table.
  if (d.month < 1 || d.month > 12) return fail("input is out of range");
  if (d.day < 1 || d.day > days_in_month(d.year, d.month)) return fail("input is out of range");
  // A leap second may only be written at the end of a minute.
  if (d.hour > 23 || d.minute > 59 || d.second > 60) return fail("input is out of range");
  return d;
}

// Gives nothing for a year that does not fit four digits. The other fields are written as they
// stand, so they should already be in range, as `parse_rfc3339` leaves them.
std::optional<std::string> format_rfc3339(const DateTime& d) {
  if (d.year < 0 || d.year > 9999) return std::nullopt;
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                        d.second);
  std::string out(buffer, static_cast<std::size_t>(n));
  // Written with nine digits and then stripped of trailing zeros: 250000000 becomes ".250000000"
  // and then ".25". The value is not zero here, so the stripping stops at a digit before it
  // reaches the point.
  if (d.nanosecond != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09u", d.nanosecond);
    std::string frac(buffer);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // A zero offset comes out as "Z", so a time read with "+00:00" does not return in its original
  // spelling.
  if (d.offset_minutes == 0) return out + "Z";
  // The size is split without its sign, since division and remainder of a negative number would
  // both be negative: -330 gives "-05:30".
  const int total = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", d.offset_minutes < 0 ? '-' : '+', total / 60, total % 60);
  return out + buffer;
}

// A release with a single package answers with it for any key. With a table the key must match
// exactly, and a miss names the key in TargetNotFound.
core::Expected<core::Url, Error> RemoteRelease::download_url(std::string_view key) const {
  if (const auto* single = std::get_if<ReleaseManifestPlatform>(&data)) return single->url;
  const auto& table = std::get<1>(data);
  const auto it = table.find(std::string(key));
  if (it == table.end()) return core::unexpected(error(ErrorKind::TargetNotFound, std::string(key)));
  return it->second.url;
}

// Looks up the same way as `download_url`, so one key gives the URL and the signature of the same
// package.
core::Expected<std::string, Error> RemoteRelease::signature(std::string_view key) const {
  if (const auto* single = std::get_if<ReleaseManifestPlatform>(&data)) return single->signature;
  const auto& table = std::get<1>(data);
  const auto it = table.find(std::string(key));
  if (it == table.end()) return core::unexpected(error(ErrorKind::TargetNotFound, std::string(key)));
  return it->second.signature;
}

// Members are read in a fixed order and the first fault refuses the document; `Updater::check`
// then tries its next endpoint. For the optional members null means absent, while a null version
// is a type error.
core::Expected<RemoteRelease, std::string> read_release(const json& value) {
  if (!value.is_object()) return core::unexpected(invalid_type(value, "struct RemoteRelease"));
  RemoteRelease release;
  auto version_member = member(value, "version", "name");
  if (!version_member) return core::unexpected(std::move(version_member).error());
  const json* version = version_member.value();
  if (version == nullptr) return core::unexpected(missing_field("version"));
  if (!version->is_string()) return core::unexpected(invalid_type(*version, "a string"));
  // A view into the JSON string, so stripping copies nothing. Each leading "v" is removed:
  // "v1.2.3" and "vv1.2.3" both read as 1.2.3.
  std::string_view version_text = version->get_ref<const std::string&>();
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto parsed = core::parse_semantic_version(version_text);
  if (!parsed) return core::unexpected(std::move(parsed).error());
  release.version = std::move(parsed).value();

  if (const auto notes = value.find("notes"); notes != value.end() && !notes->is_null()) {
    if (!notes->is_string()) return core::unexpected(invalid_type(*notes, "a string"));
    release.notes = notes->get<std::string>();
  }
  // A date that cannot be read refuses the whole release, although the date itself is optional.
  if (const auto date = value.find("pub_date"); date != value.end() && !date->is_null()) {
    if (!date->is_string()) return core::unexpected(invalid_type(*date, "a string"));
    auto read = parse_rfc3339(date->get_ref<const std::string&>());
    if (!read) return core::unexpected(std::move(read).error());
    release.pub_date = read.value();
  }
  // Read before `platforms` is looked at, so a malformed top-level URL is an error even when the
  // table would be used.
  std::optional<core::Url> url;
  std::optional<std::string> signature;
  if (const auto it = value.find("url"); it != value.end() && !it->is_null()) {
    auto read = read_url(*it);
    if (!read) return core::unexpected(std::move(read).error());
    url = std::move(read).value();
  }
  if (const auto it = value.find("signature"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return core::unexpected(invalid_type(*it, "a string"));
    signature = it->get<std::string>();
  }
  // The table wins over a top-level URL and signature, which are then dropped. One bad entry
  // refuses the document, even if it belongs to another platform. An empty table is accepted here,
  // and each later lookup in it ends in TargetNotFound.
  if (const auto platforms = value.find("platforms"); platforms != value.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return core::unexpected(invalid_type(*platforms, "a map"));
    std::map<std::string, ReleaseManifestPlatform> table;
    for (const auto& [key, item] : platforms->items()) {
      auto platform = read_platform(item);
      if (!platform) return core::unexpected(std::move(platform).error());
      table.emplace(key, std::move(platform).value());
    }
    release.data = std::move(table);
    return release;
  }
  // Without a table the document describes one package, so both members become required.
  if (!url) return core::unexpected(std::string("the `url` field was not set on the updater response"));
  if (!signature) return core::unexpected(std::string("the `signature` field was not set on the updater response"));
  release.data = ReleaseManifestPlatform{std::move(*url), std::move(*signature)};
  return release;
}

} // namespace vorn::updater
