// The last user input stamp on a real web view: a click typed by another X
// client is recorded and still reaches the page; a key release is not.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "mini_browser/last_user_input.h"
#include "webview_pump.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(UserInputStamp, AClickIsRecordedAndStillReachesThePage) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  watch_user_input(view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<body style='margin:0;height:100vh' "
                            "onclick=\"document.title='clicked'\"></body>",
                            "http://localhost/");
  gtk_widget_show_all(window);
  ASSERT_TRUE(testing::wait_page_loaded(WEBKIT_WEB_VIEW(view)));
  ASSERT_FALSE(last_user_input().recent());

  ASSERT_EQ(std::system("xdotool mousemove 200 150 click 1"), 0);
  ASSERT_TRUE(testing::pump_until([&] {
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    return title != nullptr && std::string(title) == "clicked";
  }));
  const auto stamp = last_user_input().recent();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_NE(*stamp, 0u);
  EXPECT_EQ(last_user_input_time(), *stamp);
  gtk_widget_destroy(window);
}

} // namespace
} // namespace vorn
