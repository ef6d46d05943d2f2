#include "mini_browser/commands.h"

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "mini_browser/browser.h"
#include "mini_browser/opener_worker.h"
#include "mini_browser/system_opener.h"
#include "mini_browser/url_rules.h"

namespace vorn {

namespace {

using Deps = MiniBrowserCommandDeps;
using Inv = CommandInvocation;

// Runs `work` on the main thread and answers with what it returns.
template <class Work>
void on_main(const Deps& d, const Inv& inv, Work work) {
  answer_on_main(d.app, inv, std::move(work));
}


void create_body(const Deps& d, const Inv& inv, std::string label, std::string url, double x, double y, double w,
                 double h, std::optional<bool> incognito, std::optional<std::string> anchor, std::optional<bool> dark,
                 std::optional<double> viewport_w, std::optional<double> viewport_h) {
  CreateArgs args{std::move(label), std::move(url), x, y, w, h, incognito.value_or(false),
                  anchor.value_or("main"), dark.value_or(false), viewport_w, viewport_h};
  on_main(d, inv, [args](const shell::App& app) { return mini_browser_create(app, args); });
}

void navigate_body(const Deps& d, const Inv& inv, std::string label, std::string url) {
  on_main(d, inv, [label, url](const shell::App& app) { return mini_browser_navigate(app, label, url); });
}
void go_back_body(const Deps& d, const Inv& inv, std::string label) {
  on_main(d, inv, [label](const shell::App& app) { return mini_browser_go_back(app, label); });
}
void go_forward_body(const Deps& d, const Inv& inv, std::string label) {
  on_main(d, inv, [label](const shell::App& app) { return mini_browser_go_forward(app, label); });
}
void reload_body(const Deps& d, const Inv& inv, std::string label) {
  on_main(d, inv, [label](const shell::App& app) { return mini_browser_reload(app, label); });
}
void resize_body(const Deps& d, const Inv& inv, std::string label, double x, double y, double w, double h,
                 std::optional<std::string> anchor, std::optional<double> viewport_w,
                 std::optional<double> viewport_h) {
  on_main(d, inv, [=](const shell::App& app) {
    return mini_browser_resize(app, label, FollowerRect{x, y, w, h}, anchor, viewport_w, viewport_h);
  });
}
void set_visible_body(const Deps& d, const Inv& inv, std::string label, bool visible) {
  on_main(d, inv, [label, visible](const shell::App& app) { return mini_browser_set_visible(app, label, visible); });
}
void destroy_body(const Deps& d, const Inv& inv, std::string label) {
  on_main(d, inv, [label](const shell::App& app) {
    mini_browser_destroy(app, label);
    return nullptr;
  });
}
void toggle_paused_body(const Deps& d, const Inv& inv, std::string label) {
  on_main(d, inv, [label](const shell::App& app) { return mini_browser_toggle_adblock_paused(app, label); });
}
void reset_count_body(const Deps& d, const Inv& inv, std::string label) {
  on_main(d, inv, [label](const shell::App& app) {
    mini_browser_reset_blocked_count(app, label);
    return nullptr;
  });
}
void set_incognito_body(const Deps& d, const Inv& inv, std::string label, bool incognito) {
  on_main(d, inv,
          [label, incognito](const shell::App& app) { return mini_browser_set_incognito(app, label, incognito); });
}
void toggle_reader_body(const Deps& d, const Inv& inv, std::string label) {
  on_main(d, inv, [label](const shell::App& app) { return mini_browser_toggle_reader(app, label); });
}
void set_muted_body(const Deps& d, const Inv& inv, std::string label, bool muted) {
  on_main(d, inv, [label, muted](const shell::App& app) { return mini_browser_set_muted(app, label, muted); });
}
void set_dark_body(const Deps& d, const Inv& inv, std::string label, bool enabled) {
  on_main(d, inv,
          [label, enabled](const shell::App& app) { return mini_browser_set_dark_mode(app, label, enabled); });
}
void get_stats_body(const Deps& d, const Inv& inv, std::string label) {
  on_main(d, inv, [label](const shell::App& app) { return mini_browser_get_stats(app, label); });
}

// Answered once a program has taken the link or every one has refused it.
void open_external_url_body(const Deps& d, const Inv& inv, std::string url) {
  if (!is_openable_link(url)) {
    inv.reply.send(CommandAnswer::error(std::string(kOnlyHttpOrSteam)));
    return;
  }
  auto app = app_of(d.app);
  auto* worker = app ? app->try_state<OpenerWorker>() : nullptr;
  if (worker == nullptr) {
    inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
    return;
  }
  const bool queued = worker->submit(
      std::move(url),
      [reply = inv.reply](OpenerWorker::Outcome outcome) { reply.send(binder_detail::to_answer_of(std::move(outcome))); },
      *app);
  if (!queued) inv.reply.send(CommandAnswer::error(std::string(kOpenerBusy)));
}

core::Expected<std::string, std::string> resolve_url_body(const Deps&, const Inv&, std::string url) {
  return mini_browser::mini_browser_resolve_url(url);
}

} // namespace

core::Expected<void, std::string> register_mini_browser_commands(CommandBodies& bodies, const Deps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&create_body>("mini_browser_create",
                         {"label", "url", "x", "y", "w", "h", "incognito", "anchor", "dark", "viewportW", "viewportH"})
      .row<&navigate_body>("mini_browser_navigate", {"label", "url"})
      .row<&go_back_body>("mini_browser_go_back", {"label"})
      .row<&go_forward_body>("mini_browser_go_forward", {"label"})
      .row<&reload_body>("mini_browser_reload", {"label"})
      .row<&resize_body>("mini_browser_resize", {"label", "x", "y", "w", "h", "anchor", "viewportW", "viewportH"})
      .row<&set_visible_body>("mini_browser_set_visible", {"label", "visible"})
      .row<&destroy_body>("mini_browser_destroy", {"label"})
      .row<&toggle_paused_body>("mini_browser_toggle_adblock_paused", {"label"})
      .row<&reset_count_body>("mini_browser_reset_blocked_count", {"label"})
      .row<&set_incognito_body>("mini_browser_set_incognito", {"label", "incognito"})
      .row<&toggle_reader_body>("mini_browser_toggle_reader", {"label"})
      .row<&set_muted_body>("mini_browser_set_muted", {"label", "muted"})
      .row<&set_dark_body>("mini_browser_set_dark_mode", {"label", "enabled"})
      .row<&get_stats_body>("mini_browser_get_stats", {"label"})
      .row<&resolve_url_body>("mini_browser_resolve_url", {"url"})
      .row<&open_external_url_body>("open_external_url", {"url"});
  return bind.result();
}

} // namespace vorn
