/*
 * Drives the mini browsers, child windows that show web pages beside an anchor window with content
 * blocking applied. Commands check the label, change the per-label maps in MiniBrowserState under
 * their mutexes, then act on the window or view looked up by that label. Shell callbacks judge
 * each main-frame navigation, then count, style and record the loaded page and report to the
 * interface through events. One background worker at a time loads or refreshes the blocking
 * engine, which is dropped once no record is left. A window is built, placed and shown before its
 * record is stored, and the engine is requested after that.
 */
#include "mini_browser/browser.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "vorn/content_blocking/engine.h"
#include "mini_browser/url_rules.h"
#include "vorn/core/whatwg_url.h"

namespace vorn {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAboutBlank = "about:blank";
constexpr std::string_view kMainLabel = "main";
// Windows that are not incognito share one profile directory, `minibrowser/shared` under the
// application data directory, so they also share what that profile stores.
constexpr const char* kProfileRoot = "minibrowser";
constexpr const char* kSharedProfile = "shared";
constexpr const char* kAdblockFolder = "adblock";
// With three attempts at most, a build that keeps failing spends two of these pauses, 4 seconds,
// on top of its downloads.
constexpr auto kRetryPause = std::chrono::seconds(2);

// Null when the application holds no mini-browser state; the callers test for it before they touch
// a map or a lock.
MiniBrowserState* state_of(const shell::App& app) { return app.try_state<MiniBrowserState>(); }

// Label "a" with suffix "loaded" gives "mini-browser:a:loaded", so a listener can tell the windows
// apart by event name alone.
std::string event_name(std::string_view label, std::string_view suffix) {
  return "mini-browser:" + std::string(label) + ":" + std::string(suffix);
}

// Sends an event; a name the shell refuses (a label with a space) is left out.
void send(const shell::App& app, std::string_view label, std::string_view suffix, nlohmann::json payload) {
  (void)app.emit(event_name(label, suffix), std::move(payload));
}

std::string js_bool(bool on) { return on ? "true" : "false"; }

// The window of a mini browser: only labels of the mini-browser form, so no
// command can drive the main window or a pop-out through this module.
std::optional<shell::WebviewWindow> window_of(const shell::App& app, std::string_view label) {
  // The commands that reach a window through here report a foreign label just like a missing
  // window, as "not found".
  if (!is_mini_browser_label(label)) return std::nullopt;
  return app.window(label);
}

std::optional<shell::Webview> webview_of(const shell::App& app, std::string_view label) {
  auto window = window_of(app, label);
  if (!window) return std::nullopt;
  return window->webview();
}

// Returns a copy, so the caller can work with the shell without holding webviews_lock. The copy
// does not follow later changes: whoever wants to alter a record has to look it up again under the
// lock.
std::optional<MiniBrowserRecord> record_of(MiniBrowserState& state, std::string_view label) {
  std::lock_guard lock(state.webviews_lock);
  auto it = state.webviews.find(label);
  if (it == state.webviews.end()) return std::nullopt;
  return it->second;
}

// A label without an entry counts as light.
bool dark_of(MiniBrowserState& state, std::string_view label) {
  std::lock_guard lock(state.dark_modes_lock);
  auto it = state.dark_modes.find(label);
  return it != state.dark_modes.end() && it->second;
}

// Takes the mutex that belongs to the map, so the caller must not hold it already: std::mutex
// cannot be locked twice by one thread. A label that is absent is no error, which lets clean-up
// run over maps that were only partly filled.
template <class Map>
void erase_under(std::mutex& lock, Map& map, std::string_view label) {
  std::lock_guard guard(lock);
  if (auto it = map.find(label); it != map.end()) map.erase(it);
}

// Each missing folder of the chain is made owner-only.
MiniResult make_private_dirs(const fs::path& dir) {
  // Grows the path one part at a time: for /a/b it tries "/", "/a" and "/a/b". Mode 0700 applies
  // only to folders created here; a folder that exists keeps the permissions it has.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return core::unexpected(std::string(std::strerror(errno)));
  }
  std::error_code error;
  // mkdir also answers EEXIST when a plain file bears the name, so the finished path is checked
  // for being a directory. The error_code form reports a failed check as false instead of
  // throwing.
  if (!fs::is_directory(dir, error)) return core::unexpected(std::string("not a directory: ") + dir.string());
  return {};
}

// Nothing when the data directory is unknown; the load thread then goes straight to the download
// and the refresh thread does no work.
std::optional<fs::path> adblock_cache_dir(const shell::App& app) {
  auto data = app.path().app_data_dir();
  if (!data) return std::nullopt;
  return *data / kAdblockFolder;
}

// ---------------------------------------------------------------------------- page modes

void apply_dark_mode(const shell::Webview& view, bool on) {
  (void)view.eval(on ? "try{document.documentElement.style.colorScheme='dark';}catch(e){}"
                     : "try{document.documentElement.style.colorScheme='';}catch(e){}");
  (void)view.eval("window.__vorn && window.__vorn.setDarkMode(" + js_bool(on) + ")");
}

// The `window.__vorn &&` guard turns the call into a no-op in a document where that object does
// not exist, instead of raising a script error.
std::string reader_script(bool on) { return "window.__vorn && window.__vorn.setReaderMode(" + js_bool(on) + ")"; }

// Reaches only the media elements present in the document at this moment; ones the page adds later
// keep their own setting. A new document starts unmuted as well, which is why reapply_page_modes
// runs this again.
MiniResult apply_muted(const shell::Webview& view, bool muted) {
  auto done = view.eval("document.querySelectorAll('video,audio').forEach(function(m){m.muted=" + js_bool(muted) + "})");
  if (!done) return core::unexpected(done.error());
  return {};
}

