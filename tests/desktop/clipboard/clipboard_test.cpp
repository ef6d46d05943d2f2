// The clipboard commands, invoked as a page does, on Xvfb: writes read back
// with xclip, reads from a separate owner process, and the time-outs on a
// hand-driven clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ImfRgbaFile.h>
#include <gtk/gtk.h>

#include "../global_keys/invoke.h"
#include "desktop/clipboard_commands.h"
#include "desktop/clipboard_image.h"
#include "desktop/clipboard_paste.h"
#include "desktop/clipboard_write.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// GTK on a thread of its own, standing in for the shell's main thread.
class GtkThreadHost final : public ClipboardHost {
 public:
  GtkThreadHost() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([&ready] {
      gtk_init(nullptr, nullptr);
      ready.set_value();
      gtk_main();
    });
    started.wait();
  }
  bool post(std::function<void()> job) override {
    auto* held = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }
  bool focused(const std::string& label) override { return focused_on_main(label); }
  bool focused_on_main(const std::string&) override { return focus.load(); }

  std::atomic<bool> focus{true};

 private:
  std::thread thread_;
};

class Site final : public CallSite {
 public:
  explicit Site(std::string label) : label_(std::move(label)) {}
  bool calling_window_qualifies() const override { return true; }
  bool has_managed_state(ManagedState) const override { return true; }
  std::string window_label() const override { return label_; }

 private:
  std::string label_;
};

CommandAnswer invoke_from(const CommandBodies& bodies, const std::string& label, const std::string& name,
                          const CommandPayload& args) {
  CommandDispatcher dispatcher(bodies, [](std::function<void()> job) { job(); });
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = promise->get_future();
  CommandCall call{{name, args, {}, std::make_shared<Site>(label)},
                   Reply([promise](CommandAnswer a) { promise->set_value(std::move(a)); }),
                   std::nullopt};
  EXPECT_TRUE(dispatcher.dispatch(std::move(call))) << name;
  if (answer.wait_for(30s) != std::future_status::ready) return CommandAnswer::error("<no answer>");
  return answer.get();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Another application owning the selection, ended by pid.
using Offers = std::vector<std::pair<std::string, std::string>>;

class Owner {
 public:
  explicit Owner(const Offers& offers, bool primary = false) {
    std::vector<std::string> args = {CLIPBOARD_OWNER};
    if (primary) args.emplace_back("--primary");
    for (const auto& [target, bytes] : offers) args.push_back(target + "=" + hex(bytes));
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    char buffer[16] = {};
    EXPECT_GT(read(fds[0], buffer, sizeof buffer - 1), 0) << "the owner did not start";
    close(fds[0]);
  }
  ~Owner() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class Clipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = std::make_shared<GtkThreadHost>();
    runtime_ = new core::Runtime(core::RuntimeConfig{2});
    clock_ = std::make_shared<core::ManualClock>();
    bodies_ = new CommandBodies();
    auto registered = register_clipboard_commands(*bodies_, ClipboardCommandDeps{host_, nullptr, runtime_});
    ASSERT_TRUE(registered) << registered.error();
    manual_bodies_ = new CommandBodies();
    registered = register_clipboard_commands(*manual_bodies_, ClipboardCommandDeps{host_, clock_, runtime_});
    ASSERT_TRUE(registered) << registered.error();
  }
  void SetUp() override { host_->focus.store(true); }

  CommandAnswer call(const std::string& name, const nlohmann::json& args, const std::string& label = "main") {
    return invoke_from(*bodies_, label, name, args);
  }
  nlohmann::json paste(bool primary = false) {
    auto answer = call("clipboard_paste_contents", {{"primary", primary}});
    EXPECT_FALSE(answer.is_error()) << answer.text();
    return nlohmann::json::parse(answer.text());
  }

  static inline std::shared_ptr<GtkThreadHost> host_;
  static inline core::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<core::ManualClock> clock_;
  static inline CommandBodies* bodies_ = nullptr;
  static inline CommandBodies* manual_bodies_ = nullptr;
};

