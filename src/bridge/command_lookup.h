#pragma once

// Finding a command by the name an invoke carries: exact, case-sensitive byte
// comparison, no trimming or normalisation. Names shorter than 8 or longer
// than 40 bytes are refused by a length gate before any comparison. The lookup
// never allocates. Any thread.

#include <optional>
#include <string_view>

#include "bridge/command_declarations.h"
#include "bridge/command_kinds.h"

namespace vorn {

inline constexpr std::size_t kShortestCommandName = 8;
inline constexpr std::size_t kLongestCommandName = 40;

// The declared command of exactly this name, or none.
[[nodiscard]] std::optional<CommandId> find_command(std::string_view name) noexcept;

// The declaration row of a command found by find_command.
[[nodiscard]] const CommandDecl& command_decl(CommandId id) noexcept;

} // namespace vorn