// A fresh document carries none of the modes set on the one before it. Dark mode is sent whether
// on or off, while reader and mute are sent only when on, since off is how a new document starts.
void reapply_page_modes(MiniBrowserState& state, std::string_view label, const shell::Webview& view) {
  apply_dark_mode(view, dark_of(state, label));
  auto record = record_of(state, label);
  if (!record) return;
  if (record->reader) (void)view.eval(reader_script(true));
  if (record->muted) (void)apply_muted(view, true);
}

// ---------------------------------------------------------------------------- counts

void emit_blocked_counts(const shell::App& app, MiniBrowserState& state, std::string_view label) {
  // The two locks are taken one after the other and never together, so no lock order has to be
  // kept; the pair may therefore mix two moments. A label without an entry keeps the default of
  // BlockedCounts.
  BlockedCounts counts;
  {
    std::lock_guard lock(state.network_counts_lock);
    if (auto it = state.blocked_network_counts.find(label); it != state.blocked_network_counts.end()) {
      counts.network = it->second;
    }
  }
  {
    std::lock_guard lock(state.cosmetic_counts_lock);
    if (auto it = state.blocked_cosmetic_counts.find(label); it != state.blocked_cosmetic_counts.end()) {
      counts.cosmetic = it->second;
    }
  }
  // The counts reach the page with their keys in the record's order.
  (void)app.emit_ordered(event_name(label, "blocked"), core::json_encode(counts));
}

void count_blocked_request(const shell::App& app, MiniBrowserState& state, std::string_view label) {
  {
    std::lock_guard lock(state.network_counts_lock);
    // Indexing creates a missing entry at zero, so the first refusal under a new label reads 1.
    state.blocked_network_counts[std::string(label)] += 1;
  }
  // Called after the block has released network_counts_lock, because emit_blocked_counts takes the
  // same mutex and would otherwise deadlock.
  emit_blocked_counts(app, state, label);
}

// Sets both counts to zero rather than erasing them, then reports the zeros, so the interface
// drops the old page's numbers at once.
void reset_blocked_counts(const shell::App& app, MiniBrowserState& state, std::string_view label) {
  {
    std::lock_guard lock(state.network_counts_lock);
    state.blocked_network_counts[std::string(label)] = 0;
  }
  {
    std::lock_guard lock(state.cosmetic_counts_lock);
    state.blocked_cosmetic_counts[std::string(label)] = 0;
  }
  emit_blocked_counts(app, state, label);
}

// One style element with the page's hide selectors; selectors that could
// leave their rule never reach the sheet. Lists' page scripts are never run.
void inject_cosmetic_filters(const shell::App& app, MiniBrowserState& state, std::string_view label,
                             std::string_view page_url, const shell::Webview& view) {
  // Without an installed engine the page is left as it is. Nothing here comes back to it when an
  // engine arrives later; the next finished load gets the style.
  auto engine = state.adblock.engine();
  if (!engine) return;
  const auto resources = engine->cosmetic(page_url);
  std::string style;
  std::uint32_t n = 0;
  // Each selector gets a rule of its own: ".ad" and "#top" become
  // ".ad{display:none!important}#top{display:none!important}" with n = 2. In a joined list, one
  // selector the style parser rejects would void the whole rule; this way it voids only its own.
  for (const auto& selector : resources.hide_selectors) {
    if (!content_blocking::safe_selector(selector)) continue;
    style += selector;
    style += "{display:none!important}";
    ++n;
  }
  // With no selector left, neither an empty style element nor an event is produced. Otherwise the
  // sheet goes into the script as a JSON string, so quotes, backslashes and line breaks within
  // selectors cannot end the literal early.
  if (n == 0) return;
  (void)view.eval("(function(){var s=document.createElement('style');s.id='vorn-ab';s.textContent=" +
                  nlohmann::json(style).dump() + ";(document.head||document.documentElement).appendChild(s)})();");
  {
    // Adds the number of selectors put in the sheet, not of elements hidden: 40 selectors count as
    // 40 even if the page matches none of them.
    std::lock_guard lock(state.cosmetic_counts_lock);
    state.blocked_cosmetic_counts[std::string(label)] += n;
  }
  emit_blocked_counts(app, state, label);
}

void remove_incognito_data(const shell::App&) {
  // Incognito windows keep their profiles in memory; nothing is on disk to delete.
}

// ---------------------------------------------------------------------------- handlers

// A top-level navigation as content blocking judges it: its cleaned address
// (tracking keys removed, http raised to https), and whether a rule refuses it
// from the page the window shows. Nothing when cleaning refuses the address.
// The cleaned form only decides and names the navigation: the page still loads
// the address as requested, so an http-only site opens over http.
struct NavigationJudgement {
  std::string cleaned;
  // Meaningful only next to a cleaned address; an address that cleaning refuses yields no
  // judgement at all, and callers treat that as a refusal too.
  bool blocked = false;
};

std::optional<NavigationJudgement> judge_navigation(MiniBrowserState& state, std::string_view label,
                                                    const std::string& requested) {
  auto cleaned = mini_browser::clean_navigation_url(requested);
  if (!cleaned) return std::nullopt;
  // The source is the page on record. Without a record, as while a window is still being built,
  // the address stands as its own source, so it is judged as a navigation within itself.
  std::string source = *cleaned;
  if (auto record = record_of(state, label)) source = record->url;
  const bool blocked = state.adblock.should_block(*cleaned, source, "document", true);
  return NavigationJudgement{std::move(*cleaned), blocked};
}

