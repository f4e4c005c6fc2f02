/*
 * Checks the path helpers of hls.h: the hash that spreads sets over numbered sub-folders, path
 * joining, and the tests for tar files and HLS folders. The first two tests work on plain strings,
 * while the last one needs real files and folders in a scratch directory.
 */
#include "brellmox/ffmpeg/hls.h"

#include <gtest/gtest.h>

#include "brellmox/ffmpeg/tests/testutil.h"

namespace {

using namespace ffmpeg;

TEST(BrellmoxHlsTest, SubLocations) {
  struct Case {
    std::string name, want;
  } cases[] = {{"abc", "s1331"}, {"", "s1261"}, {"abc.m3u8", "s1331"}, {"abc_hls.tar", "s1331"},
               {"abc.mp4", "s1331"}, {"abc.mp4_hls.tar", "s1331"}};
  for (const auto& c : cases) EXPECT_EQ(CalHLSSecondaryPath(c.name), c.want) << c.name;
  // The folder is "s" followed by 1000 plus the hash modulo 1000: 440920331 leaves 331, hence
  // s1331 above, and 2166136261 for the empty name leaves 261, hence s1261.
  EXPECT_EQ(FNV1aHashCode("abc"), 440920331u);
  EXPECT_EQ(FNV1aHashCode(""), 2166136261u);
  // Only one of each ending is cut, in the order .m3u8, _hls.tar, .mp4.
  EXPECT_EQ(CalHLSSecondaryPath("abc.m3u8.mp4"), CalHLSSubDir("abc.m3u8"));
  EXPECT_EQ(CalHLSSecondaryPath("abc.mp4.mp4"), CalHLSSubDir("abc.mp4"));
  for (int i = 0; i < 2000; ++i) {
    std::string s = CalHLSSubDir("name" + std::to_string(i));
    int n = std::stoi(s.substr(1));
    EXPECT_GE(n, 1000);
    EXPECT_LE(n, 1999);
  }
}

TEST(BrellmoxHlsTest, JoinAndBase) {
  EXPECT_EQ(JoinPath("/w", "a.mp4"), "/w/a.mp4");
  EXPECT_EQ(JoinPath("/w/", "x/../a"), "/w/a");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("w/.", "./a/"), "w/a");
  // Climbing above the root stays at the root.
  EXPECT_EQ(JoinPath("/", ".."), "/");
  EXPECT_EQ(BaseName("/a/b.tar"), "b.tar");
  EXPECT_EQ(BaseName("b.tar"), "b.tar");
  EXPECT_EQ(BaseName("/a/b/"), "b");
}

TEST(BrellmoxHlsTest, Checks) {
  brellmoxtest::ScratchDir d;
  brellmoxtest::WriteFile(d / "x_hls.tar", "");
  brellmoxtest::WriteFile(d / "y.TAR", "");
  brellmoxtest::WriteFile(d / "z.tgz", "");
  std::filesystem::create_directory(d / "dir.tar");
  EXPECT_TRUE(CheckTarFile(d / "x_hls.tar"));
  // The extension matches in upper case too, while a folder or a missing file fails whatever its
  // name.
  EXPECT_TRUE(CheckTarFile(d / "y.TAR"));
  EXPECT_FALSE(CheckTarFile(d / "z.tgz"));
  EXPECT_FALSE(CheckTarFile(d / "dir.tar"));
  EXPECT_FALSE(CheckTarFile(d / "missing.tar"));
  EXPECT_TRUE(CheckHLSPath(d.path()));
  EXPECT_FALSE(CheckHLSPath(d / "x_hls.tar"));
  EXPECT_FALSE(CheckHLSPath(d / "nope"));
}

}  // namespace
