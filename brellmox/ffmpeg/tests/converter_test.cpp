/*
 * Runs whole transcoding and segmenting jobs on a short clip and checks which files remain, as
 * well as the exact commands built. The clip is made once for the suite, while each test gets its
 * own work folder, so a full listing of that folder proves both that outputs exist and that
 * intermediate files are gone. Finished media is unpacked with the system's tar and examined with
 * ffprobe. The global configuration is reset before each test.
 */
#include "brellmox/ffmpeg/converter.h"

#include <gtest/gtest.h>

#include "brellmox/configs/configs.h"
#include "brellmox/ffmpeg/hls.h"
#include "brellmox/ffmpeg/tests/testutil.h"
#include "brellmox/kvlog/kvlog.h"
#include "testsupport/testutil.h"

namespace {

using namespace ffmpeg;
using namespace brellmoxtest;
using V = std::vector<std::string>;

// Gives the arguments the program would receive, whether the command carries them itself or they
// must be split from its text.
V Argv(const FfmpegCmd& c) {
  if (c.direct) return c.argv;
  auto r = parseEditorCommand(c.text);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? *r : V{};
}

bool Has(const V& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Extracts a tar into a folder with the system's tar.
void Untar(const std::string& tar, const std::string& dir) {
  // The paths stand in single quotes for the shell, so they must not contain one.
  ASSERT_EQ(Sh("tar -xf '" + tar + "' -C '" + dir + "'"), 0);
}

std::string Probe(const std::string& args) {
  // Error output is merged in, so a failed probe shows its message in the result instead of
  // leaving it empty.
  return testsupport::RunCapture("ffprobe -v error " + args + " 2>&1");
}

class BrellmoxConverterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clipDir = new ScratchDir();
    clip = MakeClip(*clipDir / "clip.mp4");
  }
  static void TearDownTestSuite() { delete clipDir; }
  void SetUp() override {
    // Starting from defaults undoes what an earlier test changed, such as the UseGPU switch in
    // CommandTexts.
    configs::CONFIG = {};
    configs::CONFIG.Server.WorkDir = work.path();
    // Fixes the "-threads 1" that the command texts expect.
    configs::TASK_PARAS.ThreadPerTask = 1;
  }
  // A small, quick job with no output switched on; each test sets the flags it needs. One-second
  // segments and screenshots give even a short clip something to cut.
  Converter Job(const std::string& prefix) {
    Converter c;
    c.inputFilename = clip;
    c.videoScale = "160:-2";
    c.videoKilobitRate = 200;
    c.audioKilobitRate = 64;
    c.hlsTime = 1;
    c.screenshotInterval = 1;
    c.outputFilenamePrefix = prefix;
    return c;
  }
  static ScratchDir* clipDir;
  static std::string clip;
  ScratchDir work;
};
ScratchDir* BrellmoxConverterTest::clipDir = nullptr;
std::string BrellmoxConverterTest::clip;

