// Lectures: building, JSON, the cloud commit and its statuses, the table operations, storing
// one lecture file through the storage and upload managers, and the transcoding step against
// the real transcoding service.
#include "apps/ready/lecture/lecture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/ready/lecture/recorded_files.h"
#include "apps/ready/lecture/tests/lecture_fixture.h"
#include "apps/ready/lecture/trans_client.h"
#include "apps/storage/storage.h"
#include "cons/cons.h"
#include "filesystem/upload_mgr.h"
#include "testsupport/fake_cloud.h"

namespace lecture {
namespace {

using lecturetest::CloudTest;
using lecturetest::ListNames;
using lecturetest::LogCapture;
using lecturetest::ScratchDir;
using lecturetest::Unique;
using lecturetest::WriteFile;

// Makes a recorded part as a submission carries it, with plain paths for video and model. Fields
// not set here keep their defaults.
std::shared_ptr<LectureContentLocal> Part(std::string video, std::string model, int64_t duration) {
  auto p = std::make_shared<LectureContentLocal>();
  p->VideoName = std::move(video);
  p->ModelName = std::move(model);
  p->Duration = duration;
  return p;
}

TEST(LectureJsonTest, BuiltLectureAndOmittedFields) {
  LectureSubmitLocal s;
  s.LectureName = "Optics <1> & more";
  s.LecturerId = "L";
  s.AppId = 3;
  s.DyxName = "dyx";
  // The time given to NewLecture becomes both createTime and version, and for the parts below also
  // RecordTime: 1700000000 shows twice in this JSON, 5 in the next one.
  Lecture l = NewLecture(s, {}, 1700000000);
  ASSERT_TRUE(l.Package().ok());  // no parts: nothing to transcode
  // Top-level videoSize, isPublished, meta and hlsBaseUrl are absent here because they are unset,
  // while totalDuration is written even as 0. A lecture built from no parts gives "content":[],
  // not null.
  EXPECT_EQ(l.ToJson(),
            R"({"lectureId":"","name":"Optics <1> & more","lecturerId":"L","appId":3,"description":"",)"
            R"("totalDuration":0,"createTime":1700000000,"clientName":"","dyxName":"dyx","version":1700000000,"content":[]})");

  l = NewLecture(s, {Part("/v0", "/m0", 30), Part("/v1", "/m1", 45)}, 5);
  ASSERT_EQ(l.Content->size(), 2u);
  EXPECT_EQ((*l.Content)[1].VideoName, "/v1");
  EXPECT_EQ((*l.Content)[1].RecordTime, 5);
  l.VideoSize = 9;
  l.IsPublished = true;
  l.Meta = "{}";
  l.HlsBaseUrl = "http://h/hls";
  std::string j = l.ToJson();
  EXPECT_NE(j.find(R"("videoSize":9,"isPublished":true,"meta":"{}","hlsBaseUrl":"http://h/hls","version":5)"),
            std::string::npos)
      << j;
  EXPECT_EQ(j.find("ModelFullName"), std::string::npos);

  // Comparing the re-encoded text covers all the encoded fields at once: one that the decoder
  // dropped or changed would make the two strings differ.
  auto back = DecodeLecture(j);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->ToJson(), j);
  // Keys match without regard to case. Content that the JSON never named stays unset and is
  // written as null, which keeps it apart from the [] of a lecture built without parts.
  auto none = DecodeLecture(R"({"LECTUREID":"x"})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->LectureId, "x");
  EXPECT_NE(none->ToJson().find(R"("content":null)"), std::string::npos);
  EXPECT_FALSE(DecodeLecture(R"({"appId":"x"})").ok());
}

// Commits against the scripted cloud. A test scripts the reply first and commits afterwards;
// CloudTest has already pointed the meta server address and the token at the fake.
class LectureCloudTest : public CloudTest {
 protected:
  // The name is unique so that a test can find or count its own rows in a table shared with other
  // tests. LectureId stays empty, since the cloud assigns it, and TotalDuration is set by hand
  // because Package, which adds up the parts, is not run.
  Lecture Sample() {
    LectureSubmitLocal s;
    s.LectureName = Unique("lecture-");
    Lecture l = NewLecture(s, {}, 1700000000);
    l.TotalDuration = 75;
    return l;
  }
  void ScriptCommit(int status, const std::string& body) {
    cloud_.Cloud().Script("POST", "/lecture/meta/upload", {status, body});
  }
};

TEST_F(LectureCloudTest, CommitStoresTheCloudsIdAndMeta) {
  std::string id = Unique("lid-");
  // The reply's "meta" is JSON text inside a JSON string, so its quotes are escaped once more.
  // Decoding the envelope leaves {"lectureId":"<id>","name":"n"}, the exact text expected in the
  // stored row.
  ScriptCommit(200, testsupport::Envelope(10200, "ok", R"({"lectureId":")" + id + R"(","meta":"{\"lectureId\":\")" +
                                                            id + R"(\",\"name\":\"n\"}"})"));
  Lecture l = Sample();
  // Taken before Commit, which writes the cloud's id into the lecture; encoded afterwards, the
  // text would no longer equal the body that was sent.
  std::string sent = l.ToJson();
  ASSERT_TRUE(l.Commit().ok());
  EXPECT_EQ(l.LectureId, id);
  auto reqs = cloud_.Cloud().Requests("/lecture/meta/upload");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, sent);
  EXPECT_EQ(reqs[0].Header("xtoken").value_or(""), "lecture-test-token");
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");

  // Only the key is filled in, so the rest must come from the table. Name and TotalDuration are
  // the submitted lecture's, while Meta is the cloud's text, whose name is "n": the two sources
  // must not be mixed up.
  Lecture got;
  got.LectureId = id;
  ASSERT_TRUE(got.Get().ok());
  EXPECT_EQ(got.Name, l.Name);
  EXPECT_EQ(got.TotalDuration, 75);
  EXPECT_EQ(got.Meta, R"({"lectureId":")" + id + R"(","name":"n"})");
}

// An answer that names the lecture but carries no "meta" stores the submitted lecture under its
// new id, which the library then lists.
TEST_F(LectureCloudTest, CommitWithoutMetaStoresTheLectureUnderItsId) {
  std::string id = Unique("nometa-");
  ScriptCommit(200, testsupport::Envelope(10200, "ok", R"({"lectureId":")" + id + R"("})"));
  Lecture l = Sample();
  ASSERT_TRUE(l.Commit().ok());
  Lecture got;
  got.LectureId = id;
  ASSERT_TRUE(got.Get().ok());
  // The fallback Meta is the lecture's own JSON, encoded after the new id was set, since lectureId
  // is filled in here. It has no "meta" key of its own, because that field was still empty at that
  // moment.
  EXPECT_EQ(got.Meta, R"({"lectureId":")" + id + R"(","name":")" + l.Name +
                          R"(","lecturerId":"","appId":0,"description":"","totalDuration":75,"createTime":1700000000,)"
                          R"("clientName":"","dyxName":"","version":1700000000,"content":[]})");
  // The list is searched rather than read at a fixed place, as rows of other tests may stand
  // before this one.
  Lectures all;
  ASSERT_TRUE(all.Get().ok());
  bool listed = false;
  for (const auto& x : all.List) listed = listed || (x.LectureId == id && x.Name == l.Name);
  EXPECT_TRUE(listed);
  ASSERT_TRUE(drivers::SQLDB->Delete(got).ok());
}

// The body of "/lecture/meta/upload" for a two-part lecture, byte for byte: field order,
// sizes left out at the top when 0 but kept in the parts, "<", ">" and "&" as themselves,
// the model's path on this machine never sent.
TEST_F(LectureCloudTest, CommitBodyOfATwoPartLectureIsExact) {
  LectureSubmitLocal s;
  s.LectureName = "Optik \"II\" <é> & more";
  s.LecturerId = "t1";
  s.AppId = 4;
  s.Description = "line1\nline2";
  s.ClientName = "c";
  s.DyxName = "d";
  // Of these parts only the durations 30 and 45 reach the expected body. The loop below replaces
  // the paths with stored names, as Package does for a real lecture.
  Lecture l = NewLecture(s, {Part("/rec/a.mp4", "/rec/a.model", 30), Part("/rec/b.mp4", "/rec/b.model", 45)},
                         1700000000);
  l.TotalDuration = 75;
  for (int i = 0; i < 2; ++i) {
    LectureContent& c = (*l.Content)[i];
    const std::string p = "p" + std::to_string(i);
    c.RecordTime = 1700000010 + i;
    c.ScreenshotPrefix = p;
    c.VideoName = p + ".mp4";
    c.HLSName = p + ".m3u8";
    c.HLSSubLocation = "s1234";
    c.VideoResolution = "sd";
    c.ScreenshotName = p + "_screenshots.tar";
    c.VideoSize = 1000 + i;
    c.ModelName = p + ".model";
    // The first part gets offset 0 on purpose: its JSON must still hold "modelOffset":0, whereas a
    // zero videoSize of the lecture itself is left out.
    c.ModelOffset = i;
    c.ModelSize = 50 + i;
    c.ModelFullName = "/rec/secret-path.model";
  }
  // A refusal is enough here: the fake cloud records the request all the same, and the failed
  // commit stores no row that would need removing.
  ScriptCommit(200, testsupport::Envelope(10600, "failed"));
  EXPECT_FALSE(l.Commit().ok());
  auto reqs = cloud_.Cloud().Requests("/lecture/meta/upload");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            "{\"lectureId\":\"\",\"name\":\"Optik \\\"II\\\" <\xc3\xa9> & more\",\"lecturerId\":\"t1\",\"appId\":4,"
            "\"description\":\"line1\\nline2\",\"totalDuration\":75,\"createTime\":1700000000,\"clientName\":\"c\","
            "\"dyxName\":\"d\",\"version\":1700000000,\"content\":["
            "{\"recordTime\":1700000010,\"screenshotPrefix\":\"p0\",\"videoName\":\"p0.mp4\",\"videoStream\":\"\","
            "\"hlsName\":\"p0.m3u8\",\"hlsSubLocation\":\"s1234\",\"videoResolution\":\"sd\","
            "\"screenshotName\":\"p0_screenshots.tar\",\"duration\":30,\"videoSize\":1000,\"modelName\":\"p0.model\","
            "\"modelOffset\":0,\"modelSize\":50},"
            "{\"recordTime\":1700000011,\"screenshotPrefix\":\"p1\",\"videoName\":\"p1.mp4\",\"videoStream\":\"\","
            "\"hlsName\":\"p1.m3u8\",\"hlsSubLocation\":\"s1234\",\"videoResolution\":\"sd\","
            "\"screenshotName\":\"p1_screenshots.tar\",\"duration\":45,\"videoSize\":1001,\"modelName\":\"p1.model\","
            "\"modelOffset\":1,\"modelSize\":51}]}");
}

