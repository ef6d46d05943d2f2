/*
 * Tests real windows on an X11 display, mostly by running a named scenario in a child process and
 * comparing the lines it reports. A scenario creates the loop first, then its windows, and ends
 * either by setting the Exit mode or by calling std::exit; its test checks the exit code before
 * the lines, so a failed child shows its error output. The tools xwininfo and xdotool give the
 * outside view and the input. The icon test needs no child.
 */
#include "vorn/window_system/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "vorn/core/log.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace vorn::window_system {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::run_scenario;

// Returns what the command writes to standard output, or an empty string if the pipe cannot be
// opened. The exit status is not looked at, so a failing command shows up only as missing text in
// the caller's checks.
std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

// Gives 0 when the window has no native handle. A handle of another kind than X11 makes std::get
// throw.
std::uint64_t xid_of(const Window& window) {
  auto handle = window.native_window_handle();
  if (!handle) return 0;
  return std::get<X11WindowHandle>(handle.value()).window;
}

bool is_resized(const LoopEvent& event) {
  const auto* window = std::get_if<loop_event::WindowEvent>(&event);
  return window != nullptr && std::holds_alternative<window_event::WindowResized>(window->event);
}

// A window made from attributes: 400 × 300 logical, at least 200 × 150.
// Reports xwininfo's view of it once it is on screen.
WS_SCENARIO(window_geometry) {
  EventLoop loop = create_event_loop();
  WindowAttributes attributes;
  attributes.title = "geometry";
  attributes.inner_size = LogicalSize<double>{400, 300};
  attributes.size_constraints.min_width = LogicalLength{200};
  attributes.size_constraints.min_height = LogicalLength{150};
  auto window = std::move(create_window(loop.window_target(), attributes, {})).value();
  // Without a window manager a window mapped where it was asked to be gets no
  // configure event; its map is the moment to look at it.
  auto* proxy = new EventLoopProxy(loop.create_proxy());
  // The handler only posts a user event, so the measuring is done in the loop callback below. GTK
  // keeps the bare proxy pointer, which must therefore stay valid as long as the handler is
  // connected.
  g_signal_connect(window->gtk_window().value().get(), "map-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     (void)static_cast<EventLoopProxy*>(data)->send_user_event(std::string("mapped"));
                     // FALSE lets GTK pass the map event on to its further handlers.
                     return FALSE;
                   }),
                   proxy);
  run_event_loop(std::move(loop), [&](LoopEvent event, const EventLoopWindowTarget&, LoopMode& mode) {
    // Set again on each event, so the loop sleeps between events until the measuring is done and
    // Exit replaces it.
    mode = loop_mode::Wait{};
    if (!std::holds_alternative<loop_event::UserEvent>(event)) return;
    report.line(command_output("xwininfo -stats -size -id " + std::to_string(xid_of(*window))));
    report.line("scale " + std::to_string(static_cast<int>(window->scale_factor())));
    const auto size = window->inner_size();
    report.line("inner " + std::to_string(size.width) + "x" + std::to_string(size.height));
    mode = loop_mode::Exit{0};
  });
}

TEST(WindowCreation, SizeAndMinimumFollowTheAttributesAtScaleOne) {
  auto child = run_scenario("window_geometry");
  ASSERT_EQ(child.exit_code, 0) << child.error_output;
  std::string all;
  for (const auto& line : child.lines) all += line + "\n";
  EXPECT_THAT(all, HasSubstr("Width: 400"));
  EXPECT_THAT(all, HasSubstr("Height: 300"));
  EXPECT_THAT(all, HasSubstr("Program supplied minimum size: 200 by 150"));
  EXPECT_THAT(all, HasSubstr("scale 1"));
  EXPECT_THAT(all, HasSubstr("inner 400x300"));
}

TEST(WindowCreation, SizeAndMinimumAreDoubledAtScaleTwo) {
  // The attributes are logical and the reported sizes are physical, so 400 x 300 becomes 800 x 600
  // and the minimum of 200 x 150 becomes 400 x 300.
  auto child = run_scenario("window_geometry", {"GDK_SCALE=2"});
  ASSERT_EQ(child.exit_code, 0) << child.error_output;
  std::string all;
  for (const auto& line : child.lines) all += line + "\n";
  EXPECT_THAT(all, HasSubstr("Width: 800"));
  EXPECT_THAT(all, HasSubstr("Height: 600"));
  EXPECT_THAT(all, HasSubstr("Program supplied minimum size: 400 by 300"));
  EXPECT_THAT(all, HasSubstr("scale 2"));
  EXPECT_THAT(all, HasSubstr("inner 800x600"));
}

constexpr int kTitles = 50;

