#include <gtest/gtest.h>

#include "records/run_files.h"
#include "crash_report/scrub.h"

namespace vorn {
namespace {

const std::optional<std::string> kHome = std::string("/home/ann");

TEST(ScrubReportText, Corpus) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"token": "abc123", "user": "ann"})", R"({"token": "<redacted>", "user": "ann"})"},
      {"GET https://x.test/cb?code=AbC&state=xyz HTTP/1.1", "GET https://x.test/cb?code=<redacted>&state=<redacted> HTTP/1.1"},
      {"https://x.test/cb?a=1&amp;code=secret", "https://x.test/cb?a=1&amp;code=<redacted>"},
      {"code=123 and state=4", "code=123 and state=4"},
      {"https://x.test/?x=1&access_token=zzz&y=2", "https://x.test/?x=1&access_token=<redacted>&y=2"},
      {"token   : value", "token   : <redacted>"},
      {"tokenizer=abc", "tokenizer=abc"},
      {"authorization_code=abc", "authorization_code=<redacted>"},
      {"password=hunter2", "password=<redacted>"},
      {"{secret:a,b}", "{secret:<redacted>,b}"},
      {"api_key=k}", "api_key=<redacted>}"},
      {"token=", "token="},
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer <redacted>"},
      {"authorization: basic dXNlcjpwdw==", "authorization: basic <redacted>"},
      {"header \"Authorization\": \"Bearer tok\"", "header \"Authorization\": \"Bearer <redacted>\""},
      {"sent with bearer  tok123 to server", "sent with bearer  <redacted> to server"},
      {"Cookie: sid=abc; theme=dark", "Cookie: <redacted>"},
      {"Set-Cookie: session=xyz; Path=/; HttpOnly", "Set-Cookie: <redacted>"},
      {R"({"cookie": "a=b; c=d", "n": 1})", R"({"cookie": "<redacted>", "n": 1})"},
      {"cookies are fine", "cookies are fine"},
      {"id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig end", "id <redacted-jwt> end"},
      {"short eyJ123456789012 then eyJ1234567890123", "short eyJ123456789012 then <redacted-jwt>"},
      {"open /home/ann/.config and /home/ann", "open ~/.config and ~"},
      {"caf\xC3\xA9 token=\xC3\xA9t\xC3\xA9 done", "caf\xC3\xA9 token=<redacted> done"},
      {"secret=\xE2\x80\x83x", "secret=\xE2\x80\x83x"},  // an em space ends the (empty) value
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_report_text(c.in, kHome), c.out) << c.in;
}

TEST(ScrubReportText, LinesAndHome) {
  EXPECT_EQ(scrub_report_text("a\r\nb\r\n", kHome), "a\nb");
  EXPECT_EQ(scrub_report_text("", kHome), "");
  EXPECT_EQ(scrub_report_text("x\n\ny\n", kHome), "x\n\ny");
  EXPECT_EQ(scrub_report_text("/ab/x", std::string("/ab")), "/ab/x");  // too short to replace
  EXPECT_EQ(scrub_report_text("/abc/x", std::string("/abc")), "~/x");
}

TEST(ScrubReportText, OutputStaysValidUtf8) {
  // Multi-byte characters right before, inside and after secret values.
  const std::string in =
      "\xE6\x97\xA5token=\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80?code=\xF0\x9F\x98\x80 Bearer \xC3\xA9\xC3\xA9";
  const std::string out = scrub_report_text(in, kHome);
  EXPECT_TRUE(is_valid_utf8(out));
  EXPECT_EQ(out, "\xE6\x97\xA5token=<redacted> \xF0\x9F\x98\x80?code=<redacted> Bearer <redacted>");
}

} // namespace
} // namespace vorn