// Sorts failed commits into those worth another attempt and those that are not: 409 and 400 are
// irrecoverable, while 503, a redirect, an unreadable body, a refusing envelope and a reply
// without an id may be retried.
TEST_F(LectureCloudTest, CommitStatuses) {
  struct Case {
    int status;
    std::string body;
    bool irrecoverable;
  };
  for (const Case& c : std::vector<Case>{
           {409, "conflict", true},
           {400, "bad", true},
           {503, "busy", false},
           {302, "", false},
           {200, "not json", false},
           // The cloud did not accept it: no row keyed "" is left behind, the attempt is retried.
           {200, testsupport::Envelope(10600, "failed"), false},
           {200, testsupport::Envelope(10200, "ok", R"({"meta":"{}"})"), false}}) {
    ScriptCommit(c.status, c.body);
    // Each case takes a fresh lecture with its own name, so the row count below speaks for this
    // attempt alone.
    Lecture l = Sample();
    utils::Status st = l.Commit();
    EXPECT_FALSE(st.ok()) << c.status << " " << c.body;
    EXPECT_EQ(cons::IsIrrecoverable(st), c.irrecoverable) << c.status << " " << c.body;
    EXPECT_EQ(Rows("select count(*) from biz_lecture_meta where name = ?", l.Name), 0);
  }
  // Guards the last case above all: its envelope reports success and carries a meta but no
  // lectureId, so storing it would create a row under the empty key.
  EXPECT_EQ(Rows("select count(*) from biz_lecture_meta where lectureId = ?", ""), 0);
}

