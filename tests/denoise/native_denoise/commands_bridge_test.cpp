// The native denoise and voice effect commands invoked by the embedded page of
// a real shell window.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "denoise/native_denoise/commands.h"
#include "denoise/native_denoise/start_options.h"
#include "page_invoke_fixture.h"
#include "vorn/core/log.h"
#include "vorn/core/log_filter.h"
#include "vorn/shell/app.h"

namespace vorn {
namespace {

using nlohmann::json;

// What the stop did, in order: its log lines and the main-window follow-up.
struct StopTrace {
  // Guards steps, both in add and where a test reads the list, since log lines and the follow-up
  // need not arrive on the test's thread.
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

// Puts log lines into the same list as the follow-up step, which lets one comparison check their
// order.
class TraceSink final : public core::LogSink {
 public:
  explicit TraceSink(std::shared_ptr<StopTrace> trace) : trace_(std::move(trace)) {}
  void write(const core::LogRecord& record) override {
    // Records from other targets are dropped, or unrelated lines would break the exact comparison
    // of steps.
    if (record.target == "vorn_native_voice") trace_->add(record.message);
  }

 private:
  std::shared_ptr<StopTrace> trace_;
};

// One page host serves the whole suite, so the tests share its commands and the trace. Calls go
// through invoke, and the answer is an object with either "ok" or "error".
class NativeDenoiseBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    trace_ = std::make_shared<StopTrace>();
    // The commands are registered with this slot while it is still empty; the setup hook fills it
    // once the app exists. Both hooks hold the shared pointer, which keeps it alive until then.
    auto slot = std::make_shared<AppHandleSlot>();
    testing::PageHostSetup setup;
    setup.register_bodies = [slot](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      NativeDenoiseCommandDeps deps{&runtime, slot, [](const shell::App&) { trace_->add("after stop"); }};
      // A fatal assertion inside a lambda leaves only the lambda, so start_page_host carries on
      // after a failure here.
      ASSERT_TRUE(register_native_denoise_commands(bodies, deps));
    };
    setup.adjust_builder = [slot](shell::AppBuilder& builder, core::Runtime&) {
      builder.on_setup([slot](shell::App& app) -> shell::Result<void> {
        slot->set(app);
        return {};
      });
    };
    start_page_host(setup);
  }
  static void TearDownTestSuite() { remove_page_host_files(); }

  static json start(json args) { return invoke("start_native_denoise", std::move(args)); }
  static json error(std::string_view text) { return json{{"error", text}}; }
  // Compares only the start of the message, up to the key, and leaves the command name and reason
  // open. An answer without an error counts as false instead of throwing.
  static bool fails_at(const json& answer, std::string_view key) {
    return answer.contains("error") &&
           answer["error"].get<std::string>().starts_with("invalid args `" + std::string(key) + "` for command");
  }

