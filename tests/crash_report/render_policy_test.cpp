#include <gtest/gtest.h>

#include <map>

#include "crash_report/render_policy.h"
#include "test_support.h"

namespace vorn {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class MapEnvironment final : public RenderEnvironment {
 public:
  std::map<std::string, std::string> vars;
  [[nodiscard]] std::optional<std::string> get(const std::string& name) const override {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  [[nodiscard]] bool is_set(const std::string& name) const override { return vars.contains(name); }
  void set(const std::string& name, const std::string& value) override { vars[name] = value; }
  void unset(const std::string& name) override { vars.erase(name); }
};

class RenderPolicyTest : public ::testing::Test {
 protected:
  TempDir proc_;
  TempDir data_;
  FakeClock clock_;
  std::chrono::steady_clock::time_point mono_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  MapEnvironment env_;

  NvidiaRenderPolicy make_policy() {
    return NvidiaRenderPolicy(RenderPolicyDeps{proc_.path(), data_.path(), clock_.fn(), [this] { return mono_; }});
  }
  void driver(const std::string& version) {
    write_file(proc_ / "driver/nvidia/version",
               "NVRM version: NVIDIA UNIX x86_64 Kernel Module  " + version + "  Release Build\nGCC version: 12\n");
  }
  std::string crumbs() { return read_file(data_ / kBreadcrumbFileName); }
};

TEST_F(RenderPolicyTest, NoNvidiaLeavesEverythingAlone) {
  auto policy = make_policy();
  env_.vars["WEBKIT_FORCE_DMABUF_RENDERER"] = "1";
  const auto before = env_.vars;
  policy.apply_webkit_render_env(env_);
  EXPECT_EQ(env_.vars, before);
  EXPECT_EQ(policy.mode(), NvidiaRenderMode::kNone);
  policy.apply_nvidia_gpu_policy();
  EXPECT_FALSE(std::filesystem::exists(data_ / kNvidiaGpuPendingFileName));
}

TEST_F(RenderPolicyTest, ModesFromDriverAndMarkers) {
  const struct {
    const char* name;
    std::string version;
    std::optional<std::string> fallback_marker;
    std::optional<std::string> pending_marker;
    NvidiaRenderMode mode;
    std::string render_env;
    std::string breadcrumb;
  } cases[] = {
      {"old driver", "580.95.05", std::string("driver 580.95.05"), std::nullopt, NvidiaRenderMode::kDriverTooOld,
       "WEBKIT_DISABLE_COMPOSITING_MODE",
       "nvidia: driver 580.95.05 is older than 590; CPU rendering, GPU not forced"},
      {"new driver", "590.1", std::nullopt, std::nullopt, NvidiaRenderMode::kGpuForced,
       "WEBKIT_FORCE_DMABUF_RENDERER,WEBKIT_DMABUF_RENDERER_FORCE_SHM,WEBKIT_SKIA_GPU_PAINTING_THREADS",
       "nvidia: GPU rendering forced (shared-memory frames), pending until the app loads"},
      {"failed launch", "590.1", std::nullopt, std::string("0.9.697\n"), NvidiaRenderMode::kGpuLaunchFailed,
       "WEBKIT_DISABLE_COMPOSITING_MODE",
       "nvidia: the last GPU-rendered launch never loaded the app; CPU rendering for driver 590.1"},
      {"fallback", "590.1", std::string(" driver 590.1 "), std::string("0.9.697"), NvidiaRenderMode::kCpuFallback,
       "WEBKIT_DISABLE_COMPOSITING_MODE",
       "nvidia: CPU rendering for driver 590.1 (a GPU-rendered launch failed to load, crashed or froze early)"},
      {"fallback of another driver", "595.2", std::string("driver 590.1"), std::nullopt,
       NvidiaRenderMode::kGpuForced,
       "WEBKIT_FORCE_DMABUF_RENDERER,WEBKIT_DMABUF_RENDERER_FORCE_SHM,WEBKIT_SKIA_GPU_PAINTING_THREADS", ""},
      {"pending of an older version", "590.1", std::nullopt, std::string("0.9.600"), NvidiaRenderMode::kGpuForced,
       "WEBKIT_FORCE_DMABUF_RENDERER,WEBKIT_DMABUF_RENDERER_FORCE_SHM,WEBKIT_SKIA_GPU_PAINTING_THREADS", ""},
  };
  for (const auto& c : cases) {
    TempDir proc, data;
    write_file(proc / "driver/nvidia/version", "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  " + c.version + "  Release\n");
    if (c.fallback_marker) write_file(data / kNvidiaCpuFallbackFileName, *c.fallback_marker);
    if (c.pending_marker) write_file(data / kNvidiaGpuPendingFileName, *c.pending_marker);
    NvidiaRenderPolicy policy(RenderPolicyDeps{proc.path(), data.path(), clock_.fn(), [this] { return mono_; }});
    MapEnvironment env;
    policy.apply_webkit_render_env(env);
    EXPECT_EQ(policy.mode(), c.mode) << c.name;
    EXPECT_EQ(env.vars["VORN_NVIDIA_RENDER_ENV"], c.render_env) << c.name;
    EXPECT_EQ(env.vars["WEBKIT_GST_DISABLE_GL_SINK"], "1");
    EXPECT_TRUE(env.vars["GST_PLUGIN_FEATURE_RANK"].starts_with("nvh264dec:NONE,nvh264device1dec:NONE,"));
    if (c.mode == NvidiaRenderMode::kGpuForced) {
      EXPECT_EQ(env.vars["WEBKIT_FORCE_DMABUF_RENDERER"], "1");
      EXPECT_EQ(env.vars["WEBKIT_DMABUF_RENDERER_FORCE_SHM"], "1");
      EXPECT_EQ(env.vars["WEBKIT_SKIA_GPU_PAINTING_THREADS"], "0");
    } else {
      EXPECT_EQ(env.vars["WEBKIT_DISABLE_COMPOSITING_MODE"], "1");
    }
    policy.apply_nvidia_gpu_policy();
    if (!c.breadcrumb.empty()) {
      EXPECT_NE(read_file(data / kBreadcrumbFileName).find(c.breadcrumb), std::string::npos) << c.name;
    }
    if (c.mode == NvidiaRenderMode::kGpuForced) {
      EXPECT_EQ(read_file(data / kNvidiaGpuPendingFileName), "0.9.697");
    }
    if (c.mode == NvidiaRenderMode::kGpuLaunchFailed) {
      EXPECT_EQ(read_file(data / kNvidiaCpuFallbackFileName), "driver 590.1");
      EXPECT_FALSE(std::filesystem::exists(data / kNvidiaGpuPendingFileName));
    }
  }
}

TEST_F(RenderPolicyTest, UserChoiceAndInheritedPolicy) {
  driver("590.1");
  {
    auto policy = make_policy();
    env_.vars["WEBKIT_FORCE_DMABUF_RENDERER"] = "0";
    policy.apply_webkit_render_env(env_);
    EXPECT_EQ(policy.mode(), NvidiaRenderMode::kNone);
    EXPECT_EQ(env_.vars["WEBKIT_FORCE_DMABUF_RENDERER"], "0");
    EXPECT_TRUE(env_.vars.contains("GST_PLUGIN_FEATURE_RANK"));
    EXPECT_EQ(env_.vars["WEBKIT_GST_DISABLE_GL_SINK"], "1");
    EXPECT_FALSE(env_.vars.contains("VORN_NVIDIA_RENDER_ENV"));
  }
  {
    MapEnvironment env;
    env.vars["VORN_NVIDIA_RENDER_ENV"] = "WEBKIT_DISABLE_COMPOSITING_MODE,PATH";
    env.vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    env.vars["PATH"] = "/bin";
    env.vars["WEBKIT_GST_DISABLE_GL_SINK"] = "0";
    auto policy = make_policy();
    policy.apply_webkit_render_env(env);
    EXPECT_EQ(policy.mode(), NvidiaRenderMode::kGpuForced);
    EXPECT_FALSE(env.vars.contains("WEBKIT_DISABLE_COMPOSITING_MODE"));
    EXPECT_EQ(env.vars["PATH"], "/bin");
    EXPECT_EQ(env.vars["WEBKIT_GST_DISABLE_GL_SINK"], "0");
  }
}

TEST_F(RenderPolicyTest, DecoderRanks) {
  const std::string list = nvidia_decoder_rank_value("");
  EXPECT_EQ(std::count(list.begin(), list.end(), ','), 35);
  EXPECT_TRUE(list.ends_with("nvjpegdevice3dec:NONE"));
  EXPECT_EQ(nvidia_decoder_rank_value(" vaapih264dec:MAX,, "), "vaapih264dec:MAX," + list);
  driver("590.1");
  env_.vars["GST_PLUGIN_FEATURE_RANK"] = " nvh264dec:PRIMARY,foo:1";
  auto policy = make_policy();
  policy.apply_webkit_render_env(env_);
  EXPECT_EQ(env_.vars["GST_PLUGIN_FEATURE_RANK"], " nvh264dec:PRIMARY,foo:1");
}

TEST_F(RenderPolicyTest, DriverVersionParsing) {
  EXPECT_EQ(parse_nvidia_driver_version("NVRM version: NVIDIA UNIX x86_64 Kernel Module  580.95.05  Thu\n"), "580.95.05");
  EXPECT_FALSE(parse_nvidia_driver_version("NVRM version: NVIDIA 580..95 x.1 1.\n"));
  EXPECT_FALSE(parse_nvidia_driver_version("GCC version: 12.2.0\n"));
  auto policy = make_policy();
  EXPECT_EQ(policy.nvidia_driver_key(), "0.9.697");  // no driver file
}

TEST_F(RenderPolicyTest, GpuFailureOnlyEarlyAndOnce) {
  driver("590.1");
  {
    auto policy = make_policy();
    policy.apply_webkit_render_env(env_);
    policy.apply_nvidia_gpu_policy();
    mono_ += std::chrono::seconds(601);
    policy.note_gpu_render_failure("crashed");
    EXPECT_FALSE(std::filesystem::exists(data_ / kNvidiaCpuFallbackFileName));
  }
  // That launch loaded the app: the next one forces the GPU again.
  std::filesystem::remove(data_ / kNvidiaGpuPendingFileName);
  MapEnvironment env;
  mono_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(2);
  auto policy = make_policy();
  policy.apply_webkit_render_env(env);
  policy.apply_nvidia_gpu_policy();
  mono_ += std::chrono::seconds(42);
  policy.note_gpu_render_failure("crashed");
  EXPECT_EQ(read_file(data_ / kNvidiaCpuFallbackFileName), "driver 590.1");
  EXPECT_FALSE(std::filesystem::exists(data_ / kNvidiaGpuPendingFileName));
  EXPECT_NE(crumbs().find("nvidia: renderer crashed 42s into a GPU-rendered launch; CPU rendering for driver 590.1 "
                          "from the next launch"),
            std::string::npos);
  std::filesystem::remove(data_ / kNvidiaCpuFallbackFileName);
  policy.note_gpu_render_failure("froze");
  EXPECT_FALSE(std::filesystem::exists(data_ / kNvidiaCpuFallbackFileName));
}

TEST_F(RenderPolicyTest, CollapseRestartWindow) {
  const std::uint64_t now = 1'700'000'000;
  clock_.set(now);
  const struct {
    std::string content;
    CollapseRestartWindow expected;
  } cases[] = {
      {std::to_string(now - 30) + " hidden", CollapseRestartWindow::kHidden},
      {std::to_string(now - 60) + " minimized\n", CollapseRestartWindow::kMinimized},
      {std::to_string(now - 61) + " hidden", CollapseRestartWindow::kNone},
      {std::to_string(now - 30) + " Hidden", CollapseRestartWindow::kNone},
      {std::to_string(now + 500) + " hidden", CollapseRestartWindow::kHidden},
      {"-5 hidden", CollapseRestartWindow::kNone},
      {"garbage", CollapseRestartWindow::kNone},
  };
  for (const auto& c : cases) {
    write_file(data_ / kCollapseRestartFileName, c.content);
    auto policy = make_policy();
    EXPECT_EQ(policy.collapse_restart_window(), c.expected) << c.content;
    EXPECT_FALSE(std::filesystem::exists(data_ / kCollapseRestartFileName));
  }
  auto policy = make_policy();
  EXPECT_EQ(policy.collapse_restart_window(), CollapseRestartWindow::kNone);
}

} // namespace
} // namespace vorn