// Judges main-frame navigations only: the shell tells of a web address once
// the guard has seen its request about to leave as the main frame's (stopped
// when refuses_main_document below refused it, sent on otherwise), or once its
// document answers for the main frame (a web process without the guard), and
// frames' web navigations never come here, so a frame moves neither the
// address, nor the counts, nor the page. Addresses without an answer (about:,
// mailto:, app schemes) come from any frame: frames keep their about:
// documents, the rest is refused quietly, as cleaning refuses it.
bool on_mini_browser_navigation(const shell::App& app, const std::string& label, const shell::Webview&,
                                const shell::NavigationRequest& request) {
  const std::string& requested = request.url;
  // For a frame that is not the main one, "about:blank" or "about:srcdoc" passes and "mailto:"
  // does not. The return comes before any state is read, so no count or event results.
  if (request.frame != shell::NavigationRequest::Frame::main) return requested.starts_with("about:");
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return false;
  auto judged = judge_navigation(*state, label, requested);
  if (!judged) return false;
  // A refusal leaves the record and the counts of the shown page in place, adding one to its
  // network count; the event names the cleaned address, not the requested one.
  if (judged->blocked) {
    count_blocked_request(app, *state, label);
    send(app, label, "blocked-nav", judged->cleaned);
    return false;
  }
  // Counts belong to one page, so they restart as soon as a navigation is allowed. The hide
  // selectors of the new page are added later, when its load finishes.
  reset_blocked_counts(app, *state, label);
  send(app, label, "navigating", judged->cleaned);
  return true;
}

// The decision of on_mini_browser_navigation for a main-frame navigation to
// `requested`, taken ahead (before its request leaves) and without its events
// or counts: the frame is not known yet. The same judgement, so the same
// cached answer, as the navigation handler's.
bool refuses_main_document(const shell::App& app, const std::string& label, const std::string& requested) {
  MiniBrowserState* state = state_of(app);
  // The result has the opposite sense to the navigation handler's: false here lets the request
  // leave, false there refuses it. Without state the request therefore goes out, and the
  // navigation handler is the one to turn it down.
  if (state == nullptr) return false;
  auto judged = judge_navigation(*state, label, requested);
  return !judged || judged->blocked;
}

// Second judgement of a page, made on the address that really loaded, followed by styling, page
// modes, the record and the events. The record still holds the previous page while this runs, so
// it must be read before it is overwritten near the end.
void on_mini_browser_page_load(const shell::App& app, const std::string& label, const shell::Webview& view,
                               const shell::PageLoadEvent& event) {
  // A load refused at its answer (or failed before it) left the page as it was.
  if (event.kind != shell::PageLoadEvent::Kind::finished || !event.committed) return;
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return;
  const std::string loaded = event.url;
  std::optional<std::string> previous;
  // The check that follows needs an earlier address that is known, not empty, and of another site.
  // Going from one page of a site to another page of the same site is thus never replaced here,
  // whatever the rules say.
  if (auto record = record_of(*state, label)) previous = record->url;
  std::string recorded = loaded;
  bool replaced = false;
  if (previous && !previous->empty() && *previous != loaded && !mini_browser::same_site(*previous, loaded) &&
      state->adblock.should_block(loaded, *previous, "document", true)) {
    (void)view.navigate(std::string(kAboutBlank));
    count_blocked_request(app, *state, label);
    send(app, label, "blocked-nav", loaded);
    // From here on the blank page counts as the current one: it is what the record, the "loaded"
    // event and the pause check get, while "blocked-nav" has already named the refused address.
    recorded = kAboutBlank;
    replaced = true;
  }
  const bool paused = state->adblock.is_paused(recorded);
  // A replaced page is on its way out, so styling it would only add selectors to the count of a
  // page nobody sees. A paused page is meant to show everything.
  if (!replaced && !paused) inject_cosmetic_filters(app, *state, label, loaded, view);
  reapply_page_modes(*state, label, view);
  {
    // Stored only now, after the comparison with the previous page. From this point the address is
    // the source against which judge_navigation weighs the next navigation. A record removed in
    // the meantime is not created again.
    std::lock_guard lock(state->webviews_lock);
    if (auto it = state->webviews.find(label); it != state->webviews.end()) it->second.url = recorded;
  }
  send(app, label, "loaded", recorded);
  send(app, label, "adblock-paused", paused);
}

void on_mini_browser_title(const shell::App& app, const std::string& label, const std::string& title) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return;
  std::lock_guard lock(state->webviews_lock);
  // Kept in the record so that mini_browser_get_stats can return it without asking the page; the
  // event goes out even when the label has no record.
  if (auto it = state->webviews.find(label); it != state->webviews.end()) it->second.title = title;
  send(app, label, "title", title);
}

// A site's pop-up opens in the same mini browser (through the navigation
// rules); never as a window of the application.
shell::NewWindowResponse on_mini_browser_new_window(const shell::App& app, const std::string& label,
                                                    const shell::NewWindowRequest& request) {
  // An address that cleaning refuses opens nowhere. Otherwise the navigation is queued for the
  // main thread and the view is looked up by label when the task runs, since the window may have
  // closed by then.
  if (mini_browser::clean_navigation_url(request.url)) {
    app.run_on_main_thread([app, label, url = request.url] {
      if (auto view = webview_of(app, label)) (void)view->navigate(url);
    });
  }
  // Denied in either case: the shell must not create a window, even when the address is about to
  // open in the existing view.
  return shell::NewWindowResponse{shell::NewWindowResponse::Kind::deny, std::nullopt};
}

