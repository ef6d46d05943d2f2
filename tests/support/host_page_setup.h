#pragma once

// A page host whose command table, managed state and (when asked) shell hooks
// are the host's own: every module's bodies registered through the
// composition root, for suites that drive the host's commands from the main
// page. The bodies find the running application through one handle slot,
// filled when the shell is set up.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "app/command_registry.h"
#include "app/managed_state.h"
#include "app/shell_hooks.h"
#include "page_invoke_fixture.h"

namespace vorn::testing {

struct HostPageOptions {
  // Adjusts the dependencies before the bodies are registered (a device double, say).
  std::function<void(CommandDeps&)> adjust_deps;
  // The shell hooks to install and bind as the host does; none installs none.
  std::optional<HookServices> hooks;
};

[[nodiscard]] inline PageHostSetup host_page_setup(HostPageOptions options = {}) {
  auto slot = std::make_shared<AppHandleSlot>();
  PageHostSetup setup;
  setup.denoise_state = false;  // the host's own managed state holds it
  setup.register_bodies = [slot, adjust = std::move(options.adjust_deps)](
                              CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path& dir) {
    CommandDeps deps;
    deps.runtime = &runtime;
    deps.app = slot;
    deps.app_data_dir = [dir]() -> core::DirResult { return dir; };
    if (adjust) adjust(deps);
    auto registered = register_command_bodies(bodies, deps);
    ASSERT_TRUE(registered) << registered.error();
  };
  setup.adjust_builder = [slot, hooks = std::move(options.hooks)](shell::AppBuilder& builder, core::Runtime& runtime) {
    manage_module_state(builder);
    // Like the host's, they live for the process.
    std::shared_ptr<ShellHooks>* installed = nullptr;
    if (hooks) {
      installed = new std::shared_ptr<ShellHooks>(std::make_shared<ShellHooks>(*hooks, runtime));
      install_shell_hooks(builder, *installed);
    }
    // The shell has one set-up hook: it fills the slot and binds the hooks.
    builder.on_setup([slot, installed](shell::App& app) -> shell::Result<void> {
      slot->set(app);
      if (installed != nullptr) (*installed)->bind(app);
      return {};
    });
  };
  return setup;
}

} // namespace vorn::testing
