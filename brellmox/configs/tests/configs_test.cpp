/*
 * Checks the decoding rules on small inline TOML texts: matching of keys, zero values for missing
 * ones, and failure on a wrong type. Two further tests go through the file reader, one with a path
 * that does not exist and one with the example configuration in the source tree.
 */
#include "brellmox/configs/configs.h"

#include <gtest/gtest.h>

namespace {

// Besides the plain values, this text carries two unknown keys that must be ignored, and spells
// "Conversions" and "SCALE" in other cases to show that both are still found.
TEST(BrellmoxConfigsTest, DecodesEverySection) {
  auto c = configs::DecodeText(R"(
unknown_top = 3
[server]
port = 8080
debug = true
work_dir = "/tmp/w"
extra = "ignored"
[ffmpeg.Conversions.hd]
SCALE = "1280:-2"
video_kilobit_rate = 2000
audio_kilobit_rate = 128
[ffmpeg.Conversions.sd]
scale = "640:-2"
[ffmpegparas]
audio_codec = "aac"
reserved_threads = 2
max_ffmpeg_tasks = 3
screenshot_interval = 10
use_gpu = false
[hlsconfig]
hls_on = true
hls_location = "/tmp/h"
[transserverconfig]
trans_server_on = true
)");
  // A fatal check, because the lines below dereference the result, which holds a Config only on
  // success.
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->Server.Port, 8080);
  EXPECT_TRUE(c->Server.Debug);
  EXPECT_EQ(c->Server.WorkDir, "/tmp/w");
  ASSERT_EQ(c->Ffmpeg.Conversions.size(), 2u);
  EXPECT_EQ(c->Ffmpeg.Conversions.at("hd").Scale, "1280:-2");
  EXPECT_EQ(c->Ffmpeg.Conversions.at("hd").VideoKilobitRate, 2000u);
  EXPECT_EQ(c->Ffmpeg.Conversions.at("hd").AudioKilobitRate, 128u);
  EXPECT_EQ(c->Ffmpeg.Conversions.at("sd").Scale, "640:-2");
  // The "sd" table names no bit rates, so they stay 0 and do not pick up those of "hd".
  EXPECT_EQ(c->Ffmpeg.Conversions.at("sd").VideoKilobitRate, 0u);
  EXPECT_EQ(c->Ffmpegparas.ReservedThreads, 2);
  EXPECT_EQ(c->Ffmpegparas.MaxFFmpegTasks, 3);
  EXPECT_EQ(c->Ffmpegparas.ScreenshotInterval, 10);
  EXPECT_TRUE(c->HlsConfig.HLSOn);
  EXPECT_EQ(c->HlsConfig.HLSLocation, "/tmp/h");
  EXPECT_TRUE(c->TransConfig.TransServerOn);
}

TEST(BrellmoxConfigsTest, MissingKeysStayZero) {
  auto c = configs::DecodeText("[server]\nport = 1\n");
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->Server.Port, 1);
  EXPECT_FALSE(c->Server.Debug);
  EXPECT_TRUE(c->Server.WorkDir.empty());
  EXPECT_FALSE(c->HlsConfig.HLSOn);
  EXPECT_TRUE(c->Ffmpeg.Conversions.empty());
  EXPECT_EQ(c->Ffmpegparas.MaxFFmpegTasks, 0);
}

// Covers the keys that do not fold. Their misspelt forms are no error: the decode succeeds and the
// values stay at zero and false.
TEST(BrellmoxConfigsTest, OnlyConversionsAndScaleFoldCase) {
  // "Port" is not "port": other keys match exactly and are otherwise ignored.
  auto c = configs::DecodeText("[server]\nPort = 5\n[HLSConfig]\nhls_on = true\n");
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->Server.Port, 0);
  EXPECT_FALSE(c->HlsConfig.HLSOn);
}

TEST(BrellmoxConfigsTest, WrongTypesFail) {
  // Each text is wrong in one place. Most hold a value of another type, -1 is an integer but out
  // of range for a bit rate, and the last is refused by the TOML parser itself.
  for (const char* text : {
           "[server]\nport = \"80\"\n",
           "[server]\nport = 1.5\n",
           "[server]\ndebug = 1\n",
           "[server]\nwork_dir = 3\n",
           "server = 3\n",
           "[ffmpeg]\nconversions = 1\n",
           "[ffmpeg.conversions]\nhd = \"x\"\n",
           "[ffmpeg.conversions.hd]\nvideo_kilobit_rate = -1\n",
           "[ffmpeg.conversions.hd]\nscale = 640\n",
           "[ffmpegparas]\nuse_gpu = \"yes\"\n",
           "[hlsconfig]\nhls_on = \"true\"\n",
           "[transserverconfig]\ntrans_server_on = 1\n",
           "not toml at all [",
       }) {
    // The text is printed on failure, since the loop would otherwise not show which one was
    // accepted.
    EXPECT_FALSE(configs::DecodeText(text).ok()) << text;
  }
}

TEST(BrellmoxConfigsTest, MissingFileFails) {
  auto c = configs::DecodeFile("/nonexistent/config.toml");
  ASSERT_FALSE(c.ok());
  // The path must appear in the message, so that whoever reads the error knows which file was
  // wanted.
  EXPECT_NE(c.message().find("/nonexistent/config.toml"), std::string::npos);
}

}  // namespace

namespace {

// Reads the real example file, so a change to its port, its number of conversions or its HLS
// switch must be repeated here. ZORV_SOURCE_DIR has to be defined by the build as a string.
TEST(BrellmoxConfigsTest, ExampleFileDecodes) {
  auto c = configs::DecodeFile(std::string(ZORV_SOURCE_DIR) + "/brellmox/configs/config.toml");
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->Server.Port, 8824);
  EXPECT_EQ(c->Ffmpeg.Conversions.size(), 2u);
  EXPECT_TRUE(c->HlsConfig.HLSOn);
}

}  // namespace
