// The download-time signature check of the guarded road: the configured key,
// and the signed version compared with the announced one as text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <vorn/core/base64.h>

#include "update/commands.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DownloadSignature, BindsTheAnnouncedVersionAsText) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("update-sig-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(std::system(("minisign -G -W -f -p " + (dir / "pub").string() + " -s " + (dir / "sec").string() +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ofstream(dir / "pkg") << "package";
  const auto sign = [&](const std::string& comment) {
    fs::remove(dir / "pkg.minisig");
    EXPECT_EQ(std::system(("minisign -S -s " + (dir / "sec").string() + " -m " + (dir / "pkg").string() + " -t '" +
                           comment + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    return core::base64_encode(read_file(dir / "pkg.minisig"));
  };
  const auto key = core::base64_encode(read_file(dir / "pub"));
  const auto check = [&](const std::string& comment, const std::string& announced, bool binding) {
    return verify_download_signature("package", sign(comment), key, announced, binding);
  };
  EXPECT_TRUE(check("file:pkg", "1.2.3", false));
  EXPECT_EQ(check("file:pkg", "1.2.3", true).error(), "the package signature names no version");
  EXPECT_TRUE(check("version:vv1.2.3", "1.2.3", true));
  EXPECT_EQ(check("version:1.2.3", "1.2.3+b", true).error(), "signed for 1.2.3, announced as 1.2.3+b");
  EXPECT_FALSE(verify_download_signature("changed", sign("version:1.2.3"), key, "1.2.3", true));
  fs::remove_all(dir);
}

} // namespace
} // namespace vorn