TEST_F(LectureCloudTest, DeleteMarksOnlyItsRowAndListIsNewestFirst) {
  std::vector<Lecture> ls;
  std::string tag = Unique("d-");
  for (int i = 0; i < 3; ++i) {
    Lecture l = Sample();
    l.LectureId = tag + std::to_string(i);
    l.CreateTime = 4000000000 + i;  // newer than anything else in the shared table
    // Meta is written by hand because these rows are inserted directly, without a Commit that
    // would fill it.
    l.Meta = R"({"lectureId":")" + l.LectureId + R"(","createTime":)" + std::to_string(l.CreateTime) + "}";
    ASSERT_TRUE(l.Insert().ok());
    ls.push_back(l);
  }
  // The middle row is chosen so that a delete reaching too far, towards older or newer rows, would
  // show on a neighbour.
  ASSERT_TRUE(ls[1].Delete().ok());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Rows("select isDeleted from biz_lecture_meta where lectureId = ?", ls[i].LectureId), i == 1 ? 1 : 0);
  }
  Lecture again;
  again.LectureId = ls[1].LectureId;
  EXPECT_TRUE(again.Get().ok());  // a deleted row still reads

  // The marked row is still listed between its neighbours. Create times 4000000002, 4000000001 and
  // 4000000000 give the order 2, 1, 0.
  Lectures all;
  ASSERT_TRUE(all.Get().ok());
  ASSERT_GE(all.List.size(), 3u);
  EXPECT_EQ(all.List[0].LectureId, tag + "2");
  EXPECT_EQ(all.List[1].LectureId, tag + "1");
  EXPECT_EQ(all.List[2].LectureId, tag + "0");
  // GetIds also reports the marked lecture. Only a superset can be asked for, since the table
  // holds other tests' ids too.
  auto ids = Lecture{}.GetIds();
  ASSERT_TRUE(ids.ok());
  EXPECT_THAT(*ids, ::testing::IsSupersetOf({tag + "0", tag + "1", tag + "2"}));
  // Rows left here would tie with those of a later run on create time and could take the first
  // places of its list.
  for (auto& l : ls) ASSERT_TRUE(drivers::SQLDB->Delete(l).ok());
}