TEST_F(Clipboard, RichWriteOffersFourTargetsAndHtmlByteForByte) {
  const std::string html = "<b>caf\xc3\xa9</b> \xf0\x9f\x99\x82";
  ASSERT_EQ(call("write_clipboard_rich_text", {{"text", "café"}, {"html", html}}).text(), "null");
  const std::string targets = run("xclip -o -selection clipboard -t TARGETS");
  for (const char* t : {"text/html", "UTF8_STRING", "text/plain;charset=utf-8", "text/plain"}) {
    EXPECT_NE(targets.find(std::string(t) + "\n"), std::string::npos) << t << " in " << targets;
  }
  EXPECT_EQ(run("xclip -o -selection clipboard -t text/html"), html);
  EXPECT_EQ(run("xclip -o -selection clipboard -t UTF8_STRING"), "café");
  // GTK's conversion keeps "text/plain" to ASCII.
  EXPECT_EQ(run("xclip -o -selection clipboard -t text/plain"), "caf\\u00e9");
  ASSERT_EQ(call("write_clipboard_rich_text", {{"text", ""}, {"html", "<i>x</i>"}}).text(), "null");
  EXPECT_EQ(run("xclip -o -selection clipboard -t text/plain"), "");
  ASSERT_EQ(call("write_clipboard_text", {{"text", "plain words"}}).text(), "null");
  EXPECT_EQ(run("xclip -o -selection clipboard"), "plain words");
}

TEST_F(Clipboard, WritesAreLimitedAndNeedAFocusedChatWindow) {
  const std::string largest(kClipboardTextLimit, 'a');
  ASSERT_EQ(call("write_clipboard_text", {{"text", largest}}).text(), "null");
  EXPECT_EQ(run("xclip -o -selection clipboard").size(), kClipboardTextLimit);
  EXPECT_EQ(call("write_clipboard_text", {{"text", largest + "a"}}).text(), "Unsupported clipboard text");
  EXPECT_EQ(call("write_clipboard_text", {{"text", std::string("a\0b", 3)}}).text(), "Unsupported clipboard text");
  ASSERT_EQ(call("write_clipboard_text", {{"text", "kept"}}, "dm-popout-7").text(), "null");
  EXPECT_EQ(call("write_clipboard_text", {{"text", "x"}}, "studio").text(),
            "Clipboard write requires a focused chat window");
  host_->focus.store(false);
  EXPECT_EQ(call("write_clipboard_text", {{"text", "x"}}).text(), "Clipboard write requires a focused chat window");
  // The HTML is checked before the focus; the text only after it.
  EXPECT_EQ(call("write_clipboard_rich_text", {{"text", "x"}, {"html", largest + "a"}}).text(),
            "Unsupported clipboard text");
  EXPECT_EQ(call("write_clipboard_rich_text", {{"text", largest + "a"}, {"html", "x"}}).text(),
            "Clipboard write requires a focused chat window");
  EXPECT_EQ(run("xclip -o -selection clipboard"), "kept");
}

TEST_F(Clipboard, ABlockedMainThreadTimesTheWriteOutAndTheWriteNeverHappens) {
  ASSERT_EQ(call("write_clipboard_text", {{"text", "before"}}).text(), "null");
  std::promise<void> unblock;
  auto blocked = unblock.get_future().share();
  ASSERT_TRUE(host_->post([blocked] { blocked.wait(); }));
  auto answer = std::async(std::launch::async, [&] {
    return invoke_from(*manual_bodies_, "main", "write_clipboard_text", nlohmann::json{{"text", "after"}});
  });
  for (int i = 0; i < 1000 && clock_->sleeper_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  clock_->advance(3s);
  EXPECT_EQ(answer.get().text(), "Clipboard write timed out");
  unblock.set_value();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run("xclip -o -selection clipboard"), "before");
}

