// The routes of one in-process service on a loopback port, with the real ffmpeg.
#include <sys/stat.h>

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "brellmox/configs/configs.h"
#include "brellmox/ffmpeg/hls.h"
#include "brellmox/ffmpeg/push.h"
#include "brellmox/ffmpeg/tests/testutil.h"
#include "brellmox/kvlog/kvlog.h"
#include "brellmox/server.h"
#include "brellmox/tests/client.h"
#include "brellmox/transcode.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using namespace brellmoxtest;
using V = std::vector<std::string>;

// Log lines captured from the service.
struct LogCapture {
  // Guards lines: the sink is called from the server's threads while the test counts.
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    // The sink keeps a pointer to this object, so the destructor takes it out before the members
    // are gone.
    kvlog::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { kvlog::SetSink(nullptr); }
  int Count(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu);
    int n = 0;
    // Adds 1 for each line holding the text, however often it occurs in that line.
    for (auto& l : lines) n += l.find(s) != std::string::npos;
    return n;
  }
};

// Gives each test its own service with fresh work and HLS folders. The clip and the upload folder
// are made once and shared by the suite, so a test must not change the clip.
class BrellmoxRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assets = new ScratchDir();
    clip = MakeClip(*assets / "clip.mp4");
    tmp = new ScratchDir();
    ::setenv("TMPDIR", tmp->path().c_str(), 1);  // uploads are spooled here
  }
  static void TearDownTestSuite() {
    ::unsetenv("TMPDIR");
    // The variable is cleared first, so nothing is pointed at a folder that is being deleted.
    delete assets;
    delete tmp;
  }
  void SetUp() override { Restart(false, 2); }
  // Replaces the service by one with the given debug mode and task limit. The folders are kept, so
  // files from before the call are still there, but the port is new: a URL built from the old base
  // no longer works.
  void Restart(bool debug, int64_t seats) {
    // The old service is stopped before the globals below are overwritten, so no handler of it
    // reads them meanwhile.
    if (svc) svc->Stop();
    svc.reset();
    std::filesystem::create_directories(hls.path());
    configs::Config c;
    c.Server.WorkDir = work.path();
    c.Server.Debug = debug;
    // The one conversion on offer; a request for another type, such as "hd", is refused.
    c.Ffmpeg.Conversions["sd"] = {"160:-2", 200, 64};
    c.Ffmpegparas.MaxFFmpegTasks = seats;
    c.Ffmpegparas.ScreenshotInterval = 1;
    c.HlsConfig.HLSOn = true;
    c.HlsConfig.HLSLocation = hls.path();
    c.TransConfig.TransServerOn = true;
    configs::CONFIG = c;
    // Service does not run Prepare, so the thread count and the thousand sub-folders that start-up
    // would provide are set up here.
    configs::TASK_PARAS.ThreadPerTask = 1;
    for (int n = 1000; n <= 1999; ++n) std::filesystem::create_directories(hls / ("s" + std::to_string(n)));
    svc = std::make_unique<brellmox::Service>(c);
    ASSERT_TRUE(svc->Start().ok());
    base = "http://127.0.0.1:" + std::to_string(svc->Port());
    // BuildRouter lowers the threshold in debug mode; both modes log from info upwards here.
    kvlog::SetLevel(kvlog::Level::Info);
  }
  void TearDown() override {
    if (svc) svc->Stop();
  }
  // Asks the service's own function for the sub-folder of a name, so tests don't repeat the rule.
  std::string Sub(const std::string& n) { return hls / ffmpeg::CalHLSSecondaryPath(n); }

  static ScratchDir* assets;
  static ScratchDir* tmp;
  static std::string clip;
  // Declared before svc, so the service is destroyed before its folders are.
  ScratchDir work, hls;
  std::unique_ptr<brellmox::Service> svc;
  std::string base;
};
ScratchDir* BrellmoxRoutesTest::assets = nullptr;
ScratchDir* BrellmoxRoutesTest::tmp = nullptr;
std::string BrellmoxRoutesTest::clip;

