// Runs the page-side scripts in Node with a stand-in `window`, to check how
// they behave with and without the global API object. Skipped without node.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app_context/app_config.h"
#include "app_context/page_scripts.h"

namespace vorn {
namespace {

bool have_node() { return std::system("node --version >/dev/null 2>&1") == 0; }

// Runs `script` in node and returns what it printed.
std::string run_node(const std::string& script) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("vorn-page-scripts-" + std::to_string(::getpid()) + ".js");
  std::ofstream(file) << script;
  std::string out;
  if (FILE* pipe = ::popen(("node '" + file.string() + "' 2>&1").c_str(), "r")) {
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
    ::pclose(pipe);
  }
  std::filesystem::remove(file);
  return out;
}

std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string wrappers_array() {
  std::string out = "[";
  const auto scripts = global_script_api();
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    out += "[" + js_string(scripts[i].property) + ", " + js_string(scripts[i].text) + "],";
  }
  return out + "]";
}

TEST(PageScripts, WrappersDoNothingWithoutTheGlobalObject) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  const std::string out = run_node(
      "globalThis.window = {};\n"
      "for (const [name, text] of " + wrappers_array() + ") {\n"
      "  try { eval(text); } catch (e) { console.log('threw ' + name + ': ' + e); }\n"
      "}\n"
      "console.log('keys=' + Object.keys(window).length);\n");
  EXPECT_EQ(out, "keys=0\n");
}

TEST(PageScripts, WrappersPinTheirPropertyAndInvokePluginCommands) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  const std::string out = run_node(
      "const calls = [];\n"
      "globalThis.window = { __VORN__: { core: { invoke: (cmd, args) => {\n"
      "  calls.push(cmd); return Promise.resolve(args); } } } };\n"
      "for (const [name, text] of " + wrappers_array() + ") eval(text);\n"
      "const api = window.__VORN__;\n"
      "const d = Object.getOwnPropertyDescriptor(api, 'autostart');\n"
      "console.log('writable=' + d.writable + ' enumerable=' + d.enumerable);\n"
      "api.autostart = null;\n"
      "console.log('kept=' + (api.autostart !== null));\n"
      "api.autostart.isEnabled(); api.process.relaunch(); api.windowState.saveWindowState();\n"
      "api.shell.open('https://vorn.chat'); api.updater.check(); api.deepLink.getCurrent();\n"
      "console.log(calls.join(' '));\n");
  EXPECT_EQ(out,
            "writable=false enumerable=false\n"
            "kept=true\n"
            "plugin:autostart|is_enabled plugin:process|restart "
            "plugin:window-state|save_window_state plugin:shell|open plugin:updater|check "
            "plugin:deep-link|get_current\n");
}

std::string index_inline_script() {
  const char* root = std::getenv("VORN_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root != nullptr ? root : ".") / "web/dist/index.html");
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = html.find("<script>");
  const auto close = html.find("</script>");
  EXPECT_NE(open, std::string::npos);
  return html.substr(open + 8, close - open - 8);
}

TEST(IndexPage, HandshakeEmitsSplashThenReadyAndIsQuietWithoutTheApi) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  const std::string script = js_string(index_inline_script());
  const std::string out = run_node(
      "globalThis.window = {};\n"
      "globalThis.document = { readyState: 'complete' };\n"
      "eval(" + script + ");\n"
      "console.log('bare ok');\n"
      "const emitted = [];\n"
      "globalThis.window = { __VORN__: { event: { emit: (name) => {\n"
      "    emitted.push(name); return Promise.reject(new Error('host gone')); } } } };\n"
      "eval(" + script + ");\n"
      "setTimeout(() => console.log(emitted.join(' ')), 0);\n");
  EXPECT_EQ(out, "bare ok\nvorn_splash_painted vorn_frontend_ready\n");
}

// A hidden window runs no animation frames: the handshake must wait for the
// document's load, not for a paint, and come once.
TEST(IndexPage, HandshakeWaitsForTheDocumentLoadAndNeedsNoAnimationFrame) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  const std::string script = js_string(index_inline_script());
  const std::string out = run_node(
      "const emitted = [];\n"
      "const listeners = [];\n"
      "globalThis.document = { readyState: 'interactive' };\n"
      "globalThis.window = { requestAnimationFrame: () => 0,\n"
      "  addEventListener: (name, f) => { if (name === 'load') listeners.push(f); },\n"
      "  __VORN__: { event: { emit: (name) => { emitted.push(name); } } } };\n"
      "eval(" + script + ");\n"
      "console.log('before load: ' + emitted.length);\n"
      "document.readyState = 'complete';\n"
      "listeners.forEach((f) => f()); listeners.forEach((f) => f());\n"
      "console.log(emitted.join(' '));\n");
  EXPECT_EQ(out, "before load: 0\nvorn_splash_painted vorn_frontend_ready\n");
}

} // namespace
} // namespace vorn