// Storing one lecture file through the storage manager and the upload manager.
class LectureStoreTest : public CloudTest {
 protected:
  // The upload manager must be running and published in UPLOADMGR before a test calls Save, which
  // waits for the upload to finish. Journal commits are accepted by default, and the 50 ms retry
  // period keeps failing uploads from slowing the tests.
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    storage::InitStorageMgr();
    mgr_ = std::make_unique<filesystem::UploadMgr>();
    mgr_->SetRetryPeriod(std::chrono::milliseconds(50));
    mgr_->Start();
    filesystem::UPLOADMGR = mgr_.get();
    cloud_.Cloud().Script("POST", "/journal/commit", {200, testsupport::Envelope(10200, "ok")});
  }
  // The manager stops before the global pointer is cleared and before the fake cloud goes down, so
  // no upload is still running against either. The save wait is a process-wide setting that one
  // test shortens, hence the return to 600000 ms, ten minutes.
  void TearDown() override {
    mgr_->Stop();
    filesystem::UPLOADMGR = nullptr;
    SetSaveDoneWait(std::chrono::milliseconds(600000));
    CloudTest::TearDown();
  }
  std::unique_ptr<filesystem::UploadMgr> mgr_;
};

TEST_F(LectureStoreTest, SaveStoresJournalsUploadsAndCommits) {
  // The unique prefix gives the file a hash of its own. The block table outlasts the test while
  // the object store does not, so repeated content could match a block whose bytes are gone.
  std::string content = Unique("model bytes ") + std::string(10000, 'm');
  std::string name = Unique("p") + ".model";
  utils::StringReader r(content);
  Lecture l;
  utils::Status st = l.Save(r, name, "/root/lecture", true);
  ASSERT_TRUE(st.ok()) << st.message();
  meta::BizFileJournal j;
  j.FileName = name;
  ASSERT_TRUE(j.GetByFileName().ok());
  EXPECT_EQ(j.OwnerId, "01");
  EXPECT_EQ(j.FilePath, "/root/lecture/" + name);
  // Checked without waiting: once Save has returned ok, the upload has ended and the cloud already
  // knows the file.
  EXPECT_TRUE(cloud_.HasFile(j.FileHash));
  auto commits = cloud_.Cloud().Requests("/journal/commit");
  // One save makes exactly one journal commit, and it names the FileId found in the local journal
  // row.
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_NE(commits[0].body.find(j.FileId), std::string::npos);
}

