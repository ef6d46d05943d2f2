#include "desktop/clipboard_write.h"

#include <chrono>

#include <gtk/gtk.h>
#include <vorn/core/sync.h>

namespace vorn {

namespace {

constexpr auto kWriteWait = std::chrono::seconds(3);
constexpr guint kInfoText = 0;
constexpr guint kInfoHtml = 1;

using Done = core::Expected<void, std::string>;

struct RichData {
  std::string text;
  std::string html;
};

void deliver_rich(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* rich = static_cast<const RichData*>(data);
  if (info == kInfoHtml) {
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(rich->html.data()), static_cast<gint>(rich->html.size()));
  } else {
    gtk_selection_data_set_text(selection, rich->text.c_str(), static_cast<gint>(rich->text.size()));
  }
}

void clear_rich(GtkClipboard*, gpointer data) { delete static_cast<RichData*>(data); }

// Main thread: the write itself.
Done write_rich_text_clipboard(ClipboardHost& host, const std::string& label, const std::string& text,
                               const std::optional<std::string>& html) {
  if (!is_chat_window_label(label) || !host.focused_on_main(label)) return core::unexpected(std::string(kWriteNeedsFocus));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!html) {
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    return {};
  }
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("text/html"), 0, kInfoHtml},
      {const_cast<gchar*>("UTF8_STRING"), 0, kInfoText},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kInfoText},
      {const_cast<gchar*>("text/plain"), 0, kInfoText},
  };
  auto* data = new RichData{text, *html};
  if (!gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), deliver_rich, clear_rich, data)) {
    delete data;
    return core::unexpected(std::string("Clipboard rich text write failed"));
  }
  return {};
}

} // namespace

Done check_clipboard_text(std::string_view text) {
  if (text.size() > kClipboardTextLimit || text.find('\0') != std::string_view::npos) {
    return core::unexpected(std::string(kUnsupportedClipboardText));
  }
  return {};
}

boost::asio::awaitable<Done> write_clipboard_on_main(ClipboardHostPtr host, core::ClockPtr clock, std::string label,
                                                     std::string text, std::optional<std::string> html) {
  if (!is_chat_window_label(label) || !host->focused(label)) co_return core::unexpected(std::string(kWriteNeedsFocus));
  if (auto checked = check_clipboard_text(text); !checked) co_return checked;
  auto [sender, receiver] = core::make_reply<Done>();
  auto shared_sender = std::make_shared<core::ReplySender<Done>>(std::move(sender));
  const bool posted = host->post([host, shared_sender, label, text = std::move(text), html = std::move(html)] {
    // Nobody waits any more: leave the clipboard alone.
    if (!shared_sender->receiver_alive()) return;
    shared_sender->send(write_rich_text_clipboard(*host, label, text, html));
  });
  shared_sender.reset();
  if (!posted) co_return core::unexpected(std::string("Clipboard dispatch failed"));
  auto pending_reply = core::with_timeout(*clock, kWriteWait, receiver.receive());
  auto reply = co_await std::move(pending_reply);
  if (!reply) co_return core::unexpected(std::string("Clipboard write timed out"));
  if (!*reply) co_return core::unexpected(std::string("Clipboard write was cancelled"));
  co_return std::move(**reply);
}

boost::asio::awaitable<Done> write_clipboard_rich_text(ClipboardHostPtr host, core::ClockPtr clock,
                                                       std::string label, std::string text, std::string html) {
  if (auto checked = check_clipboard_text(html); !checked) co_return checked;
  auto pending = write_clipboard_on_main(std::move(host), std::move(clock), std::move(label), std::move(text),
                                         std::move(html));
  co_return co_await std::move(pending);
}

} // namespace vorn
