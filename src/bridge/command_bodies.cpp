#include "bridge/command_bodies.h"

#include "bridge/command_lookup.h"

namespace vorn {
namespace {

std::optional<CommandId> body_owner(CommandId id) {
  for (const auto& shared : kSharedBodies) {
    if (command_decl(id).name == shared.command) return find_command(shared.body_of);
  }
  return id;
}

void answer_native_voice_capability(CommandInvocation& inv) {
  inv.reply.send(CommandAnswer::value({{"platform", "linux"},
                                       {"available", true},
                                       {"incoming_voice_balance", true},
                                       {"native_video", true},
                                       {"native_screen_audio", true},
                                       {"native_screen_audio_selection", true},
                                       {"per_person_outputs", true},
                                       {"native_camera", true},
                                       {"native_media_share", true}}));
}

void answer_unsupported(CommandInvocation& inv) {
  inv.reply.send(CommandAnswer::value("unsupported"));
}

void answer_null(CommandInvocation& inv) { inv.reply.send(CommandAnswer::value(nullptr)); }

void answer_windows_only(CommandInvocation& inv) {
  inv.reply.send(CommandAnswer::error("windows only"));
}

void answer_empty_list(CommandInvocation& inv) {
  inv.reply.send(CommandAnswer::value(nlohmann::json::array()));
}

void answer_gpu_capabilities(CommandInvocation& inv) {
  nlohmann::json record = nlohmann::json::object();
  record["vendor"] = 0;
  record["adapterName"] = "";
  record["supportsMaxinePrefilter"] = false;
  record["arch"] = nullptr;
  record["detectionConfidence"] = "unsupported";
  record["reason"] = "Studio mode is Windows-only";
  record["driverVersion"] = nullptr;
  inv.reply.send(CommandAnswer::value(record));
}

} // namespace

core::Expected<void, std::string> CommandBodies::register_body(std::string_view name,
                                                               CommandBody body,
                                                               BodyThread thread) {
  const auto id = find_command(name);
  if (!id) return core::unexpected("no command is declared as " + std::string(name));
  if (body == nullptr) return core::unexpected("a body is needed for " + std::string(name));
  if (bodies_[*id] != nullptr) {
    return core::unexpected(std::string(name) + " already has a body");
  }
  bodies_[*id] = body;
  threads_[*id] = thread;
  return {};
}

CommandBody CommandBodies::body_for(CommandId id) const noexcept {
  const auto owner = body_owner(id);
  return owner ? bodies_[*owner] : nullptr;
}

BodyThread CommandBodies::thread_for(CommandId id) const noexcept {
  const auto owner = body_owner(id);
  return owner ? threads_[*owner] : BodyThread::caller;
}

std::vector<std::string_view> CommandBodies::missing_bodies() const {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto id = static_cast<CommandId>(i);
    if (command_decl(id).kind == RoutineKind::constant) continue;
    if (body_for(id) == nullptr) missing.push_back(command_decl(id).name);
  }
  return missing;
}

std::string not_available_text(std::string_view name) {
  return std::string(name) + " is not available yet";
}

void register_fixed_answer_bodies(CommandBodies& bodies) {
  // Each is registered once at start-up; a second call reports and changes nothing.
  (void)bodies.register_body("native_voice_capability", answer_native_voice_capability);
  (void)bodies.register_body("user_notification_state", answer_unsupported);
  (void)bodies.register_body("list_capture_windows", answer_null);
  (void)bodies.register_body("compact_shell_heaps", answer_windows_only);
  (void)bodies.register_body("detect_performance_gpu_adapters", answer_empty_list);
  (void)bodies.register_body("detect_gpu_capabilities", answer_gpu_capabilities);
}

} // namespace vorn