// ---------------------------------------------------------------------------- build

struct BuildArgs {
  std::string label;
  std::string url;  // resolved
  bool incognito = false;
  FollowerRect rect;
  // Not applied while the window is built, only copied into the record; reapply_page_modes
  // switches it on at the first finished load.
  bool reader = false;
  bool dark = false;
  bool muted = false;
  std::string anchor;
};

// When update_child_window succeeds the placement is done. Otherwise the bounds are set directly,
// and the caller sees only the outcome of that second call. The two calls take window and anchor
// in opposite order.
MiniResult place(const shell::App& app, const shell::WebviewWindow& window, const std::string& anchor,
                 const FollowerRect& rect) {
  if (update_child_window(app, window, anchor, rect)) return {};
  return set_child_window_bounds(app, anchor, window, rect);
}

// Shared by creation and the incognito switch. It expects a checked label and a resolved address,
// and it stores the record only after the window has been created, placed and shown, so a failure
// on the way leaves no record for a window that was never ready.
MiniResult build_mini_browser_window(const shell::App& app, MiniBrowserState& state, const BuildArgs& args) {
  shell::CreateOptions options;
  if (args.incognito) {
    // The ephemeral branch never touches the data directory, so an incognito window can open even
    // where that directory is unknown; a normal one fails there with the shell's error.
    options.profile.kind = shell::WebviewProfile::Kind::ephemeral;
  } else {
    auto data = app.path().app_data_dir();
    if (!data) return core::unexpected(data.error());
    const fs::path dir = *data / kProfileRoot / kSharedProfile;
    // The folders are made before the shell gets the path, and a failure ends the build while
    // there is still no window to undo.
    if (auto made = make_private_dirs(dir); !made) return made;
    options.profile.kind = shell::WebviewProfile::Kind::directory;
    options.profile.directory = dir.string();
  }

  shell::WindowConfig config;
  config.label = args.label;
  config.url = args.url;
  config.decorations = false;
  config.resizable = false;
  // Created hidden and without focus, so it does not flash at a default position before the
  // placement below, nor take the keyboard while being set up.
  config.visible = false;
  config.focus = false;
  config.skip_taskbar = true;
  // Only the initial size is raised to the minimum; a panel measured as 0 wide starts at
  // kMinInitialSide. The placement further down still receives the rectangle as given.
  config.width = std::max(args.rect.w, kMinInitialSide);
  config.height = std::max(args.rect.h, kMinInitialSide);

  // An anchor that cannot be found is replaced by the main window as the transient parent; with
  // neither there is nothing to attach to and the build fails.
  auto anchor_window = app.window(args.anchor);
  if (!anchor_window) anchor_window = app.window(kMainLabel);
  if (!anchor_window) return core::unexpected(std::string(kAnchorWindowNotFound));
  options.transient_for = anchor_window->label();
  options.init_scripts.push_back(mini_browser_page_script());
  // The handlers outlive this function and args, so they capture copies of the label and of app,
  // and find state and record again by label at each call.
  const std::string label = args.label;
  options.handlers.navigation = [app, label](const shell::Webview& view, const shell::NavigationRequest& request) {
    return on_mini_browser_navigation(app, label, view, request);
  };
  options.handlers.main_frame_navigations = true;
  options.handlers.refuses_main_document = [app, label](const shell::Webview&, const std::string& url) {
    return refuses_main_document(app, label, url);
  };
  options.handlers.page_load = [app, label](const shell::Webview& view, const shell::PageLoadEvent& event) {
    on_mini_browser_page_load(app, label, view, event);
  };
  options.handlers.title = [app, label](const shell::Webview&, const std::string& title) {
    on_mini_browser_title(app, label, title);
  };
  options.handlers.new_window = [app, label](const shell::NewWindowRequest& request) {
    return on_mini_browser_new_window(app, label, request);
  };

  shell::App shell_app = app;
  auto window = shell_app.create_window(config, options);
  if (!window) return core::unexpected(window.error());

  (void)track_child_window(app, *window, args.anchor, true);
  if (auto placed = place(app, *window, args.anchor, args.rect); !placed) return placed;
  // Shown last, after tracking and placement, so the window first appears at its rectangle.
  if (auto shown = show_child_window(app, *window); !shown) return shown;

  {
    std::lock_guard lock(state.network_counts_lock);
    state.blocked_network_counts[label] = 0;
  }
  {
    std::lock_guard lock(state.cosmetic_counts_lock);
    state.blocked_cosmetic_counts[label] = 0;
  }
  {
    std::lock_guard lock(state.dark_modes_lock);
    state.dark_modes[label] = args.dark;
  }
  {
    MiniBrowserRecord record;
    record.url = args.url;
    record.anchor = args.anchor;
    record.x = args.rect.x;
    record.y = args.rect.y;
    record.w = args.rect.w;
    record.h = args.rect.h;
    record.reader = args.reader;
    record.incognito = args.incognito;
    record.muted = args.muted;
    std::lock_guard lock(state.webviews_lock);
    // Replaces a record left under the same label instead of keeping the old one, as a plain
    // insert would.
    state.webviews.insert_or_assign(label, std::move(record));
  }
  // Covers the document that is already in the view; later documents get their modes from the
  // page-load handler.
  if (auto view = window->webview()) {
    apply_dark_mode(*view, args.dark);
    if (args.muted) (void)apply_muted(*view, true);
  }
  // Must follow the storing of the record: a worker that ends while no record exists drops the
  // engine, and would do so for the very window that asked for it.
  ensure_adblock_engine(app);
  return {};
}