// Compares complete command texts, so a changed option, order or quote shows up. Nothing is run
// here, and the input path need not exist.
TEST_F(BrellmoxConverterTest, CommandTexts) {
  Converter c = Job("P");
  c.inputFilename = "/in/a b.mp4";
  c.videoScale = "1280:-2";
  c.videoKilobitRate = 1000;
  c.audioKilobitRate = 128;
  c.hlsTime = 5;
  c.screenshotInterval = 10;
  c.videoOutputFilename = "P.mp4";
  const std::string w = work.path();
  // The expected buffer size of 4000k is four times the 1000k video bit rate.
  EXPECT_EQ(c.OnePass("/tmp/L").text,
            "ffmpeg -y -i \"/in/a b.mp4\" -passlogfile \"/tmp/L\" -codec:v libx264 -profile:v high "
            "-preset slow -b:v 1000k -bufsize 4000k -vf scale=1280:-2 -threads 1 -codec:a aac -b:a "
            "128k -f mp4 \"" + w + "/P.mp4\"");
  EXPECT_EQ(c.m3u8("/tmp/L").text,
            "ffmpeg -y -i \"/in/a b.mp4\" -passlogfile \"/tmp/L\" -codec:v libx264 -profile:v high "
            "-preset slow -b:v 1000k -bufsize 4000k -vf scale=1280:-2 -threads 1 -codec:a aac -b:a "
            "128k -start_number 1 -hls_time 5 -hls_list_size 0 -f hls \"" + w + "/P.m3u8\"");
  // Segmenting reads the finished MP4 in the work folder, not the job's input, and copies the
  // streams instead of encoding them again.
  EXPECT_EQ(c.seg_m3u8("/tmp/L").text,
            "ffmpeg -y -i \"" + w + "/P.mp4\" -passlogfile \"/tmp/L\" -codec copy -map 0 -bsf:v "
            "h264_mp4toannexb -f segment -segment_list \"" + w + "/P.m3u8\" -segment_format mpegts "
            "-segment_time 5 -segment_list_type m3u8 \"" + w + "/P%d.ts\"");
  // An interval of 10 becomes fps=1/10, one picture every ten seconds.
  EXPECT_EQ(c.ScreenshotCmd().text, "ffmpeg -i \"/in/a b.mp4\" -vf fps=1/10 \"" + w + "/P_%d.jpg\"");

  // With the GPU on, the encoder changes to h264_nvenc and the thread option disappears; the other
  // options stay.
  configs::CONFIG.Ffmpegparas.UseGPU = true;
  EXPECT_EQ(c.OnePass("/tmp/L").text,
            "ffmpeg -y -i \"/in/a b.mp4\" -passlogfile \"/tmp/L\" -codec:v h264_nvenc -profile:v "
            "high -preset slow -b:v 1000k -bufsize 4000k -vf scale=1280:-2 -codec:a aac -b:a 128k "
            "-f mp4 \"" + w + "/P.mp4\"");
  V hls = Argv(c.m3u8("/tmp/L"));
  EXPECT_FALSE(Has(hls, "-threads"));
  EXPECT_FALSE(Has(hls, "-hls_wrap"));
  EXPECT_EQ(hls.back(), w + "/P.m3u8");  // one argument, ".m3u8" included
  EXPECT_FALSE(Has(Argv(c.OnePass("/tmp/L")), "-threads"));
}

// A double quote in a value must switch each of the four builders to a ready-made argument list.
TEST_F(BrellmoxConverterTest, ValuesWithQuotesReachFfmpegAsOneArgument) {
  Converter c = Job("P\"q r");
  c.inputFilename = "/in/it's \"odd\" \xe6\x97\xa5.mp4";
  c.videoOutputFilename = "P\"q r.mp4";
  for (const FfmpegCmd& cmd : {c.OnePass("/tmp/L"), c.m3u8("/tmp/L"), c.seg_m3u8("/tmp/L"), c.ScreenshotCmd()}) {
    V argv = Argv(cmd);
    EXPECT_TRUE(cmd.direct);
    EXPECT_EQ(argv[0], "ffmpeg");
    // The segmenting command reads the MP4 from the work folder and the other three read the job's
    // input, so either path counts.
    EXPECT_TRUE(Has(argv, c.inputFilename) || Has(argv, work / "P\"q r.mp4")) << cmd.text;
  }
  EXPECT_EQ(Argv(c.m3u8("/tmp/L")).back(), work / "P\"q r.m3u8");
  EXPECT_EQ(Argv(c.seg_m3u8("/tmp/L")).back(), work / "P\"q r%d.ts");
}

