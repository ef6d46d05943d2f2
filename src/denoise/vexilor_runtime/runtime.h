#pragma once

// The Vexilor runtime: turns a sealed model container into a running denoise
// engine for the microphone pump. The build opens the container, loads the
// network, wipes the deciphered bytes, builds the engine and, when the
// machine can only run the portable float kernel, times 32 hops of a
// synthetic signal (8 warm-up hops, 24 timed) and refuses a kernel that needs
// more than 6 ms per 10 ms hop or does not process cleanly. The AVX2 integer
// kernel is admitted without timing.
//
// The runtime adds no wrapper around the engine: the pump drives
// `engine.process_hop`, `set_strength` and `reset` itself and keeps the
// per-run fields below.
//
// Built and used on the microphone pump's thread; no locks. The processor
// feature cache and the model name are process-wide and filled once.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vorn/core/clock.h"
#include "vorn/core/expected.h"
#include "vorn/denoise/engine.h"

namespace vorn::vexilor {

inline constexpr std::string_view kKernelAvx2 = "avx2-int8";
inline constexpr std::string_view kKernelFloat = "float";
inline constexpr std::string_view kQualificationFailedText = "Vexilor portable-kernel qualification failed";
inline constexpr std::string_view kQualificationBypassedText = "Vexilor portable-kernel qualification bypassed audio";

enum class SpeechHint : std::uint8_t { unknown, no, yes };

// How the build and the stage measure the engine. Product code uses the
// defaults; tests put time on a clock they drive and may stand in for the
// kernel's outcome.
struct EngineTiming {
  // The monotonic clock the hops are timed on; null means the steady clock.
  const core::Clock* clock = nullptr;
  // Tests only: called right after every engine hop with its result and
  // answering the result to use; it may move the test's clock to make the
  // hop take that long.
  std::function<bool(bool ok)> after_hop;
};

// "avx2-int8" when the processor has AVX2 and FMA, else "float" (the rule the
// network picks its kernel by).
[[nodiscard]] std::string_view kernel_label();

// The sealed model the program carries: empty when the build sealed none.
[[nodiscard]] std::span<const std::uint8_t> builtin_sealed_model();

// The built-in model's name, read once per process; "vorn-ns" when none can be read.
[[nodiscard]] const std::string& model_name();

struct VexilorRuntime {
  denoise::DenoiseEngine engine;
  std::uint32_t healthy_hops = 0;  // saturating
  SpeechHint speech_hint = SpeechHint::unknown;
  std::uint64_t last_bypass_count = 0;
  denoise::DenoiseParams params;

  // Copies the container into a private buffer and builds from it.
  [[nodiscard]] static core::Expected<VexilorRuntime, std::string> load(
      std::span<const std::uint8_t> sealed, const denoise::DenoiseParams& params, const EngineTiming& timing = {});

  // Builds from `buffer`, deciphering it in place; every deciphered byte is
  // zero again when this returns, whatever the outcome.
  [[nodiscard]] static core::Expected<VexilorRuntime, std::string> load_in_place(
      std::span<std::uint8_t> buffer, const denoise::DenoiseParams& params, const EngineTiming& timing = {});
};

// Times the portable kernel on 32 hops of 0.01 (the last 24 timed, against
// 144 ms) and resets the engine when it passes.
[[nodiscard]] core::Expected<void, std::string> qualify_portable_kernel(denoise::DenoiseEngine& engine,
                                                                        const EngineTiming& timing);

// The clock of a timing: its own, or the process's steady clock.
[[nodiscard]] const core::Clock& timing_clock(const EngineTiming& timing);

} // namespace vorn::vexilor