// What the service left in the temporary folder (the tests' own scratch folders aside).
// Spooled parts are removed when their call ends, which can be just after the reply reached
// the client, so this waits a little for them to go.
V Spooled() {
  V out;
  // Up to 200 looks, 10 ms apart, make about two seconds. Names still there at the end are
  // returned, so a failed comparison prints them.
  for (int i = 0; i < 200; ++i) {
    out.clear();
    for (auto& n : ListNames(std::filesystem::temp_directory_path().string()))
      if (n.rfind("brellmox_test_", 0) != 0) out.push_back(n);
    if (out.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

Part F(std::string k, std::string v) { return {std::move(k), std::move(v), false, ""}; }
// "input" is the field the routes look for; a file sent under another name counts as no file.
Part File(std::string path, std::string name = "", std::string field = "input") {
  return {std::move(field), std::move(path), true, std::move(name)};
}

TEST_F(BrellmoxRoutesTest, TranscodeRefusals) {
  std::string empty = *assets / "empty.mp4";
  WriteFile(empty, "");
  // Each case is answered with 400. The switches need the exact text "true" in the body, while
  // type and hlsTime are also read from the query. hlsTime takes bare digits, so " 5" and "+5"
  // fail, and it is checked only when hls is on. The limits 300 and 600 pass and fail later, at
  // the missing file, which shows that options are checked before the upload. "/tmp\0/x" is built
  // with its length 7, as a plain literal would end at the null byte.
  struct Case {
    std::string query;
    std::vector<Part> parts;
    std::string want;
  } cases[] = {
      {"", {F("type", "sd"), File(clip)}, "bad convertion choice."},
      {"", {F("video", "True"), File(clip)}, "bad convertion choice."},
      {"?video=true&hls=true", {F("type", "sd"), File(clip)}, "bad convertion choice."},  // body only
      {"", {F("push", "true"), F("pushAddress", " \t")}, "no push address provided"},
      {"", {F("push", "true"), F("pushAddress", std::string("/tmp\0/x", 7))}, "bad push address."},
      {"", {F("hls", "true"), F("hlsTime", "0")}, "bad hls time, must be in [1, 300]."},
      {"", {F("hls", "true"), F("hlsTime", "301")}, "bad hls time, must be in [1, 300]."},
      {"", {F("hls", "true"), F("hlsTime", " 5")}, "bad hls time, must be in [1, 300]."},
      {"", {F("hls", "true"), F("hlsTime", "+5")}, "bad hls time, must be in [1, 300]."},
      {"?hlsTime=x", {F("hls", "true")}, "bad hls time, must be in [1, 300]."},
      {"", {F("hls", "true"), F("hlsTime", "300")}, "Error parsing input file."},
      {"", {F("video", "true"), F("hlsTime", "0")}, "Error parsing input file."},
      {"", {F("screenshots", "true"), F("shotTime", "601")}, "bad screenshot time, must be in [1, 600]"},
      {"", {F("screenshots", "true"), F("shotTime", "600")}, "Error parsing input file."},
      {"", {F("video", "true"), F("type", "sd"), File(clip, "clip.mp4", "file")}, "Error parsing input file."},
      {"", {F("video", "true"), F("type", "sd"), File(empty)}, "Error parsing input file."},
      {"", {F("video", "true"), F("type", "hd"), File(clip)}, "Not a valid transcoding type."},
      {"?type=nope", {F("video", "true"), File(clip)}, "Not a valid transcoding type."},
  };
  for (const auto& c : cases) {
    Reply r = PostParts(base + "/transcode" + c.query, c.parts);
    EXPECT_EQ(r.status, 400) << c.want;
    EXPECT_EQ(r.body, c.want);
  }
  // A refused call writes nothing to the work folder.
  EXPECT_TRUE(ListNames(work.path()).empty());
  EXPECT_EQ(Spooled(), V{});  // spooled uploads are gone
}

TEST_F(BrellmoxRoutesTest, TranscodeLocalChecks) {
  // Quotes, blanks and an upper-case extension in one name.
  std::string odd = *assets / "a \"b\" c.MP4";
  std::filesystem::copy_file(clip, odd, std::filesystem::copy_options::overwrite_existing);
  std::string txt = *assets / "clip.txt";
  WriteFile(txt, "x");
  // A missing location, a null byte in it or a bad option gives 400 with its own text. A file that
  // is absent or has the wrong extension gives 500, and outside debug mode the body is just the
  // reason phrase. In the last case the query is complete, yet the body's "nope" overrides its
  // type. The length 8 keeps the bytes after the null in "a.mp4\0.x".
  struct Case {
    std::string query, body;
    int status;
    std::string want;
  } cases[] = {
      {"", "video=true&type=sd", 400, "local file location must be given"},
      {"", "hls=true&hlsTime=0&location=x", 400, "bad hls time, must be in [1, 300]."},
      {"", "video=true&type=sd&location=" + Escape(*assets / "missing.mp4"), 500, "Internal Server Error"},
      {"", "video=true&type=sd&location=" + Escape(txt), 500, "Internal Server Error"},
      {"", "video=true&type=sd&location=" + Escape(std::string("a.mp4\0.x", 8)), 400, "bad local file location."},
      {"?video=true&type=sd&location=" + Escape(clip), "type=nope", 400, "Not a valid transcoding type."},
  };
  for (const auto& c : cases) {
    Reply r = Post(base + "/transcode_local" + c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  // The body's value wins over the query's; ".MP4" passes; a path with a quote and blanks.
  Reply r = Post(base + "/transcode_local?type=nope&location=x&video=false", "video=true&type=sd&location=" + Escape(odd));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"video_filename\":\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(odd));  // the local file is never removed

  // In debug mode the same wrong extension is answered with the error's own text.
  Restart(true, 2);
  r = Post(base + "/transcode_local", "video=true&type=sd&location=" + Escape(txt));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "local video file check failed: " + txt);
}

TEST_F(BrellmoxRoutesTest, JobAndDownloads) {
  // The type comes from the query and the switches from the body; one upload yields all three
  // outputs.
  Reply r = PostParts(base + "/transcode?type=sd", {F("video", "true"), F("hls", "true"),
                                                    F("screenshots", "true"), F("hlsTime", "1"),
                                                    File(clip, "ignored.mov")});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  std::smatch m;
  // Group 1 is the whole prefix: a version 1 UUID of 36 characters followed by 24 lower-case
  // letters or digits, 60 in all. Group 2 is the UUID alone, so the file names are groups 3 to 5.
  // The pattern also fixes the order of the keys.
  std::regex re(R"re(^\{"filename_prefix":"(([0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})[a-z0-9]{24})","video_filename":"([^"]+)","hls_filename":"([^"]+)","screenshots_filename":"([^"]+)","with_hls_push":false,"sub_location":"","hls_push_error":false\}$)re");
  ASSERT_TRUE(std::regex_match(r.body, m, re)) << r.body;
  std::string p = m[1];
  EXPECT_EQ(p.size(), 60u);
  // The names come from the generated prefix; nothing of "ignored.mov" is kept, not even the
  // extension.
  EXPECT_EQ(m[3], p + ".mp4");
  EXPECT_EQ(m[4], p + "_hls.tar");
  EXPECT_EQ(m[5], p + "_screenshots.tar");
  EXPECT_EQ(ListNames(work.path()), (V{p + ".mp4", p + "_hls.tar", p + "_screenshots.tar"}));
  // The job must have given its seat back by the time the reply is read.
  EXPECT_EQ(brellmox::RunningTaskCount(), 0);

  std::string get = base + "/get_trans_file";
  // 23 characters are one too few for a name.
  EXPECT_EQ(Post(get, "name=" + std::string(23, 'a')).status, 400);
  // Long enough, so it is the path part that gets this name refused.
  EXPECT_EQ(Post(get, "name=" + Escape("../" + std::string(30, 'a'))).body, "bad file name.");
  // A folder counts as not found. The reply names it even without debug mode, so this 500 does not
  // come from ErrorReply's plain form.
  std::filesystem::create_directory(work / std::string(30, 'd'));
  Reply folder = Post(get, "name=" + std::string(30, 'd'));
  EXPECT_EQ(folder.status, 500);
  EXPECT_EQ(folder.body, "file not found: " + std::string(30, 'd'));

  // A range answer keeps the file even with "delete".
  Reply part = Request("POST", get, "name=" + p + "_hls.tar&delete=true", {}, {"Range: bytes=0-99"});
  // Bytes 0 to 99 include both ends, hence 100 bytes.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  EXPECT_TRUE(std::filesystem::exists(work / (p + "_hls.tar")));

  // The whole file in a 200 answer, then removed; the query names it, the body's "delete" counts.
  std::string want = ReadFile(work / (p + ".mp4"));
  // The body's "delete=true" overrides the query's "delete=false", while the name is found in the
  // query alone.
  Reply whole = Post(get + "?name=" + p + ".mp4&delete=false", "delete=true");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, want);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["content-length"], std::to_string(want.size()));
  EXPECT_EQ(whole.headers["content-disposition"], "attachment; filename=" + p + ".mp4");
  // The server removes the file once the last byte went out, which can be just after the
  // client has read it.
  for (int i = 0; i < 200 && std::filesystem::exists(work / (p + ".mp4")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(work / (p + ".mp4")));
  Reply again = Post(get, "name=" + p + ".mp4&delete=true");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "file not found: " + p + ".mp4");

  // Without "delete" the archive stays in the work folder after a complete download.
  Reply tar = Post(get, "name=" + p + "_screenshots.tar");
  EXPECT_EQ(tar.status, 200);
  EXPECT_EQ(tar.headers["content-type"], "application/octet-stream");
  EXPECT_TRUE(std::filesystem::exists(work / (p + "_screenshots.tar")));
}

// A download cut off by the client must not cost the file, even with "delete"; a complete one
// afterwards removes it.
TEST_F(BrellmoxRoutesTest, BrokenDownloadKeepsFile) {
  std::string name = std::string(40, 'b') + ".mp4";
  {
    std::ofstream big(work / name, std::ios::binary);
    // 96 chunks of 1 MiB are far more than the client reads before it hangs up, so the server is
    // still sending at that moment.
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 96; ++i) big << chunk;
  }
  // The client gives up once 65536 bytes have arrived: its write callback returns 0, which curl
  // reports as an error.
  Reply cut = Request("POST", base + "/get_trans_file", "name=" + name + "&delete=true", {}, {}, 1 << 16);
  EXPECT_FALSE(cut.error.empty());
  // The server notices the hang-up when its writes fail; give it a moment.
  for (int i = 0; i < 100 && std::filesystem::exists(work / name); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above leaves early if the file disappears, so a kept file costs the full second of
  // waiting.
  EXPECT_TRUE(std::filesystem::exists(work / name));
  Reply whole = Post(base + "/get_trans_file", "name=" + name + "&delete=true");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 96u << 20);
  EXPECT_FALSE(std::filesystem::exists(work / name));
}

// With a single seat, two simultaneous jobs must both succeed, one after the other.
TEST_F(BrellmoxRoutesTest, SeatsRunJobsInTurn) {
  Restart(false, 1);
  // A waiting job looks for a seat again after this interval; 200 ms keeps the test short. The
  // setting outlives the service, so it is changed again at the end.
  brellmox::SetSeatRetryInterval(std::chrono::milliseconds(200));
  LogCapture logs;
  auto job = [&] { return PostParts(base + "/transcode", {F("video", "true"), F("type", "sd"), File(clip)}); };
  // The async policy is needed: a deferred job would start only at get(), and the two would not
  // compete for the seat.
  auto a = std::async(std::launch::async, job);
  auto b = std::async(std::launch::async, job);
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  // At least one, as the waiting job may log the line at each retry.
  EXPECT_GE(logs.Count("msg=\"waitting for available seats...\""), 1);
  EXPECT_EQ(brellmox::RunningTaskCount(), 0);
  // A failing job gives its seat back too.
  std::string junk = *assets / "junk.mp4";
  // Not empty, so the upload is accepted, unlike the empty file that gets 400; the failure comes
  // from the transcoding itself.
  WriteFile(junk, "junk");
  Reply bad = PostParts(base + "/transcode", {F("video", "true"), F("type", "sd"), File(junk)});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "Error transcoding the file.");
  EXPECT_EQ(brellmox::RunningTaskCount(), 0);
  // Needs the only seat, so it succeeds only if the failed job released it.
  EXPECT_EQ(job().status, 200);
  brellmox::SetSeatRetryInterval(std::chrono::milliseconds(3000));
}

// The shortest length accepted as an HLS name: the tests below see 23 characters refused.
const std::string kSet = "lecture-0123456789abcdef";  // 24 characters

TEST_F(BrellmoxRoutesTest, HlsPush) {
  std::string tar = *assets / "up_hls.tar";
  MakeTar(tar, {{kSet + "1.ts", "one"}, {kSet + "2.ts", "two"}, {kSet + ".m3u8", "#EXTM3U\n" + kSet + "1.ts\n" + kSet + "2.ts\n"}});
  // The folders in the sent file name are dropped; the set's name is what precedes "_hls.tar".
  Reply r = PostParts(base + "/hls_push", {File(tar, "some/dir/" + kSet + "_hls.tar")});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"m3u8_filename\":\"" + kSet + ".m3u8\",\"sub_location\":\"" +
                        ffmpeg::CalHLSSecondaryPath(kSet) + "\"}");
  // "." sorts before the digits, so the playlist comes first.
  EXPECT_EQ(ListNames(Sub(kSet)), (V{kSet + ".m3u8", kSet + "1.ts", kSet + "2.ts"}));

  // The ending must be exactly "_hls.tar" in lower case, and something must precede it. In the
  // last case the name is "other" while the entries begin with the set's name; this fails with
  // 500, and the reply names the first entry that does not fit.
  struct Case {
    std::vector<Part> parts;
    int status;
    std::string want;
  } cases[] = {
      {{}, 400, "error parsing input file."},
      {{File(tar, kSet + ".tar")}, 400, "bad input file type, must be a HLS tar file."},
      {{File(tar, kSet + "_HLS.tar")}, 400, "bad input file type, must be a HLS tar file."},
      {{File(tar, "_hls.tar")}, 400, "bad HLS name, must not be empty."},
      {{File(tar, "other_hls.tar")}, 500, "entry '" + kSet + "1.ts' in tar does not match prefix 'other'"},
  };
  for (const auto& c : cases) {
    Reply x = PostParts(base + "/hls_push", c.parts);
    EXPECT_EQ(x.status, c.status) << c.want;
    EXPECT_EQ(x.body, c.want);
  }
  EXPECT_EQ(Spooled(), V{});  // no "tmp_dir_" folder and no upload is left
  // The archive with foreign entries has put nothing into the sub-folder of "other".
  EXPECT_TRUE(ListNames(Sub("other")).empty());
}