// Reports each title as GTK announces the change. The last one, t49, ends the child with code 0,
// as the scenario's loop callback never asks to exit.
void on_title(GObject* object, GParamSpec*, gpointer data) {
  const auto* report = static_cast<const testing::Reporter*>(data);
  const std::string title = gtk_window_get_title(GTK_WINDOW(object));
  report->line(title);
  if (title == "t" + std::to_string(kTitles - 1)) std::exit(0);
}

// Titles queued on a worker thread are applied on the main thread in order.
WS_SCENARIO(requests_from_worker) {
  EventLoop loop = create_event_loop();
  std::shared_ptr<Window> window = std::move(create_window(loop.window_target(), {}, {})).value();
  // Connected before the worker starts, so that no title change is missed. The const_cast is there
  // because GTK takes a plain pointer; the handler casts it back to const.
  g_signal_connect(window->gtk_window().value().get(), "notify::title", G_CALLBACK(on_title),
                   const_cast<testing::Reporter*>(&report));
  // The detached thread holds its own shared_ptr, which keeps the Window object alive while titles
  // are still being queued.
  std::thread([window] {
    for (int i = 0; i < kTitles; ++i) window->set_title("t" + std::to_string(i));
  }).detach();
  run_event_loop(std::move(loop), [](LoopEvent, const EventLoopWindowTarget&, LoopMode& mode) {
    mode = loop_mode::Wait{};
  });
}

TEST(WindowRequests, RequestsFromAnotherThreadAreAppliedInOrder) {
  auto child = run_scenario("requests_from_worker");
  ASSERT_EQ(child.exit_code, 0) << child.error_output;
  std::vector<std::string> expected;
  for (int i = 0; i < kTitles; ++i) expected.push_back("t" + std::to_string(i));
  // Comparing the whole list makes a lost, repeated or swapped title fail the test.
  EXPECT_EQ(child.lines, expected);
}

// Main-thread queries refuse other threads with an error; a request for a
// window that is gone is dropped quietly; once the loop is gone a request
// logs its failure and the window is left as it was.
WS_SCENARIO(misuse_and_closed_channel) {
  auto log = std::make_shared<vorn::core::CapturingLogSink>();
  vorn::core::init_process_log({log});
  // Held in an optional so that reset can destroy the loop while the window object lives on.
  std::optional<EventLoop> loop = create_event_loop();
  auto window = std::move(create_window(loop->window_target(), {}, {})).value();
  auto gone = std::move(create_window(loop->window_target(), {}, {})).value();
  // Joined at once, so the captured references stay valid and this line is reported first.
  std::thread([&] {
    auto title = window->title();
    report.line(title ? "title answered" : title.error().message);
  }).join();
  // Destroys the GTK widget underneath while the Window object remains, so the next title request
  // has no live target.
  gtk_widget_destroy(GTK_WIDGET(gone->gtk_window().value().get()));
  gone->set_title("late");
  // The loop is never run here, so pending GTK work is pumped by hand. FALSE makes each step
  // return at once when nothing is waiting.
  for (int i = 0; i < 5; ++i) gtk_main_iteration_do(FALSE);
  report.line("title " + window->title().value());
  loop.reset();
  window->set_title("after");
  report.line("title " + window->title().value());
  bool warned = false;
  for (const auto& record : log->records()) {
    warned = warned || (record.target == "window" &&
                        record.message == "Fail to send title request: sending on a closed channel");
  }
  report.line(warned ? "warning logged" : "no warning");
  // Exits without running the destructors of the local windows, whose loop is already gone.
  std::exit(0);
}

TEST(WindowRequests, WrongThreadGoneWindowAndClosedChannel) {
  auto child = run_scenario("misuse_and_closed_channel");
  ASSERT_EQ(child.exit_code, 0) << child.error_output;
  // Both titles are empty: the first shows that the request for the destroyed window did not reach
  // this one, the second that "after" was not applied.
  EXPECT_THAT(child.lines, ElementsAre("Window::title must be called on the GTK main thread",
                                       "title ", "title ", "warning logged"));
}

// RGBA takes four bytes per pixel, so 2 x 3 needs 24 and 23 is refused. A zero size is refused
// even though its empty data would match.
TEST(WindowIcon, RefusesDataThatDoesNotMatchItsSize) {
  EXPECT_TRUE(Icon::from_rgba(std::vector<std::uint8_t>(2 * 3 * 4), 2, 3));
  auto short_data = Icon::from_rgba(std::vector<std::uint8_t>(2 * 3 * 4 - 1), 2, 3);
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().message, "icon data is 23 bytes, but 2x3 RGBA pixels need 24");
  EXPECT_FALSE(Icon::from_rgba({}, 0, 0));
  // This size needs 4294967296 bytes, one more than a 32-bit count can hold.
  EXPECT_FALSE(Icon::from_rgba(std::vector<std::uint8_t>(4), 0x40000000, 1));
}

