#include "app/command_registry.h"

#include "app/commands.h"
#include "crash_report/commands.h"
#include "desktop/commands.h"
#include "general/commands.h"
#include "local_services/commands.h"
#include "media_publish/commands.h"
#include "memtrack/commands.h"
#include "peerweave/account/commands.h"
#include "peerweave/account/secret_names.h"
#include "voice/commands.h"

namespace vorn {

core::Expected<void, std::string> register_command_bodies(CommandBodies& bodies, const CommandDeps& deps) {
  const core::Expected<void, std::string> steps[] = {
      register_app_commands(bodies, AppCommandDeps{deps.app_data_dir, deps.frame_store, deps.app}),
      register_crash_report_commands(bodies, CrashCommandDeps{deps.runtime, deps.app}),
      register_memtrack_commands(bodies, MemtrackCommandDeps{}),
      register_general_commands(bodies, GeneralCommandDeps{deps.app_data_dir, deps.runtime, deps.env, deps.roots,
                                                           deps.proc_root, deps.download_scope,
                                                           deps.download_allow_file, deps.app, deps.make_notifier}),
      register_peerweave_account_commands(bodies,
                                          PeerweaveAccountCommandDeps{deps.app_data_dir, deps.runtime, deps.keychain}),
      register_desktop_commands(
          bodies, DesktopCommandDeps{std::make_shared<CredentialStore>(
                      deps.app_data_dir,
                      deps.keychain ? deps.keychain : make_system_keychain(std::string(kKeychainService))),
                                             deps.app, deps.runtime}),
      register_voice_commands(bodies, VoiceCommandDeps{}),
      register_media_publish_commands(bodies, MediaPublishCommandDeps{}),
      register_local_services_commands(bodies, LocalServicesCommandDeps{}),
  };
  for (const auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

} // namespace vorn
