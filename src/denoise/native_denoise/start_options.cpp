/*
 * Turns the keyed JSON of a start request into a NativeDenoiseStartOptions. One ArgumentReader is
 * taken through the keys in order and holds on to the first error, so the reads run straight on
 * and the error is tested once after them. Past that test the defaults are filled in, the two
 * parameter records are reduced to one and the voice effect is resolved against its preset.
 */
#include "denoise/native_denoise/start_options.h"

#include "bridge/command_binding.h"

namespace vorn {

namespace {

// The invoke's arguments read one after another by key, as the bridge binds
// declared ones: the first failure is kept and later reads do nothing.
class ArgumentReader {
 public:
  explicit ArgumentReader(const nlohmann::json& payload) : payload_(payload) {}

  // `T` must be the type that `bind_value` yields for `kind`, or std::get throws. An empty result
  // can mean absent, null or failed; only `error()` tells a failure from the rest.
  template <typename T>
  std::optional<T> scalar(std::string_view key, ValueKind kind, bool required = false) {
    const nlohmann::json* given = find(key);
    // Keeps the earliest failure: with a wrongly typed deviceIdHint and no sampleRate, the error
    // names deviceIdHint, which is read first.
    if (!error_.empty()) return std::nullopt;
    // Null counts as absent, so a null sampleRate fails just as a missing one does.
    if (given == nullptr || given->is_null()) {
      if (required) {
        fail(key, "command " + std::string(kStartNativeDenoise) + " missing required key " + std::string(key));
      }
      return std::nullopt;
    }
    auto bound = bind_value(ValueType{kind, nullptr, nullptr, nullptr, {}}, *given);
    if (!bound) {
      fail(key, bound.error());
      return std::nullopt;
    }
    return std::get<T>(*bound);
  }

