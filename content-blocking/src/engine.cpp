// The engine's life: built from list texts through its draft, then read in
// place in the cache form, as a load from the cache is.
#include "vorn/content_blocking/engine.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "draft.h"
#include "engine_impl.h"

namespace vorn::content_blocking {

using namespace detail;

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

// A build writes its index in the cache form and reads it in place, as a
// load from the cache does: one form for checks, whichever way it came.
Engine Engine::from_lists(const std::vector<std::string_view>& lists, const IncludeReader& include) {
  std::vector<ListReport> reports;
  std::size_t regex_compiles = 0, regex_compile_work = 0;
  Storage sealed;
  {
    // The index is written where the engine reads it, sized ahead; the
    // draft lets go of what it read from the lists as it is written.
    Draft draft;
    draft.build(lists, include);
    CacheWriter w;
    std::move(draft).save(w);
    reports = std::move(draft.stats.lists);
    regex_compiles = draft.stats.regex_compiles;
    regex_compile_work = draft.stats.regex_compile_work;
    sealed = sealed_storage(std::move(w));
  }
  Engine e;
  if (!e.impl_->adopt(std::move(sealed), true)) e.impl_ = std::make_unique<Impl>();
  e.impl_->stats.lists = std::move(reports);
  e.impl_->stats.regex_compiles = regex_compiles;
  e.impl_->stats.regex_compile_work = regex_compile_work;
  return e;
}

const BuildStats& Engine::stats() const { return impl_->stats; }
bool Engine::empty() const { return impl_->stats.network_rules == 0 && impl_->cosmetic.empty(); }

} // namespace vorn::content_blocking
