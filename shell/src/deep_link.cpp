#include "vorn/shell/deep_link.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <glib.h>

#include "vorn/shell/ipc.h"
#include "vorn/shell/single_instance.h"

namespace vorn::shell {

namespace {

constexpr std::string_view kGetCurrent = "get_current";

// The scheme of an absolute URL that GLib parses, in lower case.
std::optional<std::string> url_scheme(std::string_view text) {
  const std::string copy(text);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string scheme = g_uri_get_scheme(uri);
  g_uri_unref(uri);
  for (char& c : scheme) c = g_ascii_tolower(c);
  return scheme;
}

} // namespace

DeepLinks::DeepLinks(DeepLinkConfig config) : config_(std::move(config)) {}

std::vector<std::string> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::optional<std::string> DeepLinks::as_deep_link(std::string_view text) const {
  auto scheme = url_scheme(text);
  if (!scheme) return std::nullopt;
  for (const auto& configured : config_.schemes) {
    if (*scheme == configured) return std::string(text);
  }
  return std::nullopt;
}

bool DeepLinks::take_arguments(const App& app, const std::vector<std::string>& argv, bool announce) {
  if (argv.size() != 2) return false;
  auto link = as_deep_link(argv[1]);
  if (!link) return false;
  {
    std::lock_guard lock(mutex_);
    current_ = {*link};
  }
  if (announce) (void)app.emit(kDeepLinkNewUrlEvent, nlohmann::json::array({*link}));
  return true;
}

Result<void> DeepLinks::register_schemes() const {
  auto program = running_program_path();
  if (!program) return make_error(program.error());
  DesktopEntry entry = config_.entry;
  entry.program = *program;
  entry.mime_types.clear();
  for (const auto& scheme : config_.schemes) entry.mime_types.push_back(scheme_mime_type(scheme));
  auto installed = install_desktop_entry(entry, config_.desktop_file_id);
  if (!installed) return make_error(installed.error());
  return {};
}

Plugin deep_link_plugin(DeepLinkConfig config) {
  Plugin plugin;
  plugin.name = std::string(kDeepLinkPluginName);
  plugin.setup = [config = std::move(config)](App& app) -> Result<void> {
    auto links = std::make_shared<DeepLinks>(config);
    // A first start by a link: the interface asks for it once it runs.
    (void)links->take_arguments(app, own_command_line(), false);
    app.manage(std::move(links));
    return {};
  };
  plugin.invoke = [](std::string_view command, CommandCall call) {
    if (command != kGetCurrent) return false;
    auto* links = call.request.app.try_state<DeepLinks>();
    const auto current = links != nullptr ? links->current() : std::vector<std::string>{};
    (void)call.reply.ok(current.empty() ? nlohmann::json(nullptr) : nlohmann::json(current));
    return true;
  };
  return plugin;
}

ListenerId on_open_url(const App& app, EventHandler handler) {
  return app.listen(std::string(kDeepLinkNewUrlEvent), std::move(handler));
}

Result<std::string> running_program_path() {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage != nullptr && appimage[0] == '/') return std::string(appimage);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("The running program's path cannot be read: " + ec.message());
  return exe.string();
}

} // namespace vorn::shell
