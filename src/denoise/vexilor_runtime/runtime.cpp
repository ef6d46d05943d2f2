/*
 * Turns a sealed container into a running engine. Loading opens the container in a writable
 * buffer, builds the network from views into it, wipes the buffer and only then looks at the
 * outcome. On a processor without the AVX2 kernel the new engine must also pass a timed trial
 * before it is handed out. Failures travel back as text, and no partly built runtime is returned.
 */
#include "denoise/vexilor_runtime/runtime.h"

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "denoise/vexilor_runtime/seal/sealed_model.h"
#include "vorn/denoise/backend_native/cpu_features.h"
#include "vorn/denoise/backend_native/network.h"

namespace vorn::vexilor {

namespace {

constexpr std::size_t kHop = 480;
constexpr int kQualificationHops = 32;
constexpr int kWarmupHops = 8;
constexpr int kTimedHops = kQualificationHops - kWarmupHops;
// 24 timed hops at 6 ms each.
constexpr auto kQualificationBudget = std::chrono::nanoseconds(144'000'000);
constexpr float kQualificationLevel = 0.01f;

} // namespace

std::string_view kernel_label() { return denoise::has_avx2_fma() ? kKernelAvx2 : kKernelFloat; }

const std::string& model_name() {
  // Initialised on the first call and kept, so a container that yields no name settles on the
  // default for the life of the process.
  static const std::string name =
      sealed_model_name(builtin_sealed_model()).value_or(std::string(kDefaultModelName));
  return name;
}

const core::Clock& timing_clock(const EngineTiming& timing) {
  static const core::SteadyClock steady;
  return timing.clock != nullptr ? *timing.clock : steady;
}

core::Expected<void, std::string> qualify_portable_kernel(denoise::DenoiseEngine& engine,
                                                          const EngineTiming& timing) {
  const core::Clock& clock = timing_clock(timing);
  std::array<float, kHop> frame{};
  std::chrono::nanoseconds total{};
  for (int i = 0; i < kQualificationHops; ++i) {
    // Refilled before each hop so that all hops get the same input, whatever the engine left in
    // the frame.
    frame.fill(kQualificationLevel);
    const auto start = clock.now();
    bool ok = engine.process_hop(frame, denoise::HopInput{});
    // Runs before the clock is read again, so time the hook adds counts towards this hop.
    if (timing.after_hop) ok = timing.after_hop(ok);
    if (!ok) return core::unexpected(std::string(kQualificationFailedText));
    if (i >= kWarmupHops) total += clock.now() - start;
  }
  // The total is judged, not single hops: one hop of 20 ms passes if the other 23 average about 5
  // ms (135 ms in all).
  if (total > kQualificationBudget) {
    const double per_hop_ms = std::chrono::duration<double, std::milli>(total).count() / kTimedHops;
    return core::unexpected(fmt::format("Vexilor portable kernel needs {:.2f}ms per 10ms frame (6ms budget)", per_hop_ms));
  }
  if (engine.fallback_hops() != 0) return core::unexpected(std::string(kQualificationBypassedText));
  // Drops the state the synthetic signal built up, so the first real hop starts fresh.
  engine.reset();
  return {};
}

core::Expected<VexilorRuntime, std::string> VexilorRuntime::load(std::span<const std::uint8_t> sealed,
                                                                 const denoise::DenoiseParams& params,
                                                                 const EngineTiming& timing) {
  // Deciphering overwrites its input, and the caller's bytes are const.
  std::vector<std::uint8_t> buffer(sealed.begin(), sealed.end());
  return load_in_place(buffer, params, timing);
}

core::Expected<VexilorRuntime, std::string> VexilorRuntime::load_in_place(std::span<std::uint8_t> buffer,
                                                                          const denoise::DenoiseParams& params,
                                                                          const EngineTiming& timing) {
  auto opened = open_sealed_model(buffer);
  if (!opened) return core::unexpected(std::move(opened).error());
  // The weights and description are views into the buffer, so the network has to be loaded before
  // the wipe.
  auto network = denoise::load_denoise_model(opened->weights(), opened->description());
  // Nothing deciphered outlives the loader, whatever it answered.
  wipe_deciphered(buffer);
  if (!network) return core::unexpected("vexilor backend: " + network.error());

  const bool portable = kernel_label() == kKernelFloat;
  auto engine = denoise::DenoiseEngine::create(
      params, std::make_unique<denoise::DenoiseNetwork>(std::move(network).value()));
  if (!engine) return core::unexpected("vexilor init: " + engine.error());
  if (portable) {
    if (auto qualified = qualify_portable_kernel(*engine, timing); !qualified) {
      return core::unexpected(std::move(qualified).error());
    }
  }
  return VexilorRuntime{std::move(engine).value(), 0, SpeechHint::unknown, 0, params};
}

} // namespace vorn::vexilor
