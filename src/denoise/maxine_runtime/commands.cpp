#include "denoise/maxine_runtime/commands.h"

#include "bridge/command_binder.h"
#include "denoise/maxine_runtime/installer.h"
#include "denoise/maxine_runtime/status.h"
#include "denoise/maxine_runtime/uninstall.h"

namespace vorn {

namespace {

using Deps = MaxineRuntimeCommandDeps;
using Inv = CommandInvocation;

constexpr std::string_view kRepairNeedsArch = "repair requires a known arch (no install record and no GPU detected)";

core::Expected<void, std::string> maxine_probe_body(const Deps&, const Inv&) {
  return core::unexpected(std::string(maxine::kWindowsOnly));
}

// The install does not check `arch`: the installer decides what it names.
void maxine_runtime_install_body(const Deps& d, const Inv& inv, std::optional<std::string> arch) {
  answer_from_pool(inv, d.runtime, [host = maxine_host_of(d), arch = std::move(arch)] {
    return binder_detail::to_answer_of(maxine::install_maxine_runtime(host, arch));
  });
}

// The generation on record, else the detected one; the record is read on the
// pool with the install, never on the caller's thread.
core::Expected<maxine::MaxineRuntimeStatus, std::string> repair(const maxine::MaxineHost& host) {
  auto dir = maxine::maxine_runtime_dir(host);
  if (!dir) return core::unexpected(std::move(dir).error());
  std::optional<maxine::GpuArch> arch;
  if (const auto record = maxine::read_install_record(dir.value())) arch = maxine::parse_gpu_arch(record->arch);
  if (!arch) arch = maxine::detect_gpu_generation().arch;
  if (!arch) return core::unexpected(std::string(kRepairNeedsArch));
  return maxine::install_maxine_runtime(host, std::string(maxine::gpu_arch_name(*arch)));
}

void maxine_runtime_repair_body(const Deps& d, const Inv& inv) {
  answer_from_pool(inv, d.runtime,
                   [host = maxine_host_of(d)] { return binder_detail::to_answer_of(repair(host)); });
}

core::Expected<maxine::MaxineRuntimeStatus, std::string> maxine_runtime_status_body(const Deps& d, const Inv&) {
  return maxine::maxine_runtime_status(maxine_host_of(d));
}

core::Expected<void, std::string> maxine_runtime_uninstall_body(const Deps& d, const Inv&) {
  return maxine::uninstall_maxine_runtime(maxine_host_of(d));
}

} // namespace

maxine::MaxineHost maxine_host_of(const MaxineRuntimeCommandDeps& deps) {
  maxine::MaxineHost host;
  host.app_data_dir = deps.app_data_dir;
  host.emit = [slot = deps.app](std::string_view event, const nlohmann::json& payload) {
    if (auto app = app_of(slot)) (void)app->emit(event, payload);
  };
  if (deps.remove_tree) host.remove_tree = deps.remove_tree;
  host.settings = deps.settings;
  return host;
}

core::Expected<void, std::string> register_maxine_runtime_commands(CommandBodies& bodies,
                                                                  const MaxineRuntimeCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&maxine_probe_body>("maxine_probe")
      .row<&maxine_runtime_install_body>("maxine_runtime_install", {"arch"})
      .row<&maxine_runtime_repair_body>("maxine_runtime_repair")
      .row<&maxine_runtime_status_body>("maxine_runtime_status")
      .row<&maxine_runtime_uninstall_body>("maxine_runtime_uninstall");
  return bind.result();
}

} // namespace vorn