TEST_F(BrellmoxRoutesTest, HlsTransPush) {
  // hlsTime is checked first, so a bad value is reported even when the file is missing as well.
  // Unlike the local route, this one refuses ".MP4", and ".mp4" alone leaves an empty name.
  struct Case {
    std::string query;
    std::vector<Part> parts;
    std::string want;
  } cases[] = {
      {"?hlsTime=0", {}, "bad hls time, must be in [1, 300]."},
      {"", {F("hlsTime", "301"), File(clip, "a.mp4")}, "bad hls time, must be in [1, 300]."},
      {"", {}, "Error parsing input file."},
      {"", {File(clip, "a.MP4")}, "bad input file type, must be a mp4 file."},
      {"", {File(clip, ".mp4")}, "bad HLS name, must not be empty."},
  };
  for (const auto& c : cases) {
    Reply x = PostParts(base + "/hls_trans_push" + c.query, c.parts);
    EXPECT_EQ(x.status, 400) << c.want;
    EXPECT_EQ(x.body, c.want);
  }

  // Uploads whose names share a beginning never take each other's segments.
  WriteFile(work / "ab7.ts", "someone else's");
  auto push = [&](std::string name) {
    return PostParts(base + "/hls_trans_push?hlsTime=1", {File(clip, name)});
  };
  // The three jobs overlap on purpose in their names: "ab" begins "abc", and "*" would match
  // everything if it were used as a pattern.
  auto a = std::async(std::launch::async, push, "ab.mp4");
  auto b = std::async(std::launch::async, push, "abc.mp4");
  auto star = std::async(std::launch::async, push, "*.mp4");
  Reply ra = a.get(), rb = b.get(), rs = star.get();
  ASSERT_EQ(ra.status, 200) << ra.body;
  ASSERT_EQ(rb.status, 200) << rb.body;
  ASSERT_EQ(rs.status, 200) << rs.body;
  EXPECT_EQ(ra.body, "{\"m3u8_filename\":\"ab.m3u8\",\"sub_location\":\"" + ffmpeg::CalHLSSecondaryPath("ab") + "\"}");
  // Each job has cleared its own output from the work folder and left the foreign file alone.
  EXPECT_EQ(ListNames(work.path()), (V{"ab7.ts"}));
  for (std::string n : {"ab", "abc", "*"}) {
    V files = ListNames(Sub(n));
    std::string playlist = ReadFile(Sub(n) + "/" + n + ".m3u8");
    ASSERT_FALSE(playlist.empty()) << n;
    // every segment the playlist names is there, and only this set's segments
    std::istringstream in(playlist);
    std::string line;
    int segs = 0;
    while (std::getline(in, line)) {
      // Lines beginning with "#" are playlist tags; the others name segments.
      if (line.empty() || line[0] == '#') continue;
      ++segs;
      EXPECT_TRUE(std::find(files.begin(), files.end(), line) != files.end()) << line;
      // The inner replacement escapes the star, so "*" becomes the pattern \*[0-9]+\.ts. For "ab"
      // a line such as "abc0.ts" does not match, which would reveal a mixed-up set.
      EXPECT_TRUE(std::regex_match(line, std::regex(std::regex_replace(n, std::regex(R"(\*)"), R"(\*)") + "[0-9]+\\.ts"))) << line;
    }
    // A segment length of one second must cut the clip at least once.
    EXPECT_GE(segs, 2) << n;
  }
  EXPECT_EQ(Spooled(), V{});
}

