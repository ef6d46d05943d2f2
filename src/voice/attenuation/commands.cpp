#include "voice/attenuation/commands.h"

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "bridge/command_tasks.h"

namespace vorn {

namespace {

using Deps = AttenuationCommandDeps;
using Inv = CommandInvocation;
using attenuation::AttenuationService;

constexpr std::string_view kConfigure = "attenuation_configure";
constexpr std::string_view kNotAvailableText = "per-app volume is not available on this system";

struct AttenuationCapability {
  bool supported = false;
};

constexpr auto json_describe(const AttenuationCapability*) {
  return core::json_record<AttenuationCapability>(
      "AttenuationCapability", core::UnknownFields::skip,
      core::json_field("supported", &AttenuationCapability::supported));
}

AttenuationService& service_of(const Deps& d) {
  return d.service ? *d.service : *attenuation::process_attenuation();
}

std::optional<std::filesystem::path> data_dir_of(const Deps& d) {
  if (!d.app_data_dir) return std::nullopt;
  auto dir = d.app_data_dir();
  if (!dir) return std::nullopt;
  return std::move(dir).value();
}

AttenuationCapability attenuation_capability_body(const Deps& d, const Inv&) {
  return {attenuation::probe_app_volume_support(d.pulse_library)};
}

core::Expected<void, std::string> attenuation_configure_body(const Deps& d, const Inv&, nlohmann::json config) {
  auto bound = core::json_bind<attenuation::Config>(config);
  if (!bound) return core::unexpected(invalid_args_text("config", kConfigure, bound.error().text()));
  service_of(d).configure(data_dir_of(d), std::move(bound).value());
  return {};
}

std::nullptr_t attenuation_signal_body(const Deps& d, const Inv&, bool speaking) {
  service_of(d).send(attenuation::message::Signal{speaking});
  return nullptr;
}

std::nullptr_t attenuation_end_body(const Deps& d, const Inv&) {
  service_of(d).send(attenuation::message::End{});
  return nullptr;
}

void attenuation_apps_body(const Deps& d, const Inv& inv) {
  auto sender = service_of(d).ensure_worker(data_dir_of(d));
  if (!sender) return inv.reply.send(CommandAnswer::error(std::string(kNotAvailableText)));
  answer_from_pool(inv, d.runtime, [sender = std::move(*sender)] {
    return binder_detail::to_answer_of(attenuation::list_attenuation_apps(sender));
  });
}

} // namespace

core::Expected<void, std::string> register_attenuation_commands(CommandBodies& bodies,
                                                                const AttenuationCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&attenuation_capability_body>("attenuation_capability")
      .row<&attenuation_configure_body>("attenuation_configure", {"config"})
      .row<&attenuation_signal_body>("attenuation_signal", {"speaking"})
      .row<&attenuation_end_body>("attenuation_end")
      .row<&attenuation_apps_body>("attenuation_apps");
  return bind.result();
}

} // namespace vorn