  // Like `scalar`, but for arguments that `read` parses into a whole record; these are never
  // required.
  template <typename T, typename Read>
  std::optional<T> record(std::string_view key, Read read) {
    const nlohmann::json* given = find(key);
    if (!error_.empty() || given == nullptr || given->is_null()) return std::nullopt;
    auto value = read(*given);
    if (!value) {
      fail(key, value.error());
      return std::nullopt;
    }
    return std::move(value).value();
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // A payload that is not an object looks like one with no keys, so `[]` ends in the missing
  // sampleRate error.
  const nlohmann::json* find(std::string_view key) const {
    if (!payload_.is_object()) return nullptr;
    const auto it = payload_.find(std::string(key));
    return it == payload_.end() ? nullptr : &*it;
  }
  void fail(std::string_view key, std::string_view reason) {
    error_ = invalid_args_text(key, kStartNativeDenoise, reason);
  }

  // Held by reference, so the payload must outlive the reader.
  const nlohmann::json& payload_;
  // Empty means no failure so far; both read methods test it before they bind anything.
  std::string error_;
};

} // namespace

core::Expected<denoise::DenoiseParams, std::string> read_denoise_params(const nlohmann::json& value) {
  auto params = core::json_bind<denoise::DenoiseParams>(value);
  if (!params) return core::unexpected(params.error().text());
  return *params;
}

core::Expected<denoise::DenoiseParams, std::string> read_denoise_params_text(std::string_view text) {
  auto params = core::json_read<denoise::DenoiseParams>(text);
  if (!params) return core::unexpected(params.error().text());
  return *params;
}

core::Expected<NativeDenoiseStartOptions, std::string> bind_start_options(const nlohmann::json& payload) {
  ArgumentReader args(payload);
  using K = ValueKind;
  // The order of these reads decides which of several bad arguments is reported, so a new key
  // belongs at its declared place.
  auto device_id = args.scalar<std::string>("deviceIdHint", K::text);
  auto device_label = args.scalar<std::string>("deviceLabelHint", K::text);
  auto endpoint_id = args.scalar<std::string>("deviceEndpointIdHint", K::text);
  auto output_label = args.scalar<std::string>("outputDeviceLabelHint", K::text);
  auto sample_rate = args.scalar<std::uint32_t>("sampleRate", K::u32, /*required=*/true);
  auto hybrid = args.scalar<bool>("hybrid", K::boolean);
  auto engine = args.scalar<std::string>("engine", K::text);
  auto echo_cancel_native = args.scalar<bool>("echoCancelNative", K::boolean);
  auto ns_wanted = args.scalar<bool>("nsWanted", K::boolean);
  auto browser_ns = args.scalar<bool>("browserNsActive", K::boolean);
  auto browser_aec = args.scalar<bool>("browserAecActive", K::boolean);
  auto aec_delay = args.scalar<std::uint32_t>("aecInitialDelayMs", K::u32);
  // Bound so that a wrong type fails the start; they enter no field.
  (void)args.scalar<bool>("aiDenoise", K::boolean);
  (void)args.scalar<std::uint32_t>("aiDenoiseMix", K::u8);
  auto leveler = args.scalar<bool>("leveler", K::boolean);
  auto diag_tap = args.scalar<bool>("diagTap", K::boolean);
  auto vexilor = args.record<denoise::DenoiseParams>("vexilor", read_denoise_params);
  auto keyboard_assist = args.scalar<bool>("keyboardAssist", K::boolean);
  auto neural = args.record<denoise::DenoiseParams>("neural", read_denoise_params);
  auto voice_fx = args.record<VoiceFxRequest>("voiceFx", read_voice_fx_request);
  auto buffer_request_id = args.scalar<std::string>("bufferRequestId", K::text);
  // Must stay ahead of `*sample_rate` below: with no error recorded, the required read is known to
  // have given a value.
  if (!args.error().empty()) return core::unexpected(args.error());

  // The length is in bytes, not characters: 128 pass, 129 are refused. An absent id is accepted,
  // an empty one is not.
  if (buffer_request_id &&
      (buffer_request_id->empty() || buffer_request_id->size() > kMaxBufferRequestIdBytes)) {
    return core::unexpected(std::string(kInvalidBufferRequestIdText));
  }

  NativeDenoiseStartOptions options;
  options.device_id_hint = std::move(device_id);
  options.device_label_hint = std::move(device_label);
  options.device_endpoint_id_hint = std::move(endpoint_id);
  options.output_device_label_hint = std::move(output_label);
  options.sample_rate = *sample_rate;
  options.hybrid = hybrid;
  options.engine = parse_denoise_engine(engine ? std::optional<std::string_view>(*engine) : std::nullopt);
  options.echo_cancel_native = echo_cancel_native.value_or(false);
  options.ns_wanted = ns_wanted.value_or(false);
  // The only switch here that is on when absent.
  options.browser_ns_active = browser_ns.value_or(true);
  options.browser_aec_active = browser_aec.value_or(false);
  // A delay above the limit is dropped, neither clamped nor refused: 500 is kept, 501 leaves the
  // field empty.
  if (aec_delay && *aec_delay <= kMaxAecInitialDelayMs) options.aec_initial_delay_ms = aec_delay;
  options.leveler = leveler.value_or(false);
  options.diag_tap = diag_tap.value_or(false);
  // `vexilor` wins over `neural`; the keyboard switch is always the separate argument.
  const auto& source = vexilor ? vexilor : neural;
  // The record is taken whole, never mixed field by field. With both given, `neural` has been
  // checked but has no effect; with neither, the defaults of DenoiseParams stay.
  if (source) options.params = *source;
  // Has to follow the copy above, which would overwrite it. An absent argument turns the switch
  // off even if the chosen record had it on.
  options.params.keyboard_assist = keyboard_assist.value_or(false);
  if (voice_fx) options.voice_fx = resolve_voice_fx(*voice_fx);
  options.buffer_request_id = std::move(buffer_request_id);
  return options;
}

} // namespace vorn
