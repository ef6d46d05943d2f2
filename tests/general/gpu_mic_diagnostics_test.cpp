// The fixed Linux answers of the GPU, webview and microphone diagnostics, as
// the exact JSON texts the interface receives, and the denoise engine parser.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <vorn/core/json_record.h>

#include "general/gpu_diagnostics.h"
#include "general/mic_diagnostics.h"

namespace vorn {
namespace {

std::string answer_text(const std::function<std::string()>& answer) { return answer(); }

TEST(GpuMicDiagnostics, FixedAnswersAreExactJsonTexts) {
  struct Case {
    const char* command;
    std::function<std::string()> answer;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"gpu_process_memory", [] { return core::json_encode(gpu_process_memory()).dump(); },
       R"({"status":"not-windows","instances_found":0,"tree_size":0,"engine_instances_found":0,)"
       R"("sample_pids":[],"rows":[]})"},
      {"detect_gpu_capabilities", [] { return core::json_encode(detect_gpu_capabilities()).dump(); },
       R"({"vendor":0,"adapterName":"","supportsMaxinePrefilter":false,"arch":null,)"
       R"("detectionConfidence":"unsupported","reason":"Studio mode is Windows-only","driverVersion":null})"},
      {"detect_performance_gpu_adapters",
       [] { return core::json_encode(detect_performance_gpu_adapters()).dump(); }, "[]"},
      {"mic_endpoint_diagnostics",
       [] {
         auto report = mic_endpoint_diagnostics(1500);
         return report ? core::json_encode(*report).dump() : std::string("null");
       },
       "null"},
      {"webview_performance_sample", [] { return webview_performance_sample(1000).error(); },
       "WebView2 diagnostics are available on Windows only"},
      {"webview_memory_diagnostics", [] { return webview_memory_diagnostics().error(); },
       "WebView2 diagnostics are available on Windows only"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(c.answer), c.expected) << c.command;
}

// The shapes the interface reads when a platform fills them: keys in order,
// absent optionals written as null, the engine names as one word each.
TEST(GpuMicDiagnostics, FilledRecordsKeepTheirKeyOrderAndNames) {
  GpuCapabilities caps;
  caps.vendor = 4318;
  caps.adapterName = "GPU";
  caps.arch = GpuArch::blackwell;
  caps.detectionConfidence = GpuDetectionConfidence::dxgi_probable;
  EXPECT_EQ(core::json_encode(caps).dump(),
            R"({"vendor":4318,"adapterName":"GPU","supportsMaxinePrefilter":false,"arch":"blackwell",)"
            R"("detectionConfidence":"dxgiprobable","reason":null,"driverVersion":null})");

  MicDiagnostics report;
  report.endpoints.push_back(MicEndpoint{"Mic", true, false, 48000, std::uint16_t{2}, std::nullopt,
                                         std::uint8_t{80}, std::nullopt});
  report.privacy.apps.push_back(MicPrivacyApp{"chat.exe", std::nullopt, true});
  report.window_ms = 1500;
  EXPECT_EQ(core::json_encode(report).dump(),
            R"({"endpoints":[{"name":"Mic","default":true,"communications":false,"rate":48000,"channels":2,)"
            R"("muted":null,"volume_pct":80,"peak_db":null}],"truncated":false,"privacy":{"user":null,)"
            R"("desktop_apps":null,"device":null,"policy":null,"apps":[{"exe":"chat.exe","value":null,)"
            R"("in_use":true}]},"window_ms":1500,"error":null})");

  EXPECT_EQ(core::json_encode(NativeAudioInputDevice{"USB", "hw:1"}).dump(), R"({"name":"USB","endpointId":"hw:1"})");
}

TEST(GpuMicDiagnostics, DenoiseEngineNamesIgnoreAsciiCaseOnly) {
  struct Case {
    std::optional<std::string> name;
    DenoiseEngineChoice expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, DenoiseEngineChoice::none},
      {"", DenoiseEngineChoice::none},
      {"MAXINE", DenoiseEngineChoice::maxine},
      {"maxine", DenoiseEngineChoice::maxine},
      {"Neural", DenoiseEngineChoice::neural},
      {"VeXiLoR", DenoiseEngineChoice::neural},
      {" maxine", DenoiseEngineChoice::none},
      {"maxine ", DenoiseEngineChoice::none},
      {"rnnoise", DenoiseEngineChoice::none},
      // A non-ASCII letter is not folded.
      {"neur\xC3\x80l", DenoiseEngineChoice::none},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> name = c.name ? std::optional<std::string_view>(*c.name) : std::nullopt;
    EXPECT_EQ(parse_denoise_engine(name), c.expected) << c.name.value_or("<absent>");
  }
}

} // namespace
} // namespace vorn