// Changes the flag under the lock, takes a copy of the record, and moves the window after the lock
// is released. The flag changes even if the placement or the showing then fails.
MiniResult apply_mini_browser_visibility(const shell::App& app, std::string_view label, bool visible) {
  MiniBrowserState* state = state_of(app);
  auto window = window_of(app, label);
  if (!window) return core::unexpected(std::string(kWebviewNotFound));
  if (state == nullptr) return core::unexpected(std::string(kWebviewStateNotFound));
  MiniBrowserRecord record;
  {
    std::lock_guard lock(state->webviews_lock);
    auto it = state->webviews.find(label);
    if (it == state->webviews.end()) return core::unexpected(std::string(kWebviewStateNotFound));
    it->second.visible = visible;
    record = it->second;
  }
  if (visible) {
    // A resize of a hidden mini browser only updates the record. Hidden, resized to 400 by 300 and
    // shown again, it is placed at 400 by 300 here before it becomes visible.
    if (auto placed = place(app, *window, record.anchor, FollowerRect{record.x, record.y, record.w, record.h});
        !placed) {
      return placed;
    }
    return show_child_window(app, *window);
  }
  if (auto hidden = hide_child_window(app, *window); !hidden) return hidden;
  // Hiding can leave no window with the keyboard, so focus is handed back to the main window.
  focus_main_window(app);
  return {};
}

// ---------------------------------------------------------------------------- engine threads

void install_engine(MiniBrowserState& state, content_blocking::Engine engine) {
  // The engine is shared as const: an installed one is not altered in place, and a newer one
  // replaces it whole.
  state.adblock.install_engine(std::make_shared<const content_blocking::Engine>(std::move(engine)));
}

// Ends a load or refresh thread. The last mini browser may have closed while
// the engine was being built: its release found nothing to drop then, so the
// engine goes now. Deciding, dropping and admitting the next worker happen under
// one webviews_lock hold: a mini browser created meanwhile either is seen here
// (the engine stays) or finds no engine and no worker, and starts a load itself.
void finish_adblock_worker(MiniBrowserState& state) {
  std::lock_guard lock(state.webviews_lock);
  if (state.webviews.empty()) state.adblock.install_engine(nullptr);
  state.adblock_worker_running = false;
}

// Runs only after the caller has set adblock_worker_running and has to clear it on each way out,
// or no later worker could start.
void adblock_refresh_thread(shell::App app, MiniBrowserState* state) {
  const auto dir = adblock_cache_dir(app);
  // A true stamp means stale. A cache younger than seven days, or no cache folder, ends the thread
  // without an event or a download.
  if (!dir || !mini_browser::adblock_cache_stamp(*dir, state->list_context.now)) {
    state->adblock_worker_running = false;
    return;
  }
  (void)app.emit("mini-browser:adblock-loading");
  auto built = mini_browser::build_with_retries(dir, state->list_context, mini_browser::BuildRole::refresh,
                                                [] { std::this_thread::sleep_for(kRetryPause); });
  // A failed refresh installs nothing, so the engine already in use stays. The ready event is sent
  // in both cases, to close the loading event before it.
  if (built) install_engine(*state, std::move(built.value()));
  (void)app.emit("mini-browser:adblock-ready");
  finish_adblock_worker(*state);
}

void start_adblock_refresh(const shell::App& app, MiniBrowserState& state) {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // only one starts a thread. Loading and refreshing share the flag and cannot overlap.
  if (state.adblock_worker_running.exchange(true)) return;
  // The detached thread receives a copy of app but a bare pointer to the state, so the state has
  // to outlive it.
  std::thread(adblock_refresh_thread, app, &state).detach();
}

// Tries the copy on disk first, whatever its age, so blocking starts without waiting for the
// network; the lists are downloaded only when there is no usable copy.
void adblock_load_thread(shell::App app, MiniBrowserState* state) {
  const auto dir = adblock_cache_dir(app);
  if (dir) {
    if (auto cached = mini_browser::load_cached_engine(*dir)) {
      install_engine(*state, std::move(*cached));
      (void)app.emit("mini-browser:adblock-ready");
      // The flag has to be cleared before the refresh is started, because start_adblock_refresh
      // returns at once while a worker is marked as running.
      finish_adblock_worker(*state);
      start_adblock_refresh(app, *state);
      return;
    }
  }
  (void)app.emit("mini-browser:adblock-loading");
  auto built = mini_browser::build_with_retries(dir, state->list_context, mini_browser::BuildRole::load,
                                                [] { std::this_thread::sleep_for(kRetryPause); });
  if (built) {
    install_engine(*state, std::move(built.value()));
    (void)app.emit("mini-browser:adblock-ready");
  } else if (dir) {
    // After failed builds the folder is read once more. If that yields nothing either, no engine
    // is installed and no ready event follows.
    if (auto cached = mini_browser::load_cached_engine(*dir)) {
      install_engine(*state, std::move(*cached));
      (void)app.emit("mini-browser:adblock-ready");
    }
  }
  finish_adblock_worker(*state);
}

} // namespace

// ---------------------------------------------------------------------------- records

bool is_mini_browser_label(std::string_view label) {
  // Prefix plus "tab_1" passes; "tab 1" fails on the space, and the bare prefix fails on the empty
  // tail. The explicit ASCII ranges keep the result independent of the locale.
  if (!label.starts_with(kMiniBrowserLabelPrefix)) return false;
  const std::string_view tail = label.substr(kMiniBrowserLabelPrefix.size());
  if (tail.empty() || tail.size() > kMaxMiniBrowserLabelTail) return false;
  for (char c : tail) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------- engine

void ensure_adblock_engine(const shell::App& app) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return;
  // An engine in memory is used as it is, and the refresh thread decides whether its copy on disk
  // is due for renewal.
  if (state->adblock.has_engine()) {
    start_adblock_refresh(app, *state);
    return;
  }
  if (state->adblock_worker_running.exchange(true)) return;
  std::thread(adblock_load_thread, app, state).detach();
}