TEST_F(BrellmoxRoutesTest, CheckAndRemove) {
  std::string sub = Sub(kSet);
  WriteFile(sub + "/" + kSet + "0.ts", "0");
  WriteFile(sub + "/" + kSet + "1.ts", "1");
  WriteFile(sub + "/" + kSet + "-extra.ts", "sorts before the playlist");
  // Mixes line ends and leaves the last line without one: the carriage returns must not become
  // part of a name, and "2.ts" must still be read. "other.txt" is absent too but is not reported
  // as missing.
  WriteFile(sub + "/" + kSet + ".m3u8", "#EXTM3U\r\n#EXTINF:1,\r\n" + kSet + "0.ts\r\n" + kSet + "1.ts\r\nother.txt\n" + kSet + "2.ts");
  std::string check = base + "/hls_check_push";
  Reply r = Post(check, "name=" + kSet);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"has_pushed\":false,\"missing_m3u8\":false,\"missing_files\":[\"" + kSet + "2.ts\"]}");
  WriteFile(sub + "/" + kSet + "2.ts", "2");
  EXPECT_EQ(Post(check + "?name=" + kSet).body, "{\"has_pushed\":true,\"missing_m3u8\":false,\"missing_files\":[]}");
  // Without a playlist the list is null; with a complete set it is empty.
  EXPECT_EQ(Post(check, "name=unknown-0123456789abcdefgh").body, "{\"has_pushed\":false,\"missing_m3u8\":true,\"missing_files\":null}");
  // The second name has 26 characters, but just 22 without its outer blanks, so it shows that
  // these don't count. The last two are long enough and fail because of the slash and the
  // backslash.
  for (std::string bad : {std::string(23, 'x'), "  " + std::string(22, 'x') + "  ", "a/" + std::string(30, 'x'), "a\\" + std::string(30, 'x')}) {
    Reply x = Post(check, "name=" + Escape(bad));
    EXPECT_EQ(x.status, 400);
    EXPECT_EQ(x.body, "bad HLS name");
    Reply y = Post(base + "/hls_remove", "name=" + Escape(bad));
    EXPECT_EQ(y.status, 400);
    EXPECT_EQ(y.body, "missing HLS name");
  }

  // A name holding "*" matches only names beginning with that very character.
  std::string starName = "*ecture-0123456789abcdef";
  // Used as a pattern, the star name would match this file, which lies in the very folder
  // searched; the empty lists below show that it was left alone.
  WriteFile(Sub(starName) + "/" + kSet + "9.ts", "not mine");
  Reply star = Post(base + "/hls_remove", "name=" + Escape(starName));
  EXPECT_EQ(star.body, "{\"deleted\":[],\"to_delete\":[]}");

  Reply rm = Post(base + "/hls_remove", "name=" + kSet);
  EXPECT_EQ(rm.status, 200);
  auto q = [](const std::string& n) { return "\"" + kSet + n + "\""; };
  // The two lists differ in order. "deleted" has the playlist first and then the rest by name;
  // "to_delete" is purely by name, where "-" sorts before "." and "." before the digits.
  EXPECT_EQ(rm.body, "{\"deleted\":[" + q(".m3u8") + "," + q("-extra.ts") + "," + q("0.ts") + "," + q("1.ts") + "," +
                         q("2.ts") + "],\"to_delete\":[" + q("-extra.ts") + "," + q(".m3u8") + "," + q("0.ts") + "," +
                         q("1.ts") + "," + q("2.ts") + "]}");
  // Removing a set that is already gone gives empty lists, not an error text.
  EXPECT_EQ(Post(base + "/hls_remove", "name=" + kSet).body, "{\"deleted\":[],\"to_delete\":[]}");
}