// Gives the text the input test looks for, such as "Key down A KeyA": state, logical key, then
// physical key. Other kinds of event give an empty string, which the caller leaves out of its
// report.
std::string describe_window_event(const WindowEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, window_event::WindowResized>) {
          return "Resized " + std::to_string(e.size.width) + "x" + std::to_string(e.size.height);
        } else if constexpr (std::is_same_v<E, window_event::WindowMoved>) {
          return "Moved " + std::to_string(e.position.x) + "," + std::to_string(e.position.y);
        } else if constexpr (std::is_same_v<E, window_event::MouseInput>) {
          return std::string(e.state == ElementState::Pressed ? "Pressed " : "Released ") +
                 (e.button.kind == MouseButton::Kind::Left ? "left" : "other");
        } else if constexpr (std::is_same_v<E, window_event::ModifiersChanged>) {
          return "Modifiers " + std::to_string(static_cast<unsigned>(e.modifiers));
        } else if constexpr (std::is_same_v<E, window_event::Keyboard>) {
          std::string text = "Key ";
          text += e.event.state == ElementState::Pressed ? "down " : "up ";
          if (const auto* character = std::get_if<std::string_view>(&e.event.logical_key)) {
            text += std::string(*character);
          } else if (const auto* named = std::get_if<NamedKey>(&e.event.logical_key)) {
            text += std::string(to_string(*named));
          }
          if (const auto* code = std::get_if<KeyCode>(&e.event.physical_key)) {
            text += " " + std::string(to_string(*code));
          }
          return text;
        } else {
          return "";
        }
      },
      event);
}

// xdotool resizes, moves, clicks and types into the window.
WS_SCENARIO(xdotool_input) {
  EventLoop loop = create_event_loop();
  WindowAttributes attributes;
  attributes.inner_size = LogicalSize<double>{300, 200};
  attributes.position = LogicalPosition<double>{10, 10};
  auto window = std::move(create_window(loop.window_target(), attributes, {})).value();
  bool started = false;
  int key_releases = 0;
  run_event_loop(std::move(loop), [&](LoopEvent event, const EventLoopWindowTarget&, LoopMode& mode) {
    mode = loop_mode::Wait{};
    // The first resize starts the input, once only, and is not reported itself. Events before it
    // are ignored.
    if (!started && is_resized(event)) {
      started = true;
      const std::string id = std::to_string(xid_of(*window));
      // std::system blocks until its command ends, so the commands run one after another on their
      // own thread while the loop stays free to deliver events.
      std::thread([id] {
        std::system(("xdotool windowsize --sync " + id + " 500 400").c_str());
        std::system(("xdotool windowmove --sync " + id + " 50 60").c_str());
        std::system(("xdotool mousemove --window " + id + " 20 20 click 1").c_str());
        std::system(("xdotool windowfocus --sync " + id + " key shift+a").c_str());
      }).detach();
      return;
    }
    const auto* window_event = std::get_if<loop_event::WindowEvent>(&event);
    if (!started || window_event == nullptr) return;
    const std::string text = describe_window_event(window_event->event);
    if (!text.empty()) report.line(text);
    // Pressing shift+a yields two key releases, one for shift and one for the letter, so the
    // second marks the end of the input. The rfind call at position 0 tests for a prefix.
    if (text.rfind("Key up", 0) == 0 && ++key_releases == 2) mode = loop_mode::Exit{0};
  });
}

TEST(WindowEvents, XdotoolInputProducesWindowEvents) {
  auto child = run_scenario("xdotool_input");
  ASSERT_EQ(child.exit_code, 0) << child.error_output;
  EXPECT_THAT(child.lines, Contains("Resized 500x400"));
  EXPECT_THAT(child.lines, Contains("Moved 50,60"));
  EXPECT_THAT(child.lines, Contains("Pressed left"));
  EXPECT_THAT(child.lines, Contains("Released left"));
  EXPECT_THAT(child.lines, Contains("Modifiers 4"));
  EXPECT_THAT(child.lines, Contains("Key down A KeyA"));
  // The letter's case on release depends on whether shift is still held at that moment, so both
  // forms are accepted.
  EXPECT_THAT(child.lines, Contains(::testing::AnyOf("Key up A KeyA", "Key up a KeyA")));
  EXPECT_THAT(child.lines, Contains("Modifiers 0"));
}

} // namespace
} // namespace vorn::window_system