// Callers erase their own record first; while any other mini browser remains, this does nothing. A
// worker still building at that time settles the matter in finish_adblock_worker.
void release_adblock_engine(MiniBrowserState& state) {
  {
    std::lock_guard lock(state.webviews_lock);
    if (!state.webviews.empty()) return;
  }
  state.adblock.install_engine(nullptr);
}

// ---------------------------------------------------------------------------- commands

MiniResult mini_browser_create(const shell::App& app, const CreateArgs& args) {
  // Happens ahead of the checks, so the width is noted even when the creation is then refused.
  record_viewport_width(args.anchor, args.viewport_w, args.viewport_h);
  if (!is_mini_browser_label(args.label)) return core::unexpected(std::string(kBadMiniBrowserLabel));
  auto resolved = mini_browser::mini_browser_resolve_url(args.url);
  if (!resolved) return core::unexpected(resolved.error());
  // Parsing serves only as a check here: the window is given the resolved text, not the parser's
  // own spelling of it.
  auto parsed = core::whatwg::parse(resolved.value());
  if (!parsed) return core::unexpected(std::string(parsed.error()));
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return core::unexpected(std::string(kWebviewStateNotFound));
  BuildArgs build;
  build.label = args.label;
  build.url = resolved.value();
  build.incognito = args.incognito;
  build.rect = FollowerRect{args.x, args.y, args.w, args.h};
  build.dark = args.dark;
  build.anchor = args.anchor;
  return build_mini_browser_window(app, *state, build);
}

// The address is resolved and checked before the window is looked up, so a bad address is reported
// even for an unknown label.
MiniResult mini_browser_navigate(const shell::App& app, std::string_view label, std::string_view url) {
  auto resolved = mini_browser::mini_browser_resolve_url(url);
  if (!resolved) return core::unexpected(resolved.error());
  auto parsed = core::whatwg::parse(resolved.value());
  if (!parsed) return core::unexpected(std::string(parsed.error()));
  auto window = window_of(app, label);
  auto view = window ? window->webview() : std::nullopt;
  if (!view) return core::unexpected(std::string(kWebviewNotFound));
  bool visible = false;
  if (MiniBrowserState* state = state_of(app)) {
    std::lock_guard lock(state->webviews_lock);
    if (auto it = state->webviews.find(label); it != state->webviews.end()) {
      // Recorded before the navigation is sent. judge_navigation reads the record as the source
      // page, so an address opened by this command is weighed against itself, not against the page
      // being left.
      it->second.url = resolved.value();
      visible = it->second.visible;
    }
  }
  if (auto sent = view->navigate(parsed.value().href()); !sent) return core::unexpected(sent.error());
  // Focus goes to the page only if it can be seen; otherwise the main window keeps the keyboard.
  if (visible) {
    (void)focus_child_window(app, *window);
  } else {
    focus_main_window(app);
  }
  return {};
}

MiniResult mini_browser_go_back(const shell::App& app, std::string_view label) {
  auto view = webview_of(app, label);
  if (!view) return core::unexpected(std::string(kWebviewNotFound));
  // history.back() does nothing on the first entry, so success means the script was accepted, not
  // that the page changed.
  if (auto done = view->eval("history.back()"); !done) return core::unexpected(done.error());
  return {};
}

MiniResult mini_browser_go_forward(const shell::App& app, std::string_view label) {
  auto view = webview_of(app, label);
  if (!view) return core::unexpected(std::string(kWebviewNotFound));
  if (auto done = view->eval("history.forward()"); !done) return core::unexpected(done.error());
  return {};
}

MiniResult mini_browser_reload(const shell::App& app, std::string_view label) {
  auto view = webview_of(app, label);
  if (!view) return core::unexpected(std::string(kWebviewNotFound));
  if (auto done = view->reload(); !done) return core::unexpected(done.error());
  return {};
}

// A missing anchor means "keep the recorded one"; the main window is used only if the label has no
// record either.
MiniResult mini_browser_resize(const shell::App& app, std::string_view label, const FollowerRect& rect,
                               const std::optional<std::string>& anchor, std::optional<double> viewport_w,
                               std::optional<double> viewport_h) {
  auto window = window_of(app, label);
  if (!window) return core::unexpected(std::string(kWebviewNotFound));
  std::string used = anchor.value_or(std::string(kMainLabel));
  if (MiniBrowserState* state = state_of(app)) {
    std::lock_guard lock(state->webviews_lock);
    if (auto it = state->webviews.find(label); it != state->webviews.end()) {
      MiniBrowserRecord& record = it->second;
      record.x = rect.x;
      record.y = rect.y;
      record.w = rect.w;
      record.h = rect.h;
      if (anchor) record.anchor = *anchor;
      // A hidden window is not moved: the new rectangle waits in the record until it is shown. The
      // viewport width is not noted on this path either.
      if (!record.visible) return {};
      used = record.anchor;
    }
  }
  record_viewport_width(used, viewport_w, viewport_h);
  return place(app, *window, used, rect);
}

MiniResult mini_browser_set_visible(const shell::App& app, std::string_view label, bool visible) {
  return apply_mini_browser_visibility(app, label, visible);
}

