// The transcoding client against a recording fake (exact fields, statuses) and against the
// real transcoding service (a tiny clip transcoded, results fetched and deleted there).
#include "apps/ready/lecture/trans_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include "apps/ready/lecture/tests/lecture_fixture.h"
#include "cons/cons.h"
#include "testsupport/fake_cloud.h"

namespace lecture {
namespace {

using lecturetest::Brellmox;
using lecturetest::ListNames;
using lecturetest::ReadFile;
using lecturetest::ScratchDir;
using lecturetest::WriteFile;

// A reply holding all seven fields that DecodeTResponse reads, so a test that scripts it with
// status 200 takes the path on which a job succeeds and Resp is filled.
const char* kReply =
    R"({"filename_prefix":"p1","video_filename":"p1.mp4","hls_filename":"","screenshots_filename":"p1_screenshots.tar","with_hls_push":false,"sub_location":"s1001","hls_push_error":false})";

// Puts a scripted fake in place of the transcoding service and a scratch folder in place of the
// working folder, both through process-wide settings. The client reads the server address anew on
// each call, so a test may also redirect it midway.
class TransClientFakeTest : public ::testing::Test {
 protected:
  // The fake has to be started before its BaseURL() is taken. A failed start ends SetUp there and
  // leaves both settings as they were.
  void SetUp() override {
    ASSERT_TRUE(svc_.Start().ok());
    config::CONFIGS.ZorvCloud.TransServer = svc_.BaseURL();
    SetTransFileDir(dir_.path());
  }
  // The folder setting outlives the fixture, so it is cleared before dir_ goes away; a later fetch
  // would otherwise be aimed at this test's folder.
  void TearDown() override {
    SetTransFileDir("");
    svc_.Stop();
  }
  // Splits a recorded multipart body: parts with a file name are appended to `files`, the others
  // become map entries, where the last of two equal names wins.
  std::map<std::string, std::string> Fields(const testsupport::RecordedRequest& r, std::vector<testsupport::Part>* files) {
    auto parts = testsupport::ParseMultipart(r.Header("Content-Type").value_or(""), r.body);
    EXPECT_TRUE(parts.has_value());
    std::map<std::string, std::string> out;
    // EXPECT_TRUE above records the failure but does not stop the function, so this return keeps
    // the loop from dereferencing an empty optional.
    if (!parts) return out;
    for (auto& p : *parts) {
      if (p.filename) {
        files->push_back(p);
      } else {
        out[p.name] = p.content;
      }
    }
    return out;
  }

  testsupport::FakeCloud svc_;
  ScratchDir dir_;
};

// Runs the two extremes, no option set and all of them set. The whole field maps are compared, so
// a field sent needlessly fails the test just as a missing one does.
TEST_F(TransClientFakeTest, TranscodeSendsOnlySetFlagsAndTheInputPart) {
  svc_.Script("POST", "/transcode", {200, kReply});
  struct Case {
    TransClient tc;
    std::map<std::string, std::string> want;
  };
  TransClient none;
  TransClient all;
  all.Video = all.HLS = all.Screenshots = all.Push = true;
  // Zero is sent as "0" and not left out: the HLS flag alone decides whether hlsTime goes along.
  all.HLSTime = 0;
  all.ShotTime = 10;
  all.PushAddress = "http://other:8824/hls_push";
  all.Type = "sd";
  std::vector<Case> cases = {
      {none, {{"type", ""}}},
      {all,
       {{"video", "true"}, {"hls", "true"}, {"hlsTime", "0"}, {"screenshots", "true"}, {"shotTime", "10"},
        {"push", "true"}, {"pushAddress", "http://other:8824/hls_push"}, {"type", "sd"}}},
  };
  for (auto& c : cases) {
    // Dropping the previous round's request lets each case expect exactly one and read it at index
    // 0.
    svc_.ClearRequests();
    // Each case gets a reader of its own, because an upload reads its input to the end.
    c.tc.Input = std::make_shared<utils::StringReader>("VIDEO-BYTES");
    ASSERT_TRUE(c.tc.Transcode().ok());
    ASSERT_TRUE(c.tc.Resp);
    EXPECT_EQ(c.tc.Resp->VideoFilename, "p1.mp4");
    EXPECT_EQ(c.tc.Resp->SubLocation, "s1001");
    auto reqs = svc_.Requests("/transcode");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].HasHeader("xtoken"));
    std::vector<testsupport::Part> files;
    EXPECT_EQ(Fields(reqs[0], &files), c.want);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "input");
    EXPECT_EQ(files[0].filename.value_or(""), "file");
    EXPECT_EQ(files[0].content, "VIDEO-BYTES");
  }
}