  // Static because SetUpTestSuite fills it before any fixture object exists; the follow-up lambda
  // reads it without a capture.
  static inline std::shared_ptr<StopTrace> trace_;
};

TEST_F(NativeDenoiseBridge, StartBindsInOrderAndAnswersThatItIsWindowsOnly) {
  // Arguments that pass every check still end in an error, so the text of the error tells accepted
  // from refused.
  const json windows_only = error(kWindowsOnlyText);
  EXPECT_EQ(start({{"sampleRate", 48000}}), windows_only);
  // sampleRate is missing here too, so naming deviceIdHint shows that it is checked first.
  EXPECT_TRUE(fails_at(start({{"deviceIdHint", 5}}), "deviceIdHint"));
  EXPECT_TRUE(fails_at(start(json::object()), "sampleRate"));
  EXPECT_TRUE(fails_at(start({{"sampleRate", -1}}), "sampleRate"));

  struct Case {
    json args;
    std::string failing_key;  // empty: passes the checks
  };
  // The pairs mark the edges: 255 passes and 256 fails, and three positional vexilor values pass
  // while five fail. The case with both a bad voiceFx and a numeric bufferRequestId names voiceFx,
  // which shows the order of the checks.
  const Case cases[] = {
      {{{"aiDenoiseMix", 255}}, ""},
      {{{"aiDenoiseMix", 256}}, "aiDenoiseMix"},
      {{{"aiDenoiseMix", 1.5}}, "aiDenoiseMix"},
      {{{"aecInitialDelayMs", 501}}, ""},
      {{{"engine", " maxine"}}, ""},
      {{{"vexilor", {0.3, 40, false}}}, ""},
      {{{"vexilor", {1, 2, true, true, 5}}}, "vexilor"},
      {{{"neural", {{"strength", nullptr}}}}, "neural"},
      {{{"voiceFx", {{"preset", "Robot"}}}}, "voiceFx"},
      {{{"voiceFx", {{"preset", 3}}}}, "voiceFx"},
      {{{"voiceFx", {"clean", 1, 2, 3, 4, 5, 6}}}, "voiceFx"},
      {{{"voiceFx", {{"preset", "helium"}}}}, ""},
      {{{"voiceFx", {{"preset", "Robot"}}}, {"bufferRequestId", 7}}, "voiceFx"},
      {{{"bufferRequestId", std::string(128, 'a')}}, ""},
  };
  for (const auto& c : cases) {
    json args = c.args;
    // Added to every case so that a refusal can only come from the key under test.
    args["sampleRate"] = 48000;
    const auto answer = start(args);
    if (c.failing_key.empty()) {
      EXPECT_EQ(answer, windows_only) << args;
    } else {
      EXPECT_TRUE(fails_at(answer, c.failing_key)) << args << " -> " << answer;
    }
  }
  std::string three_byte;
  // 43 characters of three bytes make 129 bytes. They are refused while 128 letters pass above, so
  // the limit counts bytes and not characters.
  for (int i = 0; i < 43; ++i) three_byte += "\xe2\x82\xac";
  for (const auto& id : {std::string(), three_byte, std::string(129, 'a')}) {
    EXPECT_EQ(start({{"sampleRate", 48000}, {"bufferRequestId", id}}), error(kInvalidBufferRequestIdText));
  }
}

TEST_F(NativeDenoiseBridge, StopLogsInOrderAndListAnswersNoDevices) {
  // The logger belongs to the whole process, so the tracing sink is installed only around the two
  // stops and replaced before the list is read.
  core::process_logger().configure(core::LogFilter::from_env_value("info"), {std::make_shared<TraceSink>(trace_)});
  EXPECT_EQ(invoke("stop_native_denoise"), (json{{"ok", nullptr}}));
  // Repeating the stop must succeed again and log the full sequence a second time.
  EXPECT_EQ(invoke("stop_native_denoise"), (json{{"ok", nullptr}}));
  core::process_logger().configure(core::LogFilter(), {core::make_stderr_log_sink()});
  std::lock_guard lock(trace_->mutex);
  EXPECT_EQ(trace_->steps, (std::vector<std::string>{"Native voice stop dispatched", "Native voice stop finished",
                                                      "after stop", "Native voice stop dispatched",
                                                      "Native voice stop finished", "after stop"}));
  EXPECT_EQ(invoke("list_native_audio_input_devices"), (json{{"ok", json::array()}}));
}

TEST_F(NativeDenoiseBridge, VoiceEffectsCatalogueAndSelection) {
  const auto catalog = invoke("voice_fx_catalog");
  ASSERT_TRUE(catalog.contains("ok")) << catalog;
  // Fatal, because the lines below index into the array and must not read past its end.
  ASSERT_EQ(catalog["ok"].size(), 29u);
  EXPECT_EQ(catalog["ok"][25]["id"], "autotune");
  EXPECT_EQ(catalog["ok"][3]["displayName"], "Walkie-Talkie");

  // A braced pair inside params becomes a JSON array, so this is the positional form; the call
  // after next uses the object form, where a null mix and an unknown key are accepted.
  EXPECT_EQ(invoke("set_voice_fx", {{"params", {"pitch_up", 4}}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_voice_fx", {{"params", nullptr}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_voice_fx", {{"params", {{"preset", "robot"}, {"mix", nullptr}, {"x", 1}}}}),
            (json{{"ok", nullptr}}));
  // Preset names are case-sensitive: robot was accepted just above, Robot is not.
  const auto refused = invoke("set_voice_fx", {{"params", {{"preset", "Robot"}}}});
  EXPECT_TRUE(fails_at(refused, "params")) << refused;
  EXPECT_TRUE(fails_at(invoke("set_voice_fx", {{"params", {"clean", 1, 2, 3, 4, 5, 6}}}), "params"));
}

} // namespace
} // namespace vorn