// The record goes before the window is closed, so release_adblock_engine no longer counts this
// mini browser, and the clean-up is complete even if the window has already gone.
void mini_browser_destroy(const shell::App& app, std::string_view label) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr || !is_mini_browser_label(label)) return;
  erase_under(state->network_counts_lock, state->blocked_network_counts, label);
  erase_under(state->cosmetic_counts_lock, state->blocked_cosmetic_counts, label);
  erase_under(state->dark_modes_lock, state->dark_modes, label);
  erase_under(state->webviews_lock, state->webviews, label);
  release_adblock_engine(*state);
  if (auto window = window_of(app, label)) (void)window->close();
}

core::Expected<bool, std::string> mini_browser_toggle_adblock_paused(const shell::App& app, std::string_view label) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return core::unexpected(std::string(kNoPageToPause));
  // A label without a record yields an empty address and ends in the same refusal as a page that
  // has none.
  const std::string url = record_of(*state, label).value_or(MiniBrowserRecord{}).url;
  if (url.empty()) return core::unexpected(std::string(kNoPageToPause));
  auto paused = state->adblock.toggle_paused(url);  // empties the decision cache too
  if (!paused) return core::unexpected(std::string(kNoPageToPause));
  reset_blocked_counts(app, *state, label);
  // Hide rules are injected only at a finished load, so the page is reloaded for the new setting
  // to show, with the counts already back at zero.
  if (auto view = webview_of(app, label)) (void)view->reload();
  send(app, label, "adblock-paused", *paused);
  return *paused;
}

void mini_browser_reset_blocked_count(const shell::App& app, std::string_view label) {
  if (MiniBrowserState* state = state_of(app)) reset_blocked_counts(app, *state, label);
}

// The replacement is built only after the old window is gone: closing a
// window on the main thread destroys it at once, so the label is free again
// and nothing is left to race the build.
MiniResult mini_browser_set_incognito(const shell::App& app, std::string_view label, bool incognito) {
  MiniBrowserState* state = state_of(app);
  auto window = window_of(app, label);
  if (!window) return core::unexpected(std::string(kWebviewNotFound));
  auto record = state != nullptr ? record_of(*state, label) : std::nullopt;
  if (!record) return core::unexpected(std::string(kWebviewStateNotFound));
  // Already in the wanted mode: returning here spares the page a needless rebuild.
  if (record->incognito == incognito) return {};
  const bool dark = dark_of(*state, label);
  std::string current;
  if (auto view = window->webview()) current = view->url();
  // The view's own address is preferred, as the record changes only with commands and finished
  // loads. An empty or unparsable one falls back to the record.
  if (current.empty() || !core::whatwg::parse(current)) {
    current = record_of(*state, label).value_or(MiniBrowserRecord{}).url;
  }
  // All that can refuse the address comes before the window is destroyed, so a failure up to here
  // leaves the old mini browser as it was.
  auto resolved = mini_browser::mini_browser_resolve_url(current);
  if (!resolved) return core::unexpected(resolved.error());
  if (auto parsed = core::whatwg::parse(resolved.value()); !parsed) return core::unexpected(std::string(parsed.error()));

  (void)window->destroy();
  if (app.window(label)) return core::unexpected(std::string("the mini browser did not close"));
  // The old entries are cleared without calling release_adblock_engine, so the switch itself does
  // not drop the engine, even for the only mini browser. `record` and `dark` are copies taken
  // earlier and carry the settings over.
  erase_under(state->network_counts_lock, state->blocked_network_counts, label);
  erase_under(state->cosmetic_counts_lock, state->blocked_cosmetic_counts, label);
  erase_under(state->dark_modes_lock, state->dark_modes, label);
  erase_under(state->webviews_lock, state->webviews, label);

  BuildArgs build;
  build.label = std::string(label);
  build.url = resolved.value();
  build.incognito = incognito;
  build.rect = FollowerRect{record->x, record->y, record->w, record->h};
  build.reader = record->reader;
  build.dark = dark;
  build.muted = record->muted;
  build.anchor = record->anchor;
  if (auto built = build_mini_browser_window(app, *state, build); !built) return built;
  if (record->incognito && !incognito) remove_incognito_data(app);
  // The build always ends with a shown window, so one that was hidden before the switch is hidden
  // again.
  if (!record->visible) return apply_mini_browser_visibility(app, label, false);
  return {};
}

core::Expected<bool, std::string> mini_browser_toggle_reader(const shell::App& app, std::string_view label) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr || !is_mini_browser_label(label)) return core::unexpected(std::string(kWebviewStateNotFound));
  bool now = false;
  {
    std::lock_guard lock(state->webviews_lock);
    auto it = state->webviews.find(label);
    if (it == state->webviews.end()) return core::unexpected(std::string(kWebviewStateNotFound));
    // Flipped before the view is looked up, so the new value stands even if the script fails; when
    // it is on, the next finished load applies it.
    it->second.reader = !it->second.reader;
    now = it->second.reader;
  }
  auto view = webview_of(app, label);
  if (!view) return core::unexpected(std::string(kWebviewNotFound));
  if (auto done = view->eval(reader_script(now)); !done) return core::unexpected(done.error());
  send(app, label, "reader", now);
  return now;
}

MiniResult mini_browser_set_muted(const shell::App& app, std::string_view label, bool muted) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr || !is_mini_browser_label(label)) return core::unexpected(std::string(kWebviewStateNotFound));
  {
    std::lock_guard lock(state->webviews_lock);
    auto it = state->webviews.find(label);
    if (it == state->webviews.end()) return core::unexpected(std::string(kWebviewStateNotFound));
    // Stored as well as applied, since the script reaches only the current document; later loads
    // read the flag from here.
    it->second.muted = muted;
  }
  auto view = webview_of(app, label);
  if (!view) return core::unexpected(std::string(kWebviewNotFound));
  return apply_muted(*view, muted);
}

