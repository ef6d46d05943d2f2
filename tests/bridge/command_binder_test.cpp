#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/command_binder.h"
#include "bridge/command_dispatcher.h"

namespace vorn {
namespace {

struct Deps {
  std::string prefix;
};

class MainSite final : public CallSite {
 public:
  bool calling_window_qualifies() const override { return true; }
  bool has_managed_state(ManagedState) const override { return true; }
  std::string window_label() const override { return "main"; }
};

// `mark_exit_intent` is declared with one keyed text `kind`; `desktop_log` with
// `level`, `message` and an optional `context`.
std::string kind_body(const Deps& d, const CommandInvocation&, std::string kind) { return d.prefix + kind; }
std::string number_body(const Deps&, const CommandInvocation&, std::uint32_t) { return ""; }
std::string optional_kind_body(const Deps&, const CommandInvocation&, std::optional<std::string>) { return ""; }
std::string no_args_body(const Deps&, const CommandInvocation&) { return ""; }
core::Expected<std::vector<std::string>, std::string> log_body(const Deps&, const CommandInvocation&,
                                                               std::string level, std::string message,
                                                               std::optional<std::string> context) {
  if (level == "bad") return core::unexpected(std::string("bad level"));
  return std::vector<std::string>{level, message, context.value_or("<none>")};
}

TEST(CommandBinder, RefusesRowsThatDisagreeWithTheDeclarationNamingTheCommand) {
  struct Case {
    const char* what;
    core::Expected<void, std::string> (*bind)(CommandBodies&);
    const char* error;
  };
  const Case cases[] = {
      {"wrong key",
       [](CommandBodies& b) { return CommandBinder<Deps>(b, {}).row<&kind_body>("mark_exit_intent", {"kinds"}).result(); },
       "the body of mark_exit_intent reads `kinds` where its declaration has `kind`"},
      {"wrong type",
       [](CommandBodies& b) {
         return CommandBinder<Deps>(b, {}).row<&number_body>("mark_exit_intent", {"kind"}).result();
       },
       "the body of mark_exit_intent takes `kind` as another type than its declaration"},
      {"optional where required",
       [](CommandBodies& b) {
         return CommandBinder<Deps>(b, {}).row<&optional_kind_body>("mark_exit_intent", {"kind"}).result();
       },
       "the body of mark_exit_intent takes `kind` as another type than its declaration"},
      {"key left unread",
       [](CommandBodies& b) { return CommandBinder<Deps>(b, {}).row<&no_args_body>("mark_exit_intent").result(); },
       "the body of mark_exit_intent leaves `kind` of its declaration unread"},
      {"undeclared key",
       [](CommandBodies& b) {
         return CommandBinder<Deps>(b, {}).row<&kind_body>("clear_exit_intent", {"kind"}).result();
       },
       "the body of clear_exit_intent reads `kind`, which its declaration does not have"},
      {"undeclared command",
       [](CommandBodies& b) { return CommandBinder<Deps>(b, {}).row<&no_args_body>("no_such_command").result(); },
       "no command is declared as no_such_command"},
  };
  for (const auto& c : cases) {
    CommandBodies bodies;
    const auto result = c.bind(bodies);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    EXPECT_EQ(bodies.missing_bodies().size(), CommandBodies().missing_bodies().size()) << c.what;
  }
}

TEST(CommandBinder, HandsTypedArgumentsAndDependenciesToTheBodyAndWritesItsAnswer) {
  CommandBodies bodies;
  ASSERT_TRUE(CommandBinder<Deps>(bodies, Deps{"intent:"})
                  .row<&kind_body>("mark_exit_intent", {"kind"})
                  .row<&log_body>("desktop_log", {"level", "message", "context"})
                  .result());
  std::vector<std::string> answers;
  CommandDispatcher dispatcher{bodies, [](std::function<void()> job) { job(); },
                               [](std::function<void()> job) { job(); }};
  auto invoke = [&](std::string name, nlohmann::json args) {
    CommandCall call{{std::move(name), std::move(args), {}, std::make_shared<MainSite>()},
                     Reply([&](CommandAnswer a) { answers.push_back(a.text()); }), std::nullopt};
    EXPECT_TRUE(dispatcher.dispatch(std::move(call)));
  };
  invoke("mark_exit_intent", {{"kind", "user-quit"}});
  invoke("desktop_log", {{"level", "info"}, {"message", "m"}});
  invoke("desktop_log", {{"level", "info"}, {"message", "m"}, {"context", "c"}});
  invoke("desktop_log", {{"level", "bad"}, {"message", "m"}});
  invoke("desktop_log", {{"level", "info"}});
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"("intent:user-quit")", R"(["info","m","<none>"])", R"(["info","m","c"])", "bad level",
                         "invalid args `message` for command `desktop_log`: command desktop_log missing required key message"}));
}

} // namespace
} // namespace vorn
