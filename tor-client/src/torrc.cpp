#include "vorn/tor_client/torrc.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

namespace vorn::tor_client {

namespace {

constexpr std::string_view kBridgePrefix = "snowflake ";
constexpr std::size_t kFingerprintLength = 40;

constexpr std::string_view kBuiltinBridges =
    "# The Snowflake bridge lines exactly as the Tor project publishes them for Tor Browser.\n"
    "# Source: tor-browser-build, projects/common/bridges_list.snowflake.txt; IP addresses are placeholders.\n"
    "snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72 fingerprint=2B280B23E1107BB62ABFC40DDCC8824814F80A72 url=https://1098762253.rsc.cdn77.org/ fronts=www.cdn77.com,www.phpmyadmin.net ice=stun:stun.antisip.com:3478,stun:stun.epygi.com:3478,stun:stun.uls.co.za:3478,stun:stun.voipgate.com:3478,stun:stun.mixvoip.com:3478,stun:stun.nextcloud.com:3478,stun:stun.bethesda.net:3478,stun:stun.sonetel.com:3478,stun:stun.dus.net:3478,stun:stun.voys.nl:3478 utls-imitate=hellorandomizedalpn\n"
    "snowflake 192.0.2.4:80 8838024498816A039FCBBAB14E6F40A0843051FA fingerprint=8838024498816A039FCBBAB14E6F40A0843051FA url=https://1098762253.rsc.cdn77.org/ fronts=www.cdn77.com,www.phpmyadmin.net ice=stun:stun.antisip.com:3478,stun:stun.epygi.com:3478,stun:stun.uls.co.za:3478,stun:stun.voipgate.com:3478,stun:stun.mixvoip.com:3478,stun:stun.nextcloud.com:3478,stun:stun.bethesda.net:3478,stun:stun.sonetel.com:3478,stun:stun.dus.net:3478,stun:stun.voys.nl:3478 utls-imitate=hellorandomizedalpn\n";
static_assert(kBuiltinBridges.size() == 1180);

TorError invalid(std::string message) { return TorError{TorErrorKind::invalid_argument, std::move(message)}; }

// Paths go into the torrc quoted; tor's quoted values would read a backslash
// or a quote as an escape, and a line break would start a new option.
bool safe_path(const std::filesystem::path& path, bool allow_blank) {
  const std::string& text = path.native();
  if (text.empty() || !path.is_absolute()) return false;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
    if (!allow_blank && c == ' ') return false;
  }
  return true;
}

std::string quoted(const std::filesystem::path& path) { return "\"" + path.native() + "\""; }

bool all_hex(std::string_view text) {
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

bool valid_bridge_line(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start <= line.size()) {
    const auto end = line.find(' ', start);
    const auto field = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (field.empty()) return false;  // doubled, leading or trailing blank
    fields.push_back(field);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() < 3 || fields[0] != "snowflake") return false;
  for (const unsigned char c : line) {
    if (c < 0x21 && c != ' ') return false;
    if (c >= 0x7f) return false;
  }
  const auto colon = fields[1].rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == fields[1].size()) return false;
  const auto port = fields[1].substr(colon + 1);
  if (port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  if (fields[2].size() != kFingerprintLength || !all_hex(fields[2])) return false;
  for (std::size_t i = 3; i < fields.size(); ++i) {
    const auto eq = fields[i].find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
  }
  return true;
}

} // namespace

std::string_view builtin_bridge_text() { return kBuiltinBridges; }

core::Expected<std::vector<std::string>, TorError> parse_bridge_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (!line.starts_with(kBridgePrefix)) continue;
    if (!valid_bridge_line(line)) return core::unexpected(invalid("malformed bridge line"));
    lines.emplace_back(line);
  }
  return lines;
}

core::Expected<std::string, TorError> build_torrc(const TorrcOptions& options) {
  if (!safe_path(options.state_directory, true)) return core::unexpected(invalid("unusable state directory"));
  if (!safe_path(options.cache_directory, true)) return core::unexpected(invalid("unusable cache directory"));
  for (const auto& line : options.extra_lines) {
    for (const unsigned char c : line) {
      if (c < 0x20 && c != '\t') return core::unexpected(invalid("a torrc line holds a control character"));
    }
  }
  std::string out;
  out += fmt::format("DataDirectory {}\n", quoted(options.state_directory));
  out += fmt::format("CacheDirectory {}\n", quoted(options.cache_directory));
  // Built offline; bootstrap turns the network on.
  out += "DisableNetwork 1\n";
  out += "ClientOnly 1\n";
  out += "SocksPort auto\n";
  out += "ControlPort 127.0.0.1:auto\n";
  out += fmt::format("ControlPortWriteToFile {}\n", quoted(options.state_directory / kControlPortFileName));
  out += "CookieAuthentication 1\n";
  out += fmt::format("CookieAuthFile {}\n", quoted(options.state_directory / kControlCookieFileName));
  if (options.owning_process) out += fmt::format("__OwningControllerProcess {}\n", *options.owning_process);
  if (options.snowflake_program) {
    if (!safe_path(*options.snowflake_program, false)) {
      return core::unexpected(invalid("unusable Snowflake program path"));
    }
    auto bridges = parse_bridge_lines(kBuiltinBridges);
    if (!bridges) return core::unexpected(std::move(bridges).error());
    out += "UseBridges 1\n";
    out += fmt::format("ClientTransportPlugin {} exec {}\n", kSnowflakeTransport,
                       options.snowflake_program->native());
    for (const auto& line : *bridges) out += fmt::format("Bridge {}\n", line);
  }
  for (const auto& line : options.extra_lines) out += line + "\n";
  return out;
}

std::optional<std::filesystem::path> snowflake_client_path_in(const std::filesystem::path& dir) {
  auto path = dir / kSnowflakeProgramName;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || error) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> snowflake_client_path() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return snowflake_client_path_in(exe.parent_path());
}

} // namespace vorn::tor_client
