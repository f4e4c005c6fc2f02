// Two real services: A transcodes and pushes over HTTP to B's "/hls_push"; B checks and
// removes the set.
#include <regex>

#include <gtest/gtest.h>

#include "brellmox/ffmpeg/hls.h"
#include "brellmox/tests/client.h"
#include "brellmox/tests/proc.h"

namespace {

using namespace brellmoxtest;

struct Instance {
  ScratchDir dir;
  Proc proc;
  int port = 0;
  std::string base;
  std::string Work() const { return dir / "w"; }
  std::string Hls() const { return dir / "h"; }
  // Ready once "/ping" answers, however long the program takes to start under load; a
  // program that ended never will. A port another process took in the meantime is given up
  // for a fresh one.
  void Start(bool hls, bool trans) {
    std::filesystem::create_directory(Work());
    std::filesystem::create_directory(Hls());
    for (int attempt = 0;; ++attempt) {
      port = FreePort();
      WriteFile(dir / "t.toml",
                Config(port, Work(), hls, Hls(), trans) +
                    "[ffmpeg.conversions.sd]\nscale = \"160:-2\"\nvideo_kilobit_rate = 200\naudio_kilobit_rate = 64\n");
      Launch(proc, {"-configfilepath", dir / "t.toml"}, dir.path());
      base = "http://127.0.0.1:" + std::to_string(port);
      while (proc.Alive() && Request("GET", base + "/ping").status != 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (proc.pid > 0) return;
      const std::string out = ReadFile(proc.out);
      ASSERT_TRUE(attempt < 5 && out.find("in use") != std::string::npos)
          << out << ReadFile(proc.err);
    }
  }
};

TEST(BrellmoxTwoInstancesTest, PushOnlyJobLandsOnTheOtherInstance) {
  ScratchDir assets;
  std::string clip = MakeClip(assets / "clip.mp4");
  Instance a, b;
  // A has only the transcoding routes and B only the HLS ones, so any set found under B must have
  // come over HTTP.
  a.Start(false, true);
  b.Start(true, false);

  Reply r = PostParts(a.base + "/transcode",
                      {{"push", "true"}, {"pushAddress", b.base + "/hls_push"}, {"hlsTime", "1"},
                       {"type", "sd"}, {"input", clip, true}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::smatch m;
  // The 60 characters are a 36-character UUID followed by 24 random ones. All three file names are
  // empty because only a push was asked for.
  ASSERT_TRUE(std::regex_match(r.body, m, std::regex(R"re(^\{"filename_prefix":"([^"]{60})","video_filename":"","hls_filename":"","screenshots_filename":"","with_hls_push":true,"sub_location":"(s1[0-9]{3})","hls_push_error":false\}$)re")))
      << r.body;
  std::string p = m[1], sub = m[2];
  // The subdirectory is computed from the prefix alone, which is why the later requests to B need
  // to send just the name.
  EXPECT_EQ(sub, ffmpeg::CalHLSSecondaryPath(p));
  EXPECT_TRUE(ListNames(a.Work()).empty());  // push-only: A keeps no HLS tar
  V set = ListNames(b.Hls() + "/" + sub);
  // At least the playlist and one more file. The playlist sorts first, so set[1] is not the
  // playlist and can be removed to fake a gap.
  ASSERT_GE(set.size(), 2u);
  EXPECT_EQ(set.front(), p + ".m3u8");

  Reply check = Post(b.base + "/hls_check_push", "name=" + p);
  EXPECT_EQ(check.body, "{\"has_pushed\":true,\"missing_m3u8\":false,\"missing_files\":[]}");
  std::filesystem::remove(b.Hls() + "/" + sub + "/" + set[1]);
  check = Post(b.base + "/hls_check_push", "name=" + p);
  EXPECT_EQ(check.body, "{\"has_pushed\":false,\"missing_m3u8\":false,\"missing_files\":[\"" + set[1] + "\"]}");
  // For an unknown name the list is null, whereas a complete set gives an empty array.
  EXPECT_EQ(Post(b.base + "/hls_check_push", "name=" + std::string(30, 'u')).body,
            "{\"has_pushed\":false,\"missing_m3u8\":true,\"missing_files\":null}");

  Reply rm = Post(b.base + "/hls_remove", "name=" + p);
  EXPECT_EQ(rm.status, 200);
  EXPECT_EQ(rm.body.rfind("{\"deleted\":[\"" + p + ".m3u8\"", 0), 0u) << rm.body;
  EXPECT_TRUE(ListNames(b.Hls() + "/" + sub).empty());
  // Removing the same name again is no error; both lists are just empty.
  EXPECT_EQ(Post(b.base + "/hls_remove", "name=" + p).body, "{\"deleted\":[],\"to_delete\":[]}");

  // B has no transcoding routes; a push it refuses is a push error, and the asked tar stays.
  EXPECT_EQ(Post(b.base + "/transcode").status, 404);
  r = PostParts(a.base + "/transcode", {{"hls", "true"}, {"push", "true"}, {"pushAddress", b.base + "/nothing"},
                                        {"type", "sd"}, {"input", clip, true}});
  // A failed push still answers 200, since the transcoding itself worked; the failure shows only
  // in the flag.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"hls_push_error\":true"), std::string::npos) << r.body;
  // The push-only job left this directory empty, so the single entry belongs to this job.
  EXPECT_EQ(ListNames(a.Work()).size(), 1u);
}

}  // namespace