TEST_F(LectureStoreTest, SaveWithoutDoneSignalIsBadNetwork) {
  cloud_.FailPath("/meta/file/commit", 1000);
  // With the file commit failing, the done signal does not arrive, so Save has to give up by
  // itself after 300 ms. The journal must then not be committed, or the cloud would list a file it
  // does not hold.
  SetSaveDoneWait(std::chrono::milliseconds(300));
  utils::StringReader r(Unique("never uploaded "));
  Lecture l;
  utils::Status st = l.Save(r, Unique("q") + ".mp4", "/root/lecture", false);
  EXPECT_EQ(st.message(), "Bad network!");
  EXPECT_EQ(cloud_.Cloud().Requests("/journal/commit").size(), 0u);
}

TEST_F(LectureStoreTest, MissingModelIsIrrecoverable) {
  Lecture l;
  l.Content = std::vector<LectureContent>(1);
  (*l.Content)[0].ModelFullName = "/no/such/model";
  EXPECT_TRUE(cons::IsIrrecoverable(l.SaveToOss()));
  (*l.Content)[0].ModelFullName = "/dev/zero";  // not a regular file: never read
  // Reading /dev/zero would never come to an end, so the refusal has to rest on the kind of file,
  // before the first read.
  EXPECT_TRUE(cons::IsIrrecoverable(l.SaveToOss()));
}

// Without screenshots the part's tar has no name: the service refuses it after the model and
// the MP4 were stored, and nothing fetched stays in the working folder.
TEST_F(LectureStoreTest, NoScreenshotsEndsIrrecoverableAndLeavesNoFetchedFile) {
  lecturetest::Brellmox bm;
  std::string why;
  ASSERT_TRUE(bm.Start(why)) << why;
  ScratchDir rec, work;
  SetTransFileDir(work.path());
  std::string clip = lecturetest::MakeClip(rec / "a.mp4");
  WriteFile(rec / "a.model", Unique("model of a "));
  config::CONFIGS.ZorvCloud.TransServer = bm.Url();
  // The settings start afresh so that nothing from an earlier test stays switched on; Screenshots
  // is deliberately not set, which leaves ScreenshotName empty after Package.
  config::CONFIGS.Brellmox = config::Brellmox{};
  config::CONFIGS.Brellmox.Video = true;
  config::CONFIGS.Brellmox.Type = "sd";

  LectureSubmitLocal s;
  Lecture l = NewLecture(s, {Part(clip, rec / "a.model", 30), Part(clip, rec / "a.model", 45)}, 1);
  utils::Status st = l.Package();
  ASSERT_TRUE(st.ok()) << st.message();
  // The total is the sum of the submitted durations, 30 + 45 = 75, not the length of the clip,
  // which runs for one second.
  EXPECT_EQ(l.TotalDuration, 75);
  // A reference, not a copy: the sizes checked further down are written into this same part by
  // SaveToOss.
  const LectureContent& p = (*l.Content)[0];
  // Package replaces the recording's paths with names that share one prefix, and moves the model's
  // local path to ModelFullName, from where SaveToOss later reads the file.
  EXPECT_EQ(p.VideoName, p.ScreenshotPrefix + ".mp4");
  EXPECT_EQ(p.ModelName, p.ScreenshotPrefix + ".model");
  EXPECT_EQ(p.HLSName, p.ScreenshotPrefix + ".m3u8");
  EXPECT_EQ(p.VideoResolution, "sd");
  EXPECT_EQ(p.ModelFullName, rec / "a.model");
  EXPECT_EQ(p.ScreenshotName, "");

  st = l.SaveToOss();
  EXPECT_TRUE(cons::IsIrrecoverable(st)) << st.message();
  // The journal row and the two sizes prove that model and MP4 were stored before the failure, so
  // the error comes from the screenshot step and not from an earlier one.
  meta::BizFileJournal j;
  j.FileName = p.ModelName;
  EXPECT_TRUE(j.GetByFileName().ok());
  EXPECT_GT(p.ModelSize, 0);
  EXPECT_GT(p.VideoSize, 0);
  EXPECT_TRUE(ListNames(work.path()).empty());
  SetTransFileDir("");
}

}  // namespace
}  // namespace lecture
