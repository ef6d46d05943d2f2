#include "desktop/clipboard_commands.h"

#include <optional>

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "desktop/clipboard_image.h"
#include "desktop/clipboard_paste.h"
#include "desktop/clipboard_write.h"

namespace vorn {

namespace {

using Deps = ClipboardCommandDeps;
using Inv = CommandInvocation;

constexpr std::string_view kClipboardFailed = "Clipboard command failed";

core::ClockPtr clock_of(const Deps& d) { return d.clock ? d.clock : std::make_shared<core::SteadyClock>(); }

boost::asio::awaitable<core::Expected<std::nullptr_t, std::string>> done_as_null(
    boost::asio::awaitable<core::Expected<void, std::string>> task) {
  auto done = co_await std::move(task);
  if (!done) co_return core::unexpected(std::move(done).error());
  co_return nullptr;
}

boost::asio::awaitable<core::Expected<nlohmann::ordered_json, std::string>> contents_as_json(
    boost::asio::awaitable<core::Expected<PasteContents, std::string>> task) {
  auto contents = co_await std::move(task);
  if (!contents) co_return core::unexpected(std::move(contents).error());
  co_return to_json(*contents);
}

void write_clipboard_text_body(const Deps& d, const Inv& inv, std::string text) {
  answer_task(inv, d.runtime,
              done_as_null(write_clipboard_on_main(d.host, clock_of(d), calling_window_label(inv), std::move(text),
                                                   std::nullopt)),
              kClipboardFailed);
}

void write_clipboard_rich_text_body(const Deps& d, const Inv& inv, std::string text, std::string html) {
  answer_task(inv, d.runtime,
              done_as_null(write_clipboard_rich_text(d.host, clock_of(d), calling_window_label(inv), std::move(text),
                                                     std::move(html))),
              kClipboardFailed);
}

void clipboard_paste_contents_body(const Deps& d, const Inv& inv, std::optional<bool> primary) {
  answer_task(inv, d.runtime,
              contents_as_json(clipboard_paste_contents(d.host, clock_of(d), calling_window_label(inv),
                                                        primary.value_or(false))),
              kClipboardFailed);
}

void write_clipboard_png_body(const Deps& d, const Inv& inv) {
  answer_task(inv, d.runtime,
              done_as_null(write_clipboard_png(d.host, clock_of(d), d.runtime, calling_window_label(inv),
                                               inv.request.payload)),
              kClipboardFailed);
}

void clipboard_paste_image_body(const Deps& d, const Inv& inv) {
  answer_task(inv, d.runtime, clipboard_paste_image(d.host, clock_of(d), d.runtime, calling_window_label(inv)),
              kClipboardFailed);
}

void clipboard_paste_file_body(const Deps& d, const Inv& inv, std::uint32_t token) {
  answer_task(inv, d.runtime,
              clipboard_paste_file(d.host, clock_of(d), d.runtime, calling_window_label(inv), token,
                                   d.secret_dirs ? d.secret_dirs() : std::vector<std::filesystem::path>{}),
              kClipboardFailed);
}

} // namespace

core::Expected<void, std::string> register_clipboard_commands(CommandBodies& bodies, const ClipboardCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&write_clipboard_text_body>("write_clipboard_text", {"text"})
      .row<&write_clipboard_rich_text_body>("write_clipboard_rich_text", {"text", "html"})
      .row<&clipboard_paste_contents_body>("clipboard_paste_contents", {"primary"})
      .row<&write_clipboard_png_body>("write_clipboard_png")
      .row<&clipboard_paste_image_body>("clipboard_paste_image")
      .row<&clipboard_paste_file_body>("clipboard_paste_file", {"token"});
  return bind.result();
}

} // namespace vorn
