// The download-time signature check of the guarded road: the configured key,
// and the signed version compared with the announced one as text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <vorn/core/base64.h>

#include "update/commands.h"
#include "minisign_keys.h"
#include "temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using testing::read_all;

TEST(DownloadSignature, BindsTheAnnouncedVersionAsText) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("update-sig-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(testing::make_minisign_keys(dir / "pub", dir / "sec"));
  std::ofstream(dir / "pkg") << "package";
  const auto sign = [&](const std::string& comment) {
    fs::remove(dir / "pkg.minisig");
    EXPECT_TRUE(testing::minisign_sign(dir / "sec", dir / "pkg", dir / "pkg.minisig", comment));
    return core::base64_encode(read_all(dir / "pkg.minisig"));
  };
  const auto key = core::base64_encode(read_all(dir / "pub"));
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