TEST_F(BrellmoxConverterTest, VideoHlsScreenshots) {
  Converter c = Job("job1");
  c.withVideo = c.withHLS = c.withScreenshots = true;
  ASSERT_TRUE(c.Transcode().ok());
  EXPECT_EQ(c.videoOutputFilename, "job1.mp4");
  EXPECT_EQ(c.hlsOutputFilename, "job1_hls.tar");
  EXPECT_EQ(c.screenshotsOutputFilename, "job1_screenshots.tar");
  // The exact listing also proves that the playlist, segments and pictures were removed once
  // packed.
  EXPECT_EQ(ListNames(work.path()), (V{"job1.mp4", "job1_hls.tar", "job1_screenshots.tar"}));

  std::string streams = Probe("-show_entries stream=codec_type -of csv=p=0 '" + work / "job1.mp4" + "'");
  EXPECT_NE(streams.find("video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("audio"), std::string::npos) << streams;

  ScratchDir x;
  Untar(work / "job1_hls.tar", x.path());
  V names = ListNames(x.path());
  // At least the playlist and one segment.
  ASSERT_GE(names.size(), 2u);
  EXPECT_TRUE(Has(names, "job1.m3u8"));
  std::string dur = Probe("-show_entries format=duration -of csv=p=0 '" + x / "job1.m3u8" + "'");
  // atof returns 0 for text that does not start with a number, so an ffprobe error message fails
  // here as well.
  EXPECT_GT(std::atof(dur.c_str()), 1.5) << dur;

  ScratchDir s;
  Untar(work / "job1_screenshots.tar", s.path());
  V shots = ListNames(s.path());
  ASSERT_FALSE(shots.empty());
  // ffmpeg numbers the pictures from 1.
  EXPECT_EQ(shots[0], "job1_1.jpg");
  EXPECT_NE(Probe("-show_entries stream=codec_name -of csv=p=0 '" + s / shots[0] + "'").find("mjpeg"), std::string::npos);
}

// Without an MP4 to cut, the HLS set is made straight from the input, and no MP4 is left in the
// work folder.
TEST_F(BrellmoxConverterTest, HlsOnlyUsesDirectCommand) {
  Converter c = Job("job2");
  c.withHLS = true;
  ASSERT_TRUE(c.Transcode().ok());
  EXPECT_EQ(ListNames(work.path()), (V{"job2_hls.tar"}));
  ScratchDir x;
  Untar(work / "job2_hls.tar", x.path());
  EXPECT_TRUE(Has(ListNames(x.path()), "job2.m3u8"));
  // The direct command names no segment pattern and leaves the naming to ffmpeg, so both spellings
  // of the first segment are accepted.
  EXPECT_TRUE(Has(ListNames(x.path()), "job2_1.ts") || Has(ListNames(x.path()), "job21.ts"));
  std::string dur = Probe("-show_entries format=duration -of csv=p=0 '" + x / "job2.m3u8" + "'");
  EXPECT_GT(std::atof(dur.c_str()), 1.5) << dur;
}

TEST_F(BrellmoxConverterTest, PushOnlyLeavesNoTarAndFillsLocalFolder) {
  ScratchDir hls;
  std::string sub = CalHLSSecondaryPath("job3");
  // The push does not create the set's sub-folder, so the test has to.
  std::filesystem::create_directory(hls / sub);
  Converter c = Job("job3");
  c.withPush = true;
  c.pushAddress = hls.path();
  ASSERT_TRUE(c.Transcode().ok());
  EXPECT_EQ(c.hlsOutputFilename, "job3_hls.tar");
  // With only a push asked for, the tar is a means of transport and is gone afterwards, though its
  // name stays in hlsOutputFilename.
  EXPECT_TRUE(ListNames(work.path()).empty());
  V set = ListNames(hls / sub);
  EXPECT_TRUE(Has(set, "job3.m3u8"));
  EXPECT_GE(set.size(), 2u);
  std::string dur = Probe("-show_entries format=duration -of csv=p=0 '" + hls / sub + "/job3.m3u8'");
  EXPECT_GT(std::atof(dur.c_str()), 1.5) << dur;

  // An unreachable address fails only the push; with "hls" asked the tar stays.
  Converter d = Job("job4");
  d.withHLS = d.withPush = true;
  // PushHLS recognises lower-case schemes only, so this counts as a local path that does not exist
  // and fails without touching the network.
  d.pushAddress = "HTTP://not-a-folder";
  EXPECT_TRUE(IsErrPushStream(d.Transcode()));
  EXPECT_EQ(ListNames(work.path()), (V{"job4_hls.tar"}));
}

// Screenshots come first, so their failure must end the job before the MP4 or the HLS set is
// begun.
TEST_F(BrellmoxConverterTest, FailedScreenshotsStopTheJob) {
  WriteFile(work / "bad.mp4", "not a video");
  Converter c = Job("job5");
  c.inputFilename = work / "bad.mp4";
  c.withScreenshots = c.withVideo = c.withHLS = true;
  std::vector<std::string> lines;
  kvlog::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  utils::Status st = c.Transcode();
  kvlog::SetSink(nullptr);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(IsErrPushStream(st));
  // Only the input is left: no later step ran, and no half-made output stayed behind.
  EXPECT_EQ(ListNames(work.path()), (V{"bad.mp4"}));
  bool logged = false;
  // Other entries may be logged too, so one matching line is enough.
  for (auto& l : lines) logged |= l.find("msg=\"Error during screenshoting.\"") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(BrellmoxConverterTest, SegmenterKeepsOrDropsTar) {
  Segmenter s;
  s.inputFilename = clip;
  s.hlsTime = 1;
  s.outputFilenamePrefix = "seg";
  ASSERT_TRUE(s.Segment().ok());
  EXPECT_EQ(s.hlsOutputFilename, "seg_hls.tar");
  EXPECT_EQ(ListNames(work.path()), (V{"seg_hls.tar"}));
  // Clears the tar of the first run, so the empty listings below speak for the pushing runs alone.
  std::filesystem::remove(work / "seg_hls.tar");

  ScratchDir hls;
  std::filesystem::create_directory(hls / CalHLSSecondaryPath("seg"));
  // One address works and one does not; with a push the tar must be gone in both cases.
  for (std::string addr : {hls.path(), std::string("/nonexistent/folder")}) {
    // Works on a copy, so the push settings do not carry over to the bad-input case below.
    Segmenter p = s;
    p.withPush = true;
    p.pushAddress = addr;
    utils::Status st = p.Segment();
    EXPECT_EQ(st.ok(), addr == hls.path()) << st.message();
    EXPECT_TRUE(ListNames(work.path()).empty()) << addr;
  }
  EXPECT_TRUE(Has(ListNames(hls / CalHLSSecondaryPath("seg")), "seg.m3u8"));

  WriteFile(work / "bad.mp4", "junk");
  Segmenter b = s;
  b.inputFilename = work / "bad.mp4";
  std::vector<std::string> lines;
  kvlog::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  utils::Status st = b.Segment();
  kvlog::SetSink(nullptr);
  EXPECT_FALSE(st.ok());
  // The failure must also leave the segmenter's own log entry, not just a bad status.
  bool logged = false;
  for (auto& l : lines) logged |= l.find("msg=\"Error during m3u8 convert.\"") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Runs a real job on a path with both kinds of quote, blanks and non-ASCII characters, where the
// earlier quoting test only inspects arguments.
TEST_F(BrellmoxConverterTest, InputPathWithQuoteAndBlank) {
  // The copy sits beside the shared clip, outside the work folder, so the listing below holds the
  // output alone.
  std::string odd = *clipDir / "it's a \"clip\" \xe6\x97\xa5.mp4";
  std::filesystem::copy_file(clip, odd, std::filesystem::copy_options::overwrite_existing);
  Converter c = Job("job6");
  c.inputFilename = odd;
  c.withVideo = true;
  ASSERT_TRUE(c.Transcode().ok());
  EXPECT_EQ(ListNames(work.path()), (V{"job6.mp4"}));
}

}  // namespace
