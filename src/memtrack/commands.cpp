#include "memtrack/commands.h"

#include "bridge/command_binder.h"
#include "memtrack/memtrack.h"

namespace vorn {

namespace {

using Deps = MemtrackCommandDeps;
using Inv = CommandInvocation;

AllocationStats shell_alloc_stats_body(const Deps&, const Inv&) { return shell_alloc_stats(); }

std::vector<SmallAllocationGroup> shell_small_alloc_report_body(const Deps&, const Inv&) {
  return shell_small_alloc_report();
}

// Heap compaction is a Windows facility.
CommandAnswer compact_shell_heaps_body(const Deps&, const Inv&) { return CommandAnswer::error("windows only"); }

} // namespace

core::Expected<void, std::string> register_memtrack_commands(CommandBodies& bodies,
                                                             const MemtrackCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&shell_alloc_stats_body>("shell_alloc_stats")
      .row<&shell_small_alloc_report_body>("shell_small_alloc_report")
      .row<&compact_shell_heaps_body>("compact_shell_heaps");
  return bind.result();
}

} // namespace vorn
