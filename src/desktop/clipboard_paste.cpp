#include "desktop/clipboard_paste.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <variant>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <vorn/core/sync.h>
#include <vorn/core/utf8.h>

namespace vorn {

namespace {

constexpr auto kTargetsWait = std::chrono::seconds(2);
constexpr auto kPartWait = std::chrono::seconds(3);

using Bytes = std::string;
using TargetList = std::vector<std::string>;
// What the main thread answers: bytes, a list of targets, or unavailable.
using SelectionReply = std::variant<std::monostate, Bytes, TargetList>;

std::atomic<std::uint32_t> next_token{1};

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

bool offers(const TargetList& offered, std::string_view name) {
  return std::any_of(offered.begin(), offered.end(), [&](const std::string& t) { return equal_ascii_nocase(t, name); });
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

struct SelectionRequest {
  std::shared_ptr<core::ReplySender<SelectionReply>> reply;
  bool targets = false;
};

void on_selection(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<SelectionRequest> request(static_cast<SelectionRequest*>(user));
  if (!request->reply->receiver_alive()) return;
  if (data == nullptr || gtk_selection_data_get_length(data) < 0) {
    request->reply->send(std::monostate{});
    return;
  }
  if (request->targets) {
    GdkAtom* atoms = nullptr;
    gint count = 0;
    if (!gtk_selection_data_get_targets(data, &atoms, &count)) {
      request->reply->send(std::monostate{});
      return;
    }
    TargetList names;
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      names.emplace_back(name ? name : "");
      g_free(name);
    }
    g_free(atoms);
    request->reply->send(std::move(names));
    return;
  }
  const guchar* raw = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  request->reply->send(raw ? Bytes(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)) : Bytes());
}

// Posts the request to the main thread; the receiver waits for its answer.
core::ReplyReceiver<SelectionReply> request_selection(ClipboardHost& host, bool primary, const std::string& target) {
  auto [sender, receiver] = core::make_reply<SelectionReply>();
  auto shared = std::make_shared<core::ReplySender<SelectionReply>>(std::move(sender));
  (void)host.post([shared, primary, target] {
    if (!shared->receiver_alive()) return;
    GtkClipboard* clipboard = gtk_clipboard_get(primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
    auto* request = new SelectionRequest{shared, target == "TARGETS"};
    gtk_clipboard_request_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE), on_selection, request);
  });
  return std::move(receiver);
}

// Waits for a reply until `deadline` on the clock; none when it did not come.
boost::asio::awaitable<SelectionReply> await_reply(core::Clock& clock, core::Clock::time_point deadline,
                                                   core::ReplyReceiver<SelectionReply> receiver) {
  const auto left = std::max(core::Clock::duration::zero(), deadline - clock.now());
  auto pending_reply = core::with_timeout(clock, left, receiver.receive());
  auto reply = co_await std::move(pending_reply);
  if (!reply || !*reply) co_return SelectionReply{};
  co_return std::move(**reply);
}

std::optional<std::string> bytes_of(const SelectionReply& reply) {
  if (const auto* bytes = std::get_if<Bytes>(&reply)) return *bytes;
  return std::nullopt;
}

} // namespace

nlohmann::ordered_json to_json(const PasteContents& contents) {
  nlohmann::ordered_json out;
  out["text"] = optional_text(contents.text);
  out["html"] = optional_text(contents.html);
  out["files"] = nlohmann::ordered_json::array();
  for (const auto& file : contents.files) {
    nlohmann::ordered_json entry;
    entry["token"] = file.token;
    entry["name"] = file.name;
    entry["size"] = file.size;
    out["files"].push_back(std::move(entry));
  }
  out["image"] = optional_text(contents.image);
  out["unanswered"] = contents.unanswered;
  return out;
}

void PasteRegistry::replace(PasteRecord record) {
  std::lock_guard lock(mutex_);
  record_ = std::move(record);
}

PasteRecord PasteRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

PasteRegistry& paste_registry() {
  static auto* const registry = new PasteRegistry();
  return *registry;
}

std::optional<TextTarget> choose_text_target(const std::vector<std::string>& offered) {
  static constexpr std::pair<std::string_view, bool> kPreferred[] = {
      {"text/plain;charset=utf-8", true}, {"UTF8_STRING", true}, {"text/plain", true}, {"STRING", false}};
  for (const auto& [name, utf8] : kPreferred) {
    if (offers(offered, name)) return TextTarget{std::string(name), utf8};
  }
  return std::nullopt;
}