// Checks the encoded body byte for byte. The slashes of "/rec/a b.mp4" become "%2F" and its blank
// "+", and the empty type is still sent as "type=".
TEST_F(TransClientFakeTest, TranscodeLocalFormBody) {
  svc_.Script("POST", "/transcode_local", {200, kReply});
  TransClient tc;
  tc.Location = "/rec/a b.mp4";
  ASSERT_TRUE(tc.TranscodeLocal().ok());
  auto reqs = svc_.Requests("/transcode_local");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "location=%2Frec%2Fa+b.mp4&type=");
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/x-www-form-urlencoded;charset=utf8");
  EXPECT_EQ(tc.Resp->FilenamePrefix, "p1");

  tc.HLS = true;
  tc.HLSTime = 4;
  tc.Type = "hd";
  svc_.ClearRequests();
  ASSERT_TRUE(tc.TranscodeLocal().ok());
  // The order is that of the sorted keys and not of the assignments: hls, hlsTime, location, type.
  EXPECT_EQ(svc_.Requests("/transcode_local")[0].body, "hls=true&hlsTime=4&location=%2Frec%2Fa+b.mp4&type=hd");
}

TEST_F(TransClientFakeTest, StatusesAndFailures) {
  // 300 and more: irrecoverable; transport and decoding failures: ordinary errors.
  struct Case {
    int status;
    std::string body;
    bool irrecoverable;
    bool ok;
  };
  // The 302 row shows that the limit lies at 300 and not at 400. The two undecodable 200 replies
  // differ: one is no JSON at all, the other is valid JSON but not an object.
  for (const Case& c : std::vector<Case>{{400, "bad type", true, false},
                                         {500, "ffmpeg failed", true, false},
                                         {302, "", true, false},
                                         {200, "not json", false, false},
                                         {200, "[1,2]", false, false},
                                         {200, kReply, false, true}}) {
    svc_.Script("POST", "/transcode", {c.status, c.body});
    svc_.Script("POST", "/transcode_local", {c.status, c.body});
    TransClient up;
    up.Input = std::make_shared<utils::StringReader>("v");
    TransClient local;
    // Both calls run, left to right, while the list is built; the loop then only looks at their
    // statuses. Either way of submitting a job must class the same answer alike.
    for (utils::Status st : {up.Transcode(), local.TranscodeLocal()}) {
      EXPECT_EQ(st.ok(), c.ok) << c.status << " " << c.body;
      EXPECT_EQ(cons::IsIrrecoverable(st), c.irrecoverable) << c.status << " " << c.body;
    }
  }
  int port = testsupport::FreeLoopbackPort();  // nobody listens
  // From here on no call gets an answer at all, so there is no status to judge and all three
  // methods must report an ordinary error.
  config::CONFIGS.ZorvCloud.TransServer = "http://127.0.0.1:" + std::to_string(port);
  TransClient tc;
  tc.Input = std::make_shared<utils::StringReader>("v");
  utils::Status st = tc.Transcode();
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(cons::IsIrrecoverable(st));
  st = tc.TranscodeLocal();
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(cons::IsIrrecoverable(st));
  auto f = tc.GetTransFile("x.mp4");
  EXPECT_FALSE(f.ok());
  EXPECT_FALSE(cons::IsIrrecoverable(f.status()));
}

TEST_F(TransClientFakeTest, GetTransFileQueryReplaceAndRefusals) {
  svc_.Script("POST", "/get_trans_file", {200, "NEW CONTENT"});
  // The old content has 38 bytes and the new one 11, so writing over it without truncating would
  // leave 27 old bytes at the end and fail the comparison below.
  WriteFile(dir_ / "r.mp4", "an older, longer file of the same name");
  TransClient tc;
  auto f = tc.GetTransFile("r.mp4");
  ASSERT_TRUE(f.ok()) << f.message();
  // Reading through the returned handle shows that it stands at the start of the file, not at the
  // end where writing stopped; the check on the path then shows what is on disk.
  auto all = utils::ReadAll(**f);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "NEW CONTENT");
  EXPECT_EQ(ReadFile(dir_ / "r.mp4"), "NEW CONTENT");
  auto reqs = svc_.Requests("/get_trans_file");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rawQuery, "name=r.mp4");
  EXPECT_TRUE(reqs[0].body.empty());

  tc.Delete = true;
  svc_.ClearRequests();
  ASSERT_TRUE(tc.GetTransFile("r.mp4").ok());
  // "delete" comes before "name" because the query is built from a sorted map too.
  EXPECT_EQ(svc_.Requests("/get_trans_file")[0].rawQuery, "delete=true&name=r.mp4");

  // A reply naming a file outside the working folder is refused before anything is sent.
  svc_.ClearRequests();
  // The names cover climbing out, an absolute path, a subfolder and the two special entries. The
  // last two hold no separator, so they need a check of their own.
  for (const char* bad : {"../escape.mp4", "/etc/x", "a/b.mp4", "..", "."}) {
    auto r = tc.GetTransFile(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(cons::IsIrrecoverable(r.status())) << bad;
  }
  EXPECT_EQ(svc_.Requests("/get_trans_file").size(), 0u);

  // A part without that result has no name: refused before any request, even where a peer
  // would answer 200.
  svc_.Script("POST", "/get_trans_file", {200, "some file"});
  auto r = tc.GetTransFile("");
  EXPECT_TRUE(cons::IsIrrecoverable(r.status()));
  EXPECT_EQ(svc_.Requests("/get_trans_file").size(), 0u);
}

