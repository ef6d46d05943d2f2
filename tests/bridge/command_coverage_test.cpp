// Every command of start-up and shell, crash reports and diagnostics, and the
// general commands has a body once the process has registered its bodies; and
// the diagnostics commands bind their arguments before their fixed answers.

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/command_bodies.h"
#include "bridge/command_dispatcher.h"
#include "bridge/command_lookup.h"
#include "app/command_registry.h"

namespace vorn {
namespace {

// A guard against a lost answer, not a measure.
constexpr auto kAnswerGuard = std::chrono::seconds(30);

class MainSite final : public CallSite {
 public:
  bool calling_window_qualifies() const override { return true; }
  bool has_managed_state(ManagedState) const override { return true; }
  std::string window_label() const override { return "main"; }
};

// Registered as at process start.
class CommandCoverage : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandDeps deps;
    auto registered = register_command_bodies(bodies_, deps);
    ASSERT_TRUE(registered) << registered.error();
  }

  CommandAnswer invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    CommandCall call{{name, args, {}, std::make_shared<MainSite>()},
                     Reply([promise](CommandAnswer a) { promise->set_value(std::move(a)); }),
                     std::nullopt};
    EXPECT_TRUE(dispatcher_.dispatch(std::move(call))) << name;
    if (answer.wait_for(kAnswerGuard) != std::future_status::ready) return CommandAnswer::error("<no answer>");
    return answer.get();
  }

  CommandBodies bodies_;
  CommandDispatcher dispatcher_{bodies_, [](std::function<void()> job) { job(); }};
};

TEST_F(CommandCoverage, EveryCommandOfSubsystemsOneFourAndFiveHasABody) {
  // Answered by the dispatcher itself with false; they never get a body.
  const std::set<std::string_view> dispatcher_answers = {"desktop_session_locked", "user_notifications_suppressed"};
  std::vector<std::string> missing;
  int covered = 0;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto id = static_cast<CommandId>(i);
    const auto& decl = command_decl(id);
    if (decl.owner != 1 && decl.owner != 4 && decl.owner != 5) continue;
    if (dispatcher_answers.contains(decl.name)) {
      EXPECT_EQ(decl.kind, RoutineKind::constant) << decl.name;
      continue;
    }
    ++covered;
    if (bodies_.body_for(id) == nullptr) missing.emplace_back(decl.name);
  }
  EXPECT_TRUE(missing.empty()) << "without a body: " << ::testing::PrintToString(missing);
  EXPECT_GT(covered, 0);
}

TEST_F(CommandCoverage, DiagnosticsBindTheirArgumentsBeforeAnswering) {
  struct Case {
    std::string command;
    nlohmann::json args;
    bool error;
    std::string expected;  // an error text, or the value's JSON text (keys sorted by the bridge)
  };
  const std::string windows_only = "WebView2 diagnostics are available on Windows only";
  const std::vector<Case> cases = {
      {"webview_performance_sample", nlohmann::json::object(), true,
       "invalid args `durationMs` for command `webview_performance_sample`: command webview_performance_sample "
       "missing required key durationMs"},
      {"webview_performance_sample", {{"durationMs", 1000}}, true, windows_only},
      {"webview_performance_sample", {{"durationMs", 0}}, true, windows_only},
      {"webview_memory_diagnostics", nlohmann::json::object(), true, windows_only},
      {"mic_endpoint_diagnostics", {{"windowMs", 1500}}, false, "null"},
      {"mic_endpoint_diagnostics", nlohmann::json::object(), true,
       "invalid args `windowMs` for command `mic_endpoint_diagnostics`: command mic_endpoint_diagnostics missing "
       "required key windowMs"},
      {"gpu_process_memory", nlohmann::json::object(), false,
       R"({"status":"not-windows","instances_found":0,"tree_size":0,"engine_instances_found":0,"sample_pids":[],"rows":[]})"},
      {"detect_performance_gpu_adapters", nlohmann::json::object(), false, "[]"},
      {"webview_memory_target_override", {{"mode", "Low"}}, true, "mode must be automatic, normal, or low"},
      {"webview_memory_target_override", {{"mode", "low"}}, false, R"({"mode":"low","effective_low":true})"},
      {"reload_main_webview_cmd", nlohmann::json::object(), false, "null"},
      {"user_notification_state", nlohmann::json::object(), false, R"("unsupported")"},
      {"compact_shell_heaps", nlohmann::json::object(), true, "windows only"},
  };
  for (const auto& c : cases) {
    const auto answer = invoke(c.command, c.args);
    ASSERT_EQ(answer.is_error(), c.error) << c.command << " " << c.args.dump() << ": " << answer.text();
    EXPECT_EQ(answer.text(), c.expected) << c.command << " " << c.args.dump();
  }
  // Out of range values fail in the binder, not in the body.
  for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"mic_endpoint_diagnostics", {{"windowMs", -1}}},
           {"mic_endpoint_diagnostics", {{"windowMs", 4294967296LL}}},
           {"mic_endpoint_diagnostics", {{"windowMs", 1.5}}},
           {"webview_performance_sample", {{"durationMs", -1}}},
           {"webview_performance_sample", {{"durationMs", "1000"}}}}) {
    const auto answer = invoke(command, args);
    ASSERT_TRUE(answer.is_error()) << command << " " << args.dump();
    EXPECT_TRUE(answer.text().starts_with("invalid args `")) << command << " " << args.dump() << ": " << answer.text();
  }
}

TEST_F(CommandCoverage, InstallationLocationNamesThisExecutable) {
  const auto answer = invoke("desktop_installation_location");
  ASSERT_FALSE(answer.is_error()) << answer.text();
  const auto value = nlohmann::json::parse(answer.text());
  EXPECT_TRUE(value.at("executable_path").get<std::string>().ends_with("/bridge_tests"));
  EXPECT_TRUE(value.at("app_bundle_path").is_null());
  for (const char* key : {"is_macos", "is_mounted_disk_image", "is_app_translocated", "is_applications_install"}) {
    EXPECT_EQ(value.at(key), false) << key;
  }
}

} // namespace
} // namespace vorn