std::optional<std::string> choose_image_target(const std::vector<std::string>& offered) {
  for (std::string_view name : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
    if (offers(offered, name)) return std::string(name);
  }
  for (const auto& name : offered) {
    if (name.size() >= 6 && equal_ascii_nocase(std::string_view(name).substr(0, 6), "image/")) return name;
  }
  return std::nullopt;
}


std::vector<PastedFile> files_from_uri_list(std::string_view list, std::map<std::uint32_t, PastedPath>& paths) {
  std::vector<PastedFile> files;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find('\n', start);
    std::string_view line = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? list.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && g_ascii_isspace(line.front())) line.remove_prefix(1);
    while (!line.empty() && g_ascii_isspace(line.back())) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto path = file_url_to_path(line);
    if (!path) continue;
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto slash = path->rfind('/');
    const std::string name = core::utf8_lossy(std::string_view(*path).substr(slash + 1));
    if (name.empty()) continue;
    const std::uint32_t token = next_token.fetch_add(1);
    files.push_back({token, name, static_cast<std::uint64_t>(info.st_size)});
    paths[token] = PastedPath{*path, info.st_dev, info.st_ino};
  }
  return files;
}

boost::asio::awaitable<std::optional<std::string>> read_selection_target(ClipboardHostPtr host, core::ClockPtr clock,
                                                                        bool primary, std::string target,
                                                                        core::Clock::duration timeout) {
  auto receiver = request_selection(*host, primary, target);
  auto replying = await_reply(*clock, clock->now() + timeout, std::move(receiver));
  co_return bytes_of(co_await std::move(replying));
}

boost::asio::awaitable<core::Expected<PasteContents, std::string>> clipboard_paste_contents(
    ClipboardHostPtr host, core::ClockPtr clock, std::string label, bool primary) {
  if (!is_chat_window_label(label) || !host->focused(label)) co_return core::unexpected(std::string(kReadNeedsFocus));
  const std::string targets_name = "TARGETS";
  auto targets_rx = request_selection(*host, primary, targets_name);
  auto targets_replying = await_reply(*clock, clock->now() + kTargetsWait, std::move(targets_rx));
  const auto targets_reply = co_await std::move(targets_replying);
  const auto* offered = std::get_if<TargetList>(&targets_reply);
  if (offered == nullptr) {
    paste_registry().replace({});
    PasteContents none;
    none.unanswered = true;
    co_return none;
  }
  const auto text_target = choose_text_target(*offered);
  // The three parts are asked for at once and share one deadline.
  const auto deadline = clock->now() + kPartWait;
  std::optional<core::ReplyReceiver<SelectionReply>> text_rx, html_rx, uri_rx;
  if (text_target) text_rx.emplace(request_selection(*host, primary, text_target->name));
  if (offers(*offered, "text/html")) html_rx.emplace(request_selection(*host, primary, "text/html"));
  if (offers(*offered, "text/uri-list")) uri_rx.emplace(request_selection(*host, primary, "text/uri-list"));

  PasteContents contents;
  if (text_rx) {
    auto pending_text = await_reply(*clock, deadline, std::move(*text_rx));
    if (auto bytes = bytes_of(co_await std::move(pending_text))) {
      auto text = decode_clipboard_text(*bytes, text_target->utf8);
      if (!text.empty()) contents.text = std::move(text);
    }
  }
  if (html_rx) {
    auto pending_html = await_reply(*clock, deadline, std::move(*html_rx));
    if (auto bytes = bytes_of(co_await std::move(pending_html))) {
      auto html = decode_clipboard_html(*bytes);
      if (html.find_first_not_of(" \t\n\r\f\v") != std::string::npos) contents.html = std::move(html);
    }
  }
  PasteRecord record;
  if (uri_rx) {
    auto pending_uri = await_reply(*clock, deadline, std::move(*uri_rx));
    if (auto bytes = bytes_of(co_await std::move(pending_uri))) {
      contents.files = files_from_uri_list(decode_clipboard_text(*bytes, true), record.files);
    }
  }
  if (contents.files.empty() && !primary) contents.image = choose_image_target(*offered);
  record.image_type = contents.image;
  record.pasted_at = clock->now();
  record.primary = primary;
  paste_registry().replace(std::move(record));
  co_return contents;
}

} // namespace vorn
