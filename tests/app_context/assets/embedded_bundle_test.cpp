#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app_context/app_config.h"
#include "app_context/asset_serving.h"
#include "app_context/embedded_assets.h"
#include "vorn/asset_pack/pack.h"

namespace vorn {
namespace {

std::filesystem::path dist_folder() {
  // Set by ctest for every test binary.
  const char* root = std::getenv("VORN_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "VORN_SOURCE_DIR is not set";
  return std::filesystem::path(root != nullptr ? root : ".") / "web" / "dist";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The digest as the openssl command line computes it, as an outside check of
// the packer's own hashing.
std::string openssl_policy_hash(const std::string& text) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("vorn-inline-" + std::to_string(::getpid()) + ".js");
  std::ofstream(file, std::ios::binary) << text;
  const std::string command =
      "openssl dgst -sha256 -binary '" + file.string() + "' | base64 -w0";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
    ::pclose(pipe);
  }
  std::filesystem::remove(file);
  return "'sha256-" + out + "'";
}

TEST(EmbeddedBundle, EveryFileRoundTripsByteForByte) {
  const AssetTable table = embedded_asset_table();
  std::set<std::string> keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist_folder())) {
    if (!entry.is_regular_file()) continue;
    const std::string key =
        "/" + std::filesystem::relative(entry.path(), dist_folder()).generic_string();
    keys.insert(key);
    const auto bytes = table.find_asset(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_file(entry.path())) << key;
  }
  EXPECT_EQ(table.size(), keys.size());
  EXPECT_FALSE(table.find_asset("/no-such-file").has_value());
}

TEST(EmbeddedBundle, CarriesTheFivePages) {
  const AssetTable table = embedded_asset_table();
  for (const char* page :
       {"index.html", "popout.html", "theater-popout.html", "stream-pip.html", "studio.html"}) {
    EXPECT_TRUE(table.find_asset(page).has_value()) << page;
  }
}

TEST(EmbeddedBundle, HashesMatchOpensslOverTheInlineScripts) {
  const AssetTable table = embedded_asset_table();
  std::vector<std::string> script_files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist_folder())) {
    if (entry.is_regular_file() && entry.path().extension() == ".js") {
      script_files.push_back(entry.path().string());
    }
  }
  std::sort(script_files.begin(), script_files.end());
  std::vector<std::string> every_page;
  for (const auto& file : script_files) every_page.push_back(openssl_policy_hash(read_file(file)));

  const auto index_html = read_file(dist_folder() / "index.html");
  const auto open = index_html.find("<script>");
  const auto close = index_html.find("</script>");
  ASSERT_NE(open, std::string::npos);
  const std::string inline_script = index_html.substr(open + 8, close - open - 8);

  const auto index = table.page_hashes("/index.html");
  ASSERT_EQ(index.size(), every_page.size() + 1);
  for (std::size_t i = 0; i < every_page.size(); ++i) EXPECT_EQ(index[i].text, every_page[i]);
  EXPECT_EQ(index.back().text, openssl_policy_hash(inline_script));
  EXPECT_EQ(index.back().text.size(), 53u);

  for (const char* page : {"/popout.html", "/theater-popout.html", "/stream-pip.html", "/studio.html",
                           "/assets/viewer.js"}) {
    EXPECT_EQ(table.page_hashes(page).size(), every_page.size()) << page;
  }
}

TEST(EmbeddedBundle, IndexPageShowsNameAndVersionAndIsAdmittedByItsPolicy) {
  auto context = generate_context(std::make_unique<AssetTable>(embedded_asset_table()));
  ASSERT_TRUE(context) << context.error();
  const auto response = serve_app_asset(*context.value().assets,
                                        context.value().config.app.security.content_security_policy,
                                        "");
  const std::string body(response.body.begin(), response.body.end());
  EXPECT_NE(body.find(">Vorn<"), std::string::npos);
  EXPECT_NE(body.find(std::string(kAppVersion)), std::string::npos);
  EXPECT_NE(body.find("vorn_splash_painted"), std::string::npos);
  EXPECT_NE(body.find("vorn_frontend_ready"), std::string::npos);
  const auto index = context.value().assets->page_hashes("/index.html");
  const std::string policy(response.header("Content-Security-Policy").value());
  EXPECT_NE(policy.find(std::string(index.back().text)), std::string::npos);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

} // namespace
} // namespace vorn
