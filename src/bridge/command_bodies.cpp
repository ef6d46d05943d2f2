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

} // namespace

core::Expected<void, std::string> CommandBodies::register_body(std::string_view name, CommandBody body) {
  const auto id = find_command(name);
  if (!id) return core::unexpected("no command is declared as " + std::string(name));
  if (body == nullptr) return core::unexpected("a body is needed for " + std::string(name));
  if (bodies_[*id] != nullptr) {
    return core::unexpected(std::string(name) + " already has a body");
  }
  bodies_[*id] = std::move(body);
  return {};
}

const CommandBody* CommandBodies::body_for(CommandId id) const noexcept {
  const auto owner = body_owner(id);
  return owner && bodies_[*owner] ? &bodies_[*owner] : nullptr;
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

} // namespace vorn