TEST_F(BrellmoxRoutesTest, HandlerErrorsAndUnknownRoutes) {
  // The path exists for POST alone; the wrong method is answered like an unknown path.
  EXPECT_EQ(Request("GET", base + "/transcode").status, 404);
  EXPECT_EQ(Post(base + "/nothing").status, 404);
  Reply ping = Request("GET", base + "/ping");
  EXPECT_EQ(ping.body, "pong");
}

// ---- push over HTTP, to a fake receiver ----

TEST(BrellmoxPushTest, HttpPushStreamsThePartAndChecksStatus) {
  ScratchDir d;
  std::string tar = d / (kSet + "_hls.tar");
  MakeTar(tar, {{kSet + "1.ts", std::string(300000, 's')}, {kSet + ".m3u8", "#EXTM3U\n"}});
  std::mutex mu;
  std::string gotName, gotContent;
  // The status the receiver gives; the handler reads it at each call, so the test can change it
  // between pushes.
  int answer = 200;
  web::Router router;
  router.POST("/hls_push", [&](web::Context& c) {
    const web::FormFile* f = c.FormFile("input");
    std::lock_guard<std::mutex> lk(mu);
    gotName = f ? f->filename : "";
    // Read within the call, because the spooled upload is removed once the call ends.
    gotContent = f ? ReadFile(f->path) : "";
    c.String(answer, "ok");
  });
  web::Server server(router);
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/hls_push";

  // The archive must arrive byte for byte under its base name, without the local folders.
  EXPECT_TRUE(ffmpeg::PushHLS(tar, url).ok());
  EXPECT_EQ(gotName, kSet + "_hls.tar");
  EXPECT_EQ(gotContent, ReadFile(tar));
  answer = 400;
  EXPECT_FALSE(ffmpeg::PushHLS(tar, url).ok());  // a refused push is a failed push
  server.Stop();
  // Nothing listens on the port any more, so a failed connection is reported as an error too.
  EXPECT_FALSE(ffmpeg::PushHLS(tar, url).ok());

  // Refused for its ending; the folder below has the right ending but is not a file.
  EXPECT_EQ(ffmpeg::PushHLS(d / "x.zip", url).message(), "bad tar file: " + d / "x.zip");
  std::filesystem::create_directory(d / "dir.tar");
  EXPECT_EQ(ffmpeg::PushHLS(d / "dir.tar", url).message(), "bad tar file: " + d / "dir.tar");
  // The upper-case scheme is not recognised as a web address, so the target is treated as a local
  // path and refused.
  EXPECT_EQ(ffmpeg::PushHLS(tar, "HTTP://127.0.0.1/").message(), "not a valid local HLS push path: HTTP://127.0.0.1/");
}

}  // namespace