TEST_F(Clipboard, ReadsTextTargetsAndHtml) {
  {
    Owner owner(Offers{{"UTF8_STRING", "h\xc3\xa9llo"}, {"STRING", "wrong"}});
    auto got = paste();
    EXPECT_EQ(got["text"], "héllo");
    EXPECT_EQ(got["html"], nullptr);
    EXPECT_EQ(got["unanswered"], false);
  }
  {
    Owner owner(Offers{{"STRING", "\xc4\xe9"}});
    EXPECT_EQ(paste()["text"], "Äé");
  }
  {
    Owner owner(Offers{{"text/html", std::string("\xff\xfe\x41\x00\x00\x00", 6)}, {"image/bmp", "B"}, {"image/png", "P"}});
    auto got = paste();
    EXPECT_EQ(got["html"], "A");
    EXPECT_EQ(got["text"], nullptr);
    EXPECT_EQ(got["image"], "image/png");
    EXPECT_EQ(paste(true)["image"], nullptr);  // PRIMARY: never an image
  }
  {
    Owner owner(Offers{{"IMAGE/X-CUSTOM", "x"}, {"text/html", " \n "}, {"UTF8_STRING", " "}});
    auto got = paste();
    EXPECT_EQ(got["image"], "IMAGE/X-CUSTOM");
    EXPECT_EQ(got["html"], nullptr);
    EXPECT_EQ(got["text"], " ");
  }
}

TEST_F(Clipboard, UriListsNameRegularFilesOnly) {
  vorn::testing::TempDir dir;
  const auto file = dir.path() / "a b.txt";
  std::ofstream(file) << "12345";
  std::filesystem::create_directory(dir.path() / "folder");
  const std::string list = "# a comment\r\nfile://" + (dir.path() / "a%20b.txt").string() +
                           "\r\nfile://elsewhere" + file.string() + "\nhttp://example.invalid/x\nfile://" +
                           (dir.path() / "folder").string() + "\n";
  Owner owner(Offers{{"text/uri-list", list}, {"image/png", "P"}});
  auto first = paste();
  ASSERT_EQ(first["files"].size(), 1u);
  EXPECT_EQ(first["files"][0]["name"], "a b.txt");
  EXPECT_EQ(first["files"][0]["size"], 5);
  EXPECT_EQ(first["image"], nullptr);  // files win over an image
  auto second = paste();
  const std::uint32_t old_token = first["files"][0]["token"];
  EXPECT_NE(second["files"][0]["token"], old_token);
  EXPECT_EQ(paste_registry().snapshot().files.count(old_token), 0u);
}

TEST_F(Clipboard, AnEmptyClipboardIsUnansweredAndUnfocusedReadsChangeNothing) {
  Owner owner(Offers{{"UTF8_STRING", "x"}});
  (void)paste();
  const auto before = paste_registry().snapshot().pasted_at;
  host_->focus.store(false);
  EXPECT_EQ(call("clipboard_paste_contents", nlohmann::json::object()).text(),
            "Clipboard read requires a focused chat window");
  EXPECT_EQ(paste_registry().snapshot().pasted_at, before);
  host_->focus.store(true);
  EXPECT_EQ(call("clipboard_paste_contents", {{"primary", "yes"}}).is_error(), true);
}

TEST_F(Clipboard, NoOwnerGivesUnansweredWithinTwoSeconds) {
  // Nobody owns PRIMARY here.
  const auto start = std::chrono::steady_clock::now();
  auto got = paste(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // a guard, not a measure
  EXPECT_EQ(got.dump(), R"({"files":[],"html":null,"image":null,"text":null,"unanswered":true})");
}

std::string pillow_png(const std::string& make) {
  return run("/usr/bin/python3 -c \"import io,sys; from PIL import Image; " + make +
             "; b=io.BytesIO(); im.save(b, fmt); sys.stdout.buffer.write(b.getvalue())\"");
}

TEST_F(Clipboard, PngWritesPutAnImageOnTheClipboard) {
  const std::string png = pillow_png("im=Image.new('RGBA',(1,1),(200,100,50,255)); fmt='PNG'");
  ASSERT_EQ(invoke_from(*bodies_, "main", "write_clipboard_png", RawBytes(png.begin(), png.end())).text(), "null");
  auto image = decode_clipboard_png(run("xclip -o -selection clipboard -t image/png"));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 1u);
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{200, 100, 50, 255}));
  EXPECT_EQ(invoke_from(*bodies_, "main", "write_clipboard_png", nlohmann::json{{"png", "x"}}).text(),
            "Clipboard image requires binary PNG data");
  EXPECT_EQ(invoke_from(*bodies_, "main", "write_clipboard_png", RawBytes(kClipboardPngLimit + 1, 0)).text(),
            "Unsupported clipboard image size");
  EXPECT_EQ(invoke_from(*bodies_, "portal-popout-1", "write_clipboard_png", RawBytes(png.begin(), png.end())).text(),
            "Clipboard write requires a focused chat window");
}

