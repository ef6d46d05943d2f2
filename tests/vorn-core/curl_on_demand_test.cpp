// libcurl stays out of a program that links vorn_core until its first
// transfer, and the forwarders hand each kind of option argument on intact.

#include <curl/curl.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"
#include "vorn/core/curl_init.h"

namespace vorn::core {
namespace {

using vorn::testing::TempDir;
using vorn::testing::write_plain;

bool curl_loaded() {
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// Taken before main, when every library the executable links is in.
const bool kCurlAtStart = curl_loaded();

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Transfer {
  CURLcode code;
  std::string body;
  long response;
  curl_off_t downloaded;
};

// A file:// read with an option of each argument kind: pointers (the URL, the
// sink), a function, and the start offset as a long or an off_t; the answers
// come back through getinfo.
Transfer read_through_curl(const std::string& url, long resume_from, bool as_off_t) {
  Transfer t{CURLE_OK, {}, -1, -1};
  CURL* curl = curl_easy_init();
  EXPECT_NE(curl, nullptr);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t.body), CURLE_OK);
  if (as_off_t) {
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t{resume_from}), CURLE_OK);
  } else {
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM, resume_from), CURLE_OK);
  }
  t.code = curl_easy_perform(curl);
  EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &t.downloaded), CURLE_OK);
  curl_easy_cleanup(curl);
  return t;
}

TEST(CurlOnDemand, FirstUseLoadsLibcurlAndOptionsArriveIntact) {
  EXPECT_FALSE(kCurlAtStart) << "libcurl was loaded at start";
  ASSERT_TRUE(ensure_curl_initialised());
  EXPECT_TRUE(curl_loaded());

  TempDir dir;
  write_plain(dir.path() / "body.txt", "abcdefgh");
  const std::string url = "file://" + (dir.path() / "body.txt").string();
  for (const bool as_off_t : {false, true}) {
    const Transfer t = read_through_curl(url, as_off_t ? 5 : 3, as_off_t);
    EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
    EXPECT_EQ(t.body, as_off_t ? "fgh" : "defgh");
    EXPECT_EQ(t.downloaded, as_off_t ? 3 : 5);
    EXPECT_EQ(t.response, 0);  // file:// has no response code
  }

  curl_slist* list = curl_slist_append(nullptr, "X-One: 1");
  list = curl_slist_append(list, "X-Two: 2");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->next->data, "X-Two: 2");
  curl_slist_free_all(list);
}

} // namespace
} // namespace vorn::core