// Only a label with a mini-browser record gets a flag, so the map cannot grow
// under labels that name no mini browser.
MiniResult mini_browser_set_dark_mode(const shell::App& app, std::string_view label, bool enabled) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr || !record_of(*state, label)) return core::unexpected(std::string(kWebviewStateNotFound));
  {
    std::lock_guard lock(state->dark_modes_lock);
    state->dark_modes[std::string(label)] = enabled;
  }
  auto view = webview_of(app, label);
  if (!view) return core::unexpected(std::string(kWebviewNotFound));
  apply_dark_mode(*view, enabled);
  return {};
}

// Never fails: without state or for an unknown label the fields keep their defaults. Each lock is
// held only for its own part, so the values need not stem from one instant.
MiniBrowserStats mini_browser_get_stats(const shell::App& app, std::string_view label) {
  MiniBrowserStats stats;
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return stats;
  {
    std::lock_guard lock(state->network_counts_lock);
    if (auto it = state->blocked_network_counts.find(label); it != state->blocked_network_counts.end()) {
      stats.blocked_network = it->second;
    }
  }
  {
    std::lock_guard lock(state->cosmetic_counts_lock);
    if (auto it = state->blocked_cosmetic_counts.find(label); it != state->blocked_cosmetic_counts.end()) {
      stats.blocked_cosmetic = it->second;
    }
  }
  if (auto record = record_of(*state, label)) {
    stats.current_url = record->url;
    stats.title = record->title;
    stats.can_go_back = record->can_go_back;
    stats.can_go_forward = record->can_go_forward;
  }
  if (auto view = webview_of(app, label)) {
    // The live address wins over the recorded one, which lags behind while a page changes its
    // address without a new load.
    if (std::string live = view->url(); !live.empty()) stats.current_url = live;
  }
  return stats;
}

// ---------------------------------------------------------------------------- hooks

namespace {

// A copy of what placement needs, so the hooks can call the shell without holding webviews_lock.
struct Follower {
  std::string label;
  std::string anchor;
  FollowerRect rect;
};

std::vector<Follower> followers_of(MiniBrowserState& state, std::string_view anchor, bool visible_only) {
  std::vector<Follower> out;
  std::lock_guard lock(state.webviews_lock);
  for (const auto& [label, record] : state.webviews) {
    if (record.anchor != anchor || (visible_only && !record.visible)) continue;
    out.push_back(Follower{label, record.anchor, FollowerRect{record.x, record.y, record.w, record.h}});
  }
  return out;
}

} // namespace

// Puts the visible followers of the window `label` back at their recorded rectangles; hidden ones
// get theirs when they are next shown.
void mini_browser_window_hook(const shell::App& app, std::string_view label) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return;
  for (const auto& follower : followers_of(*state, label, true)) {
    auto window = window_of(app, follower.label);
    if (!window) continue;
    (void)place(app, *window, std::string(label), follower.rect);
  }
}

// Hides each follower but leaves its `visible` flag alone. The flag keeps what was asked for,
// which lets mini_browser_show_hook bring back exactly those that had been on view.
void mini_browser_window_state_hook(const shell::App& app, std::string_view label) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return;
  for (const auto& follower : followers_of(*state, label, false)) {
    if (auto window = window_of(app, follower.label)) (void)hide_child_window(app, *window);
  }
}

// Counterpart of the hiding hook: followers still flagged visible are placed first and shown
// second, so they do not appear at an outdated position.
void mini_browser_show_hook(const shell::App& app, std::string_view label) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return;
  for (const auto& follower : followers_of(*state, label, true)) {
    auto window = window_of(app, follower.label);
    if (!window) continue;
    (void)place(app, *window, std::string(label), follower.rect);
    (void)show_child_window(app, *window);
  }
}

void close_all_mini_browsers(const shell::App& app) {
  MiniBrowserState* state = state_of(app);
  if (state == nullptr) return;
  std::vector<std::string> labels;
  {
    std::lock_guard lock(state->webviews_lock);
    // The labels are copied out so that the lock is free while the closing tasks are queued. Those
    // tasks find windows by label, not by record, so clearing the maps below does not disturb
    // them.
    for (const auto& [label, record] : state->webviews) labels.push_back(label);
  }
  for (const auto& label : labels) {
    app.run_on_main_thread([app, label] {
      if (auto window = window_of(app, label)) (void)window->close();
    });
  }
  {
    std::lock_guard lock(state->network_counts_lock);
    state->blocked_network_counts.clear();
  }
  {
    std::lock_guard lock(state->cosmetic_counts_lock);
    state->blocked_cosmetic_counts.clear();
  }
  {
    std::lock_guard lock(state->dark_modes_lock);
    state->dark_modes.clear();
  }
  {
    std::lock_guard lock(state->webviews_lock);
    state->webviews.clear();
  }
  state->adblock.clear_paused();
  // Comes after the records are cleared, because the engine is dropped only when none is left.
  release_adblock_engine(*state);
}

void focus_main_window(const shell::App& app) {
  auto main = app.window(kMainLabel);
  if (!main) return;
  (void)main->set_focus();
  // Focusing the window alone does not choose a widget inside it, so the web view takes the
  // keyboard explicitly. GTK needs an existing widget for that, hence the null test.
  if (auto view = main->webview(); view && view->native() != nullptr) {
    gtk_widget_grab_focus(GTK_WIDGET(view->native()));
  }
}

} // namespace vorn
