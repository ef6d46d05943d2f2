#include "vorn/shell/desktop_entry.h"

#include <cstdlib>
#include <system_error>

#include <glib.h>

#include "vorn/core/app_dirs.h"
#include "vorn/core/child_env.h"
#include "vorn/core/atomic_file.h"

namespace vorn::shell {

namespace {

// Characters an Exec argument may carry without quotes.
bool plain_exec_char(char c) {
  return g_ascii_isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || c == ',' || c == ':' ||
         c == '@' || c == '=';
}

std::string joined_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + ";";
  return out;
}

// One line of a string value: no line breaks may reach the file.
std::string escape_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// Runs a helper program with its arguments (no shell); skipped when not installed.
Result<void> run_helper(const std::vector<std::string>& argv) {
  gchar* found = g_find_program_in_path(argv.front().c_str());
  if (found == nullptr) return {};
  std::vector<gchar*> args{found};
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<gchar*>(argv[i].c_str()));
  args.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  gchar* err_text = nullptr;
  // The desktop's own tools get the host's cleaned environment.
  core::ChildEnvBlock env;
  const gboolean ran = g_spawn_sync(nullptr, args.data(), env.data(), G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                                    nullptr, &err_text, &status, &error);
  g_free(found);
  std::string stderr_text = err_text != nullptr ? err_text : "";
  g_free(err_text);
  if (!ran) {
    std::string message = error != nullptr ? error->message : "could not start";
    g_clear_error(&error);
    return make_error(argv.front() + ": " + message);
  }
  if (!g_spawn_check_wait_status(status, &error)) {
    std::string message = error != nullptr ? error->message : "failed";
    g_clear_error(&error);
    while (!stderr_text.empty() && (stderr_text.back() == '\n' || stderr_text.back() == '\r')) stderr_text.pop_back();
    return make_error(argv.front() + " " + message + (stderr_text.empty() ? "" : ": " + stderr_text));
  }
  return {};
}

} // namespace

std::string scheme_mime_type(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

std::string exec_program_argument(std::string_view program) {
  bool plain = !program.empty();
  for (char c : program) plain = plain && plain_exec_char(c);
  std::string argument;
  if (plain) {
    argument = std::string(program);
  } else {
    // Inside quotes, `"`, backtick, `$` and `\` take a backslash.
    argument = "\"";
    for (char c : program) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += "\"";
  }
  // The Exec key is a string value first: its own escapes apply on top.
  std::string value;
  for (char c : argument) {
    if (c == '%') {
      value += "%%";
    } else if (c == '\\') {
      value += "\\\\";
    } else {
      value += c;
    }
  }
  return escape_value(value);
}

std::string render_desktop_entry(const DesktopEntry& entry) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + escape_value(entry.name) + "\n";
  if (!entry.comment.empty()) text += "Comment=" + escape_value(entry.comment) + "\n";
  text += "Exec=" + exec_program_argument(entry.program) + " %u\n";
  if (!entry.icon.empty()) text += "Icon=" + escape_value(entry.icon) + "\n";
  text += "Terminal=false\n";
  if (!entry.categories.empty()) text += "Categories=" + joined_list(entry.categories) + "\n";
  if (!entry.mime_types.empty()) text += "MimeType=" + joined_list(entry.mime_types) + "\n";
  return text;
}

Result<std::filesystem::path> user_applications_dir() {
  const auto data_home = core::xdg_base_dir(core::XdgBase::data, core::process_env, core::home_from_env(core::process_env));
  if (data_home) return *data_home / "applications";
  return make_error("Neither XDG_DATA_HOME nor HOME names a directory");
}

Result<std::filesystem::path> install_desktop_entry(const DesktopEntry& entry, std::string_view file_id) {
  auto dir = user_applications_dir();
  if (!dir) return make_error(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return make_error("Could not create " + dir->string() + ": " + ec.message());
  const auto path = *dir / std::string(file_id);
  if (auto written = core::write_file_atomically(path, render_desktop_entry(entry), {.temp_name = {}, .mode = 0644});
      !written) {
    return make_error("Could not write " + path.string() + ": " + written.error().describe());
  }
  for (const auto& mime : entry.mime_types) {
    if (auto set = run_helper({"xdg-mime", "default", std::string(file_id), mime}); !set) return make_error(set.error());
  }
  if (auto updated = run_helper({"update-desktop-database", dir->string()}); !updated) {
    return make_error(updated.error());
  }
  return path;
}

} // namespace vorn::shell
