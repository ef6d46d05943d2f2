// One invoke through the command dispatcher as the shell hands it over: the
// first two bytes pick a command (little-endian), the rest is the payload's JSON text. Nothing is
// registered, so every call is bound and then answered "not available yet";
// binding is what is exercised. Payloads nest at most as deep as the shell
// lets them through.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/command_bodies.h"
#include "bridge/command_declarations.h"
#include "bridge/command_dispatcher.h"
#include "bridge/command_lookup.h"

namespace {

constexpr std::size_t kShellDepthLimit = 128;

// Container depth of the text, strings skipped; the shell refuses deeper payloads.
bool within_shell_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') {
      if (++depth > kShellDepthLimit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The calling window: a qualifying webview window with no managed state.
class FuzzSite final : public vorn::CallSite {
 public:
  [[nodiscard]] bool calling_window_qualifies() const override { return true; }
  [[nodiscard]] bool has_managed_state(vorn::ManagedState) const override { return false; }
  [[nodiscard]] std::string window_label() const override { return "main"; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const vorn::CommandBodies bodies;
  static const vorn::CommandDispatcher dispatcher(bodies, [](std::function<void()> job) { job(); },
                                                  [](std::function<void()> job) { job(); });
  static const auto site = std::make_shared<const FuzzSite>();

  const auto id = static_cast<vorn::CommandId>((data[0] | (data[1] << 8)) % vorn::kCommandCount);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (!within_shell_depth(text)) return 0;
  auto payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return 0;

  vorn::CommandCall call;
  call.request.command = std::string(vorn::command_decl(id).name);
  call.request.payload = std::move(payload);
  call.request.site = site;
  bool answered = false;
  call.reply = vorn::Reply([&answered](vorn::CommandAnswer answer) {
    answered = true;
    (void)answer.json_text();
  });
  (void)dispatcher.dispatch(std::move(call));
  return 0;
}