namespace {

TEST(BrellmoxServerTest, RecoveryAndErrorReply) {
  // Both rounds throw the same exception; only the body of the reply may depend on the debug mode.
  for (bool debug : {false, true}) {
    configs::Config c;
    c.Server.Debug = debug;
    auto router = brellmox::BuildRouter(c, false);
    // Added after BuildRouter, so the route has the middleware around it but not Wrap: the
    // exception reaches Recovery directly.
    router->GET("/boom", [](web::Context&) { throw std::runtime_error("kaboom"); });
    router->GET("/late", [debug](web::Context& ctx) {
      ctx.String(400, "answered");
      // The reply is already written, so this must change neither status nor body in either mode.
      brellmox::ErrorReply(ctx, utils::Status::Error("after the answer"), debug);
    });
    web::Server server(*router);
    ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    LogCapture logs;
    Reply boom = Request("GET", base + "/boom");
    EXPECT_EQ(boom.status, 500);
    if (debug)
      EXPECT_EQ(boom.body.rfind("kaboom", 0), 0u) << boom.body;
    else
      EXPECT_EQ(boom.body, "Internal Server Error");
    // Fields are sorted by key, which puts the latency right after the message.
    EXPECT_EQ(logs.Count("msg=\"completed handling request\" measure#web.latency="), 1);
    EXPECT_EQ(logs.Count("status=500 text_status=\"Internal Server Error\""), 1);
    Reply late = Request("GET", base + "/late");
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(late.body, "answered");
    EXPECT_EQ(Request("GET", base + "/ping").body, "pong");  // still serving
    server.Stop();
  }
  // The debug round lowered the threshold for the whole process.
  kvlog::SetLevel(kvlog::Level::Info);
}

}  // namespace
