#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "general/shell_diagnostics.h"

namespace vorn {
namespace {

ShellDiagnostics linux_record() {
  ShellDiagnostics r;
  r.package_version = "0.9.697";
  r.build_profile = "release";
  r.webview2_runtime_version = "2.50.6";
  r.priority_class = "n/a";
  r.linux_env.emplace();
  r.linux_env->package_format = "native";
  return r;
}

// The snapshot file and the reports embed the pretty form; the commands answer
// the compact one. Both carry every key, absent values as null.
TEST(ShellDiagnosticsRecord, PrettyLayoutAndNulls) {
  auto record = linux_record();
  const std::string pretty = shell_diagnostics_pretty(record);
  EXPECT_TRUE(pretty.starts_with("{\n  \"package_version\": \"0.9.697\",\n  \"build_profile\": \"release\",\n"
                                 "  \"webview_labels\": [],\n"))
      << pretty;
  EXPECT_NE(pretty.find("\n  \"main_window\": null,\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"webview_processes\": [],\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"linux_env\": {\n    \"distro\": \"\",\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n    \"egl_client_platforms\": null,\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n    \"media_settings\": null\n  },\n  \"mac_env\": null,\n  \"priority_class\": \"n/a\"\n}"),
            std::string::npos);
  EXPECT_EQ(pretty.back(), '}');

  // A loaded EGL without platform extensions: an empty array, not null.
  record.linux_env->egl_client_platforms.emplace();
  record.webview_processes.push_back(WebviewProcess{7, "renderer", 300, 200, {}});
  const auto compact = shell_diagnostics_compact(record);
  EXPECT_NE(compact.find(R"("egl_client_platforms":[],)"), std::string::npos);
  EXPECT_NE(compact.find(R"("webview_processes":[{"pid":7,"kind":"renderer","working_set_mb":300,"private_mb":200,"frame_sources":[]}])"),
            std::string::npos);
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(compact), nlohmann::json::parse(shell_diagnostics_pretty(record)));
}

} // namespace
} // namespace vorn
