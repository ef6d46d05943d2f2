#pragma once

// Invokes commands as a page in the window `main` does, through the dispatcher.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/command_bodies.h"
#include "bridge/command_dispatcher.h"

namespace vorn::test_invoke {

class MainSite final : public CallSite {
 public:
  bool calling_window_qualifies() const override { return true; }
  bool has_managed_state(ManagedState) const override { return true; }
  std::string window_label() const override { return "main"; }
};

inline CommandAnswer invoke(const CommandBodies& bodies, const std::string& name,
                            const nlohmann::json& args = nlohmann::json::object()) {
  CommandDispatcher dispatcher(bodies, [](std::function<void()> job) { job(); });
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = promise->get_future();
  CommandCall call{{name, args, {}, std::make_shared<MainSite>()},
                   Reply([promise](CommandAnswer a) { promise->set_value(std::move(a)); }),
                   std::nullopt};
  EXPECT_TRUE(dispatcher.dispatch(std::move(call))) << name;
  // A guard against a lost answer, not a measure.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return CommandAnswer::error("<no answer>");
  }
  return answer.get();
}

} // namespace vorn::test_invoke