// A fetch whose file cannot be written whole leaves nothing in the folder.
TEST_F(TransClientFakeTest, FailedWriteLeavesNoPartialFile) {
  // The reply is 65536 bytes, sixteen times the 4096 that the limit below lets a file grow to.
  svc_.Script("POST", "/get_trans_file", {200, std::string(64 * 1024, 'v')});
  ScratchDir small;
  // While it fetches, the process may write files of at most 4 KiB: the write fails part way.
  TransClient tc;
  tc.Dir = small.path();
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered and the hard one is kept, so the process may raise it again
  // without privileges. With SIGXFSZ ignored, a write beyond the limit fails with an error instead
  // of ending the process.
  struct rlimit lim = old;
  lim.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // The limit holds for the whole process, so it is in force for this call alone and is restored
  // before the expectations run.
  auto f = tc.GetTransFile("big.mp4");
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(f.ok());
  EXPECT_FALSE(cons::IsIrrecoverable(f.status()));
  EXPECT_TRUE(ListNames(small.path()).empty());
}

// Follows one job through the real service: upload, fetch with delete, a second fetch that must
// fail, and a refused type.
TEST(TransClientBrellmoxTest, TranscodeThenFetchAndDelete) {
  Brellmox bm;
  std::string why;
  ASSERT_TRUE(bm.Start(why)) << why;
  ScratchDir assets, work;
  std::string clip = lecturetest::MakeClip(assets / "clip.mp4", 2);
  config::CONFIGS.ZorvCloud.TransServer = bm.Url();
  SetTransFileDir(work.path());

  TransClient tc;
  tc.Video = tc.Screenshots = true;
  tc.ShotTime = 1;
  tc.Type = "sd";
  auto in = utils::File::Open(clip);
  ASSERT_TRUE(in.ok());
  // The client shares ownership of the opened clip, which therefore stays open at least as long as
  // tc holds it.
  tc.Input = std::shared_ptr<utils::File>(std::move(*in));
  utils::Status st = tc.Transcode();
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(tc.Resp->FilenamePrefix.size(), 60u);
  EXPECT_EQ(tc.Resp->VideoFilename, tc.Resp->FilenamePrefix + ".mp4");
  EXPECT_FALSE(tc.Resp->ScreenshotsFilename.empty());

  // A separate client will do, since fetching depends on the name passed in and on Delete, not on
  // the Resp of the job.
  TransClient fetch;
  fetch.Delete = true;
  auto mp4 = fetch.GetTransFile(tc.Resp->VideoFilename);
  ASSERT_TRUE(mp4.ok()) << mp4.message();
  // The lower bound tells a real video from an empty file or a short message saved under its name.
  EXPECT_GT(*(*mp4)->Size(), 1000);
  // Deleted there: the service removes the file once the last byte has gone out, which the
  // client may see a moment before the removal.
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto names = ListNames(bm.WorkDir());
    return std::count(names.begin(), names.end(), tc.Resp->VideoFilename) == 0;
  }));
  // Fetched once with delete: a second fetch is refused by the service.
  auto again = fetch.GetTransFile(tc.Resp->VideoFilename);
  EXPECT_TRUE(cons::IsIrrecoverable(again.status()));

  // An unknown conversion type is a refusal of the service: irrecoverable.
  TransClient bad;
  bad.Video = true;
  bad.Type = "no-such-type";
  // The clip is read afresh, because the first upload has already consumed the reader in tc.Input.
  bad.Input = std::make_shared<utils::StringReader>(ReadFile(clip));
  EXPECT_TRUE(cons::IsIrrecoverable(bad.Transcode()));
  SetTransFileDir("");
}

}  // namespace
}  // namespace lecture