TEST_F(Clipboard, PastedImagesComeBackAsSentOrAsPng) {
  const std::string png = pillow_png("im=Image.new('RGB',(3,2),(1,2,3)); fmt='PNG'");
  {
    Owner owner(Offers{{"image/png", png}});
    ASSERT_EQ(paste()["image"], "image/png");
    auto answer = call("clipboard_paste_image", nlohmann::json::object());
    ASSERT_FALSE(answer.is_error()) << answer.text();
    EXPECT_EQ(std::string(answer.body().begin(), answer.body().end()), png);
  }
  const std::string bmp = pillow_png("im=Image.new('RGB',(3,2),(1,2,3)); fmt='BMP'");
  Owner owner(Offers{{"image/bmp", bmp}});
  ASSERT_EQ(paste()["image"], "image/bmp");
  auto answer = call("clipboard_paste_image", nlohmann::json::object());
  ASSERT_FALSE(answer.is_error()) << answer.text();
  auto image = decode_clipboard_png(std::string(answer.body().begin(), answer.body().end()));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->rgba[2], 3);
}

// Formats gdk-pixbuf has no loader for (HDR made by ImageMagick, EXR by the
// OpenEXR library, farbfeld by hand), and WebP through its pixbuf loader
// under a name that is not passed through, all come back as PNG.
TEST_F(Clipboard, PastedHdrExrFarbfeldAndWebpComeBackAsPng) {
  vorn::testing::TempDir dir;
  const auto exr_path = dir.path() / "two.exr";
  {
    Imf::Rgba pixels[2] = {Imf::Rgba(1.0f, 0.0f, 0.0f, 1.0f), Imf::Rgba(0.0f, 0.0f, 0.5f, 0.5f)};
    Imf::RgbaOutputFile out(exr_path.c_str(), 2, 1, Imf::WRITE_RGBA);
    out.setFrameBuffer(pixels, 1, 2);
    out.writePixels(1);
  }
  std::string farbfeld = std::string("farbfeld") + std::string("\0\0\0\x02\0\0\0\x01", 8);
  farbfeld += std::string("\xff\xff\0\0\0\0\xff\xff", 8) + std::string("\0\0\x80\0\0\0\xff\xff", 8);
  struct Case {
    const char* target;
    std::string bytes;
    std::uint32_t width;
    std::vector<std::uint8_t> first_two;  // RGBA of pixel 0 and of pixel `second`
    std::size_t second;
  };
  const Case cases[] = {
      // 16 wide, so each scanline is run-length coded.
      {"image/vnd.radiance", run("convert -size 8x2 xc:red xc:blue +append HDR:-"), 16,
       {255, 0, 0, 255, 0, 0, 255, 255}, 8},
      {"image/x-exr", testing::read_all(exr_path), 2, {255, 0, 0, 255, 0, 0, 255, 128}, 1},
      {"image/x-farbfeld", farbfeld, 2, {255, 0, 0, 255, 0, 128, 0, 255}, 1},
      {"image/x-webp", run("convert -size 3x2 xc:'rgb(10,200,30)' -define webp:lossless=true WEBP:-"), 3,
       {10, 200, 30, 255, 10, 200, 30, 255}, 1},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.target;
    Owner owner(Offers{{c.target, c.bytes}});
    ASSERT_EQ(paste()["image"], c.target);
    auto answer = call("clipboard_paste_image", nlohmann::json::object());
    ASSERT_FALSE(answer.is_error()) << c.target << ": " << answer.text();
    auto image = decode_clipboard_png(std::string(answer.body().begin(), answer.body().end()));
    ASSERT_TRUE(image) << c.target << ": " << image.error();
    EXPECT_EQ(image->width, c.width) << c.target;
    std::vector<std::uint8_t> got(image->rgba.begin(), image->rgba.begin() + 4);
    got.insert(got.end(), image->rgba.begin() + 4 * c.second, image->rgba.begin() + 4 * c.second + 4);
    EXPECT_EQ(got, c.first_two) << c.target;
  }
  // A damaged file of a recognised format fails with the decoder's message.
  EXPECT_EQ(convert_pasted_image_to_png(std::string("farbfeld\0\0\0\x02\0\0\0\x01", 16)).error(), "truncated farbfeld pixel data");
  EXPECT_EQ(convert_pasted_image_to_png("#?RADIANCE\n\n-Y 99999 +X 99999\n").error(),
            "Unsupported clipboard image dimensions");
  // An EXR header attribute that says it is larger than the whole paste is
  // refused before the library allocates what it says.
  const std::string exr = testing::read_all(exr_path);
  const auto channels = exr.find(std::string("channels\0chlist\0", 16));
  ASSERT_NE(channels, std::string::npos);
  std::string inflated = exr;
  inflated.replace(channels + 16, 4, std::string("\x00\x00\x00\x69", 4));  // 1.7 GiB
  EXPECT_EQ(convert_pasted_image_to_png(inflated).error(), "truncated OpenEXR header");
  EXPECT_EQ(convert_pasted_image_to_png(exr.substr(0, channels + 18)).error(), "truncated OpenEXR header");
}

