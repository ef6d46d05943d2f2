// Writes the command list that web-interface authors read: one Markdown table row per
// declared command with its routine kind, the keyed arguments a page passes, the
// owning subsystem and the windows the access table lets call it. Run by the build,
// so the list follows the declarations and the table.
//
//   vorn-command-list OUT.md

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/access_table.h"
#include "bridge/command_declarations.h"

namespace {

using vorn::RoutineKind;

constexpr std::array<std::string_view, 25> kOwners = {
    "",
    "start-up and shell",
    "command bridge",
    "application context",
    "crash reports and diagnostics",
    "general commands",
    "window system",
    "desktop integration",
    "native voice",
    "noise suppression",
    "screen and camera publishing",
    "Peerweave store and keys",
    "Peerweave Tor layer",
    "Peerweave direct links",
    "Peerweave relays",
    "Peerweave calls",
    "isolated ICE",
    "Peerweave update guard",
    "self-update",
    "mini browser",
    "media windows and embeds",
    "local media services",
    "Tor directory storage",
    "Tor directory manager",
    "Tor directory bootstrap",
};

std::string_view kind_text(RoutineKind kind) {
  switch (kind) {
    case RoutineKind::synchronous: return "sync";
    case RoutineKind::blocking: return "blocking";
    case RoutineKind::constant: return "constant";
    case RoutineKind::inline_synchronous: return "inline";
    case RoutineKind::asynchronous: return "async";
    case RoutineKind::no_argument_asynchronous: return "async, no arguments";
  }
  return "?";
}

// What the page passes: keyed arguments as `key: type` (`key?:` when optional), the
// request body, and "…" where the owner reads further keys itself. The handle, the
// calling window and managed state are the host's own and are left out.
std::string arguments_text(std::string_view params) {
  std::string out;
  const auto add = [&](std::string_view text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  while (!params.empty()) {
    const auto space = params.find(' ');
    const std::string_view token = params.substr(0, space);
    params = space == std::string_view::npos ? std::string_view{} : params.substr(space + 1);
    if (token.empty()) continue;
    if (token == "...") {
      add("…");
      continue;
    }
    if (token == "@body") {
      add("(request body)");
      continue;
    }
    if (token.find('@') != std::string_view::npos) continue;
    const auto colon = token.find(':');
    if (colon == std::string_view::npos) {
      add("`" + std::string(token) + "`");
      continue;
    }
    std::string type(token.substr(colon + 1));
    bool optional = false;
    if (!type.empty() && type.back() == '?') {
      optional = true;
      type.pop_back();
    }
    add("`" + std::string(token.substr(0, colon)) + (optional ? "?" : "") + ": " + type + "`");
  }
  return out.empty() ? "none" : out;
}

std::string windows_text(const vorn::AccessTable& table, std::string_view name) {
  const auto it = table.allowed().find(name);
  if (it == table.allowed().end()) return "none";
  std::vector<std::string> windows;
  for (const auto& entry : it->second) {
    for (const auto& window : entry.windows) {
      bool seen = false;
      for (const auto& w : windows) seen = seen || w == window;
      if (!seen) windows.push_back(window);
    }
  }
  std::string out;
  for (const auto& window : windows) out += (out.empty() ? "`" : ", `") + window + "`";
  return out.empty() ? "none" : out;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorn-command-list OUT.md\n";
    return 2;
  }
  const vorn::AccessTable table = vorn::build_application_access_table();
  std::string text;
  text += "# Commands\n\n";
  text += "Written by the build (`cmake --build build --target command-list`) from\n";
  text += "`src/bridge/command_declarations.h` and the access table; do not edit. " +
          std::to_string(vorn::kCommandCount) + " commands.\n\n";
  text += "Arguments are the keys of the object passed to `core.invoke`; `?` marks an optional one,\n";
  text += "and … means the owner reads further keys itself. Windows are the window labels (`*` any\n";
  text += "run of characters) whose pages may call the command; any other page is answered\n";
  text += "`Command <name> not allowed by ACL`.\n\n";
  text += "| command | kind | arguments | owner | windows |\n";
  text += "|---|---|---|---|---|\n";
  for (const auto& decl : vorn::kCommandDeclarations) {
    const std::string owner = decl.owner > 0 && static_cast<std::size_t>(decl.owner) < kOwners.size()
                                  ? std::to_string(decl.owner) + " " + std::string(kOwners[decl.owner])
                                  : std::to_string(decl.owner);
    text += "| `" + std::string(decl.name) + "` | " + std::string(kind_text(decl.kind)) + " | " +
            arguments_text(decl.params) + " | " + owner + " | " + windows_text(table, decl.name) + " |\n";
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "vorn-command-list: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
