// Pages never save files by themselves: an answer marked as an attachment and a
// link with a download attribute write nothing into the home or Downloads
// folder, and a file of the suggested name there is left as it was.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "harness.h"

namespace vorn::shell::testing {
namespace {

namespace fs = std::filesystem;

// Answers every request on loopback with a small attachment named "Report.pdf".
class AttachmentServer {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. If a step
  // fails, port_ stays 0 and no thread is started, which is why the destructor asks whether the
  // thread is joinable.
  AttachmentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes a blocked accept4 fail, which ends serve(). The descriptor is closed only
  // after the join, so its number cannot be reused while the thread still accepts on it.
  ~AttachmentServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buffer[2048];
      // The blank line that ends the request head may be split over two reads, so the whole text
      // gathered so far is searched. A peer that closes early ends the loop too, and is still
      // counted and answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      ++requests_;
      const std::string body = "a page's bytes";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n"
                                 "Content-Disposition: attachment; filename=\"Report.pdf\"\r\n"
                                 "Content-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  // Raised by the server thread and read by the test thread, hence atomic.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A file that cannot be opened gives an empty string, so a deleted file fails the comparison with
// its old text.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The engine's downloads of the context, as the test sees them end.
struct SeenDownloads {
  int started = 0;
  int finished = 0;
  std::set<std::string> destinations;
};

// WebKit emits "finished" after a failed or cancelled download as well, so this counts downloads
// that ended, not ones that succeeded. The destination is null as long as none was chosen, and
// only a chosen one is recorded.
void on_finished(WebKitDownload* download, gpointer data) {
  auto* seen = static_cast<SeenDownloads*>(data);
  ++seen->finished;
  if (const char* destination = webkit_download_get_destination(download)) seen->destinations.insert(destination);
}

// Passes the same record on to each download, so the counts add up over the whole test.
void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  ++static_cast<SeenDownloads*>(data)->started;
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), data);
}

TEST(PageDownloads, AttachmentsAndDownloadLinksSaveNothing) {
  Harness& h = Harness::get();
  ASSERT_TRUE(h.wait_ready("other"));
  const char* home_text = std::getenv("HOME");
  ASSERT_NE(home_text, nullptr);
  const fs::path home(home_text);
  // Checked before the first write, because the lines below overwrite Report.pdf in this folder.
  ASSERT_TRUE(home.string().starts_with("/tmp/vorn-shell-tests-")) << "the tests' own home folder only: " << home;
  fs::create_directories(home / "Downloads");
  // With the suggested name already taken in both folders, a save over it changes the text, and a
  // save beside it under another name adds an entry to the listing. The two checks at the end
  // cover one case each.
  for (const auto& existing : {home / "Report.pdf", home / "Downloads" / "Report.pdf"}) {
    std::ofstream(existing) << "the user's own";
  }
  // Called once after the files are planted and again at the end. It lists the names directly
  // inside the two folders and does not see changed contents.
  const auto before = [&] {
    std::set<std::string> names;
    for (const auto& folder : {home, home / "Downloads"}) {
      for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().string());
    }
    return names;
  };
  const auto names_before = before();

  auto other = h.app().webview("other");
  ASSERT_TRUE(other.has_value());
  // Kept when a download has not ended, which may still report to it.
  auto* seen = new SeenDownloads;
  WebKitWebContext* context = webkit_web_view_get_context(other->native());
  // The signal belongs to the web context, not to the view, so the handler id is kept to take it
  // off again before the test ends.
  const gulong handler = g_signal_connect(context, "download-started", G_CALLBACK(on_started), seen);

  AttachmentServer server;
  // One after the other: a second navigation would replace the first.
  ASSERT_TRUE(h.eval("other", "location.href = '" + server.url("/navigated") + "'; return 1;"));
  // Waits for the end and not just the start, since a destination could still be chosen in
  // between.
  bool ended = h.pump_until([&] { return seen->started == 1 && seen->finished == 1; });
  ASSERT_TRUE(h.eval("other", "const a = document.createElement('a'); a.href = '" + server.url("/linked") +
                                  "'; a.download = 'Report.pdf'; document.body.appendChild(a); a.click(); a.remove();"
                                  " return 1;"));
  // The counts are cumulative, so the second download brings both to 2. If the first never ended,
  // this wait is skipped.
  ended = ended && h.pump_until([&] { return seen->started == 2 && seen->finished == 2; });
  // From here no new download can get hold of the record; one already started still has its
  // pointer, so the record is deleted only if both ended.
  g_signal_handler_disconnect(context, handler);
  EXPECT_TRUE(ended) << seen->started << " started, " << seen->finished << " ended, " << server.requests()
                     << " requests";
  // The message is evaluated only when the check fails, so begin() is never dereferenced on an
  // empty set.
  EXPECT_TRUE(seen->destinations.empty()) << *seen->destinations.begin();
  EXPECT_EQ(slurp(home / "Report.pdf"), "the user's own");
  EXPECT_EQ(slurp(home / "Downloads" / "Report.pdf"), "the user's own");
  EXPECT_EQ(before(), names_before);
  // The page is still there and answers.
  EXPECT_TRUE(h.eval("other", "return 2;"));
  if (ended) delete seen;
}

} // namespace
} // namespace vorn::shell::testing