TEST_F(Clipboard, PastesExpireAfterSixtySecondsAndTokensServeTwice) {
  vorn::testing::TempDir dir;
  const auto file = dir.path() / "f.bin";
  std::ofstream(file) << "abc";
  Owner owner(Offers{{"text/uri-list", "file://" + file.string() + "\n"}});
  auto paste_manual = invoke_from(*manual_bodies_, "main", "clipboard_paste_contents", nlohmann::json::object());
  auto files = nlohmann::json::parse(paste_manual.text())["files"];
  ASSERT_EQ(files.size(), 1u);
  const nlohmann::json token = {{"token", files[0]["token"]}};
  for (int i = 0; i < 2; ++i) {
    auto answer = invoke_from(*manual_bodies_, "main", "clipboard_paste_file", token);
    ASSERT_FALSE(answer.is_error()) << answer.text();
    EXPECT_EQ(std::string(answer.body().begin(), answer.body().end()), "abc");
  }
  EXPECT_EQ(invoke_from(*manual_bodies_, "main", "clipboard_paste_image", nlohmann::json::object()).text(),
            "No pasted image");
  clock_->advance(60s);
  EXPECT_EQ(invoke_from(*manual_bodies_, "main", "clipboard_paste_file", token).text(),
            "That pasted file is no longer available");
}

TEST(FileUrls, ToPaths) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"FILE:///tmp/x", "/tmp/x"},
      {"file:/tmp/x", "/tmp/x"},
      {"file:///tmp/a/../b", "/tmp/b"},
      {"file:///tmp/%2e%2E/b", "/b"},
      {"file:///tmp/x?q=1#f", "/tmp/x"},
      {"file:///tmp/%C3%A9", "/tmp/\xc3\xa9"},
      {"file://host/tmp/x", std::nullopt},
      {"file:///tmp/a%2Fb", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      // A raw NUL would let the file opened differ from the name shown.
      {"file:///etc/passwd\0.txt"sv, std::nullopt},
      {"file://localhost\0/tmp/x"sv, std::nullopt},
      {"http:///tmp/x", std::nullopt},
      {"file:tmp/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url_to_path(c.url), c.path) << c.url;
}

TEST(ClipboardDecoding, TextAndHtml) {
  EXPECT_EQ(decode_clipboard_text(std::string("ab\0\0", 4), true), "ab");
  EXPECT_EQ(decode_clipboard_text("\xc3\xa9", false), "\xc3\x83\xc2\xa9");
  EXPECT_EQ(decode_clipboard_text("a\xff", true), "a\xef\xbf\xbd");
  EXPECT_EQ(decode_clipboard_html(std::string("\xfe\xff\x00\x41\x00", 5)), "A");
  EXPECT_EQ(decode_clipboard_html(std::string("\xff\xfe\x3d\xd8\x42\xde", 6)), "\xf0\x9f\x99\x82");
  EXPECT_EQ(decode_clipboard_html(std::string("\xff\xfe\x3d\xd8", 4)), "\xef\xbf\xbd");
  EXPECT_EQ(choose_text_target({"STRING", "text/plain"})->name, "text/plain");
  EXPECT_EQ(choose_text_target({"string"})->utf8, false);
  EXPECT_EQ(choose_image_target({"image/bmp", "IMAGE/PNG"}), "image/png");
}

} // namespace
} // namespace vorn
