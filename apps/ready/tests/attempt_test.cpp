// Outcomes of real upload attempts, run by a running uploader: the real transcoding service
// (or a scripted one where it could not answer so), the storage and upload managers into the
// fake cloud, and the cloud's commit answer. Each outcome is checked in the submission's row
// and in both work folders, which a finished attempt leaves empty whatever its outcome.
#include <gtest/gtest.h>

#include "apps/ready/lecture/lecture.h"
#include "apps/ready/lecture/recorded_files.h"
#include "apps/ready/lecture/tests/lecture_fixture.h"
#include "apps/ready/lecture/trans_client.h"
#include "apps/ready/uploader.h"
#include "apps/storage/storage.h"
#include "filesystem/upload_mgr.h"
#include "testsupport/fake_cloud.h"

namespace ready {
namespace {

using lecturetest::ListNames;
using lecturetest::ScratchDir;
using lecturetest::Unique;
using testsupport::Eventually;

class AttemptTest : public lecturetest::ProcessingTest {
 protected:
  void SetUp() override {
    ProcessingTest::SetUp();
    if (HasFatalFailure()) return;
    lecture::SetRecordedFileRoots({});
    clip_ = lecturetest::MakeClip(rec_ / "part.mp4", 1);
    // One main worker and no retry worker: every job is tried exactly once.
    UploaderSettings s;
    s.pause = std::chrono::milliseconds(20);
    s.mainWorkers = 1;
    s.retryWorkers = 0;
    uploader_ = std::make_unique<LectureUploader>(s);
    uploader_->startUploadWorkers();
  }
  void TearDown() override {
    if (uploader_) uploader_->Stop();
    for (const auto& id : made_) {
      drivers::SQLDB->Exec("delete from lecture_submit_local where contentId = ?", id);
      drivers::SQLDB->Exec("delete from lecture_content_local where contentId = ?", id);
    }
    ProcessingTest::TearDown();
  }

  // A saved one-part submission, run by the uploader until its row leaves "ADDED".
  lecture::LectureSubmitLocal Run(int64_t priority = 0) {
    auto s = std::make_shared<lecture::LectureSubmitLocal>();
    s->LectureName = Unique("attempt-");
    s->Priority = priority;
    auto p = std::make_shared<lecture::LectureContentLocal>();
    p->VideoName = clip_;
    p->ModelName = rec_ / "part.model";
    p->Duration = 30;
    lecturetest::WriteFile(p->ModelName, Unique("model "));
    s->Content.push_back(p);
    s->Init();
    EXPECT_TRUE(s->Save().ok());
    made_.push_back(s->ContentId);
    auto job = std::make_shared<LectureMeta>();
    job->LectureSubmit = s;
    job->LectureContent = s->Content;
    const int64_t before = uploader_->Attempts();
    uploader_->Push(job);
    EXPECT_TRUE(Eventually([&] { return uploader_->Attempts() > before; }, std::chrono::seconds(60)));
    lecture::LectureSubmitLocal row;
    EXPECT_TRUE(
        drivers::SQLDB->SelectOne(row, "select * from lecture_submit_local where contentId = ?", s->ContentId).ok());
    return row;
  }
  int64_t LectureRows(const std::string& name) {
    auto n = drivers::SQLDB->SelectInt("select count(*) from biz_lecture_meta where name = ?", name);
    return n.ok() ? *n : -1;
  }

  std::string clip_;
  std::unique_ptr<LectureUploader> uploader_;
  std::vector<std::string> made_;
};

TEST_F(AttemptTest, CommitAnswersDecideTheOutcome) {
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"conflict", 409, "conflict", "FAILED"},
           {"busy", 503, "busy", "ERROR"},
           {"refused by code", 200, testsupport::Envelope(10600, "failed"), "ERROR"},
           {"not JSON", 200, "<html>ok</html>", "ERROR"},
       }) {
    cloud_.Cloud().Script("POST", "/lecture/meta/upload", {c.status, c.body});
    lecture::LectureSubmitLocal row = Run(4);
    EXPECT_EQ(row.Status, c.want) << c.what;
    EXPECT_EQ(row.ErrorCount, 1) << c.what;
    EXPECT_EQ(row.Priority, 5) << c.what;
    EXPECT_EQ(LectureRows(row.LectureName), 0) << c.what;
    EXPECT_TRUE(ListNames(work_.path()).empty()) << c.what;
    EXPECT_TRUE(ListNames(bm_.WorkDir()).empty()) << c.what;
  }
}

// Transcoded, then storing the model fails: the MP4 and screenshot tar that were never
// fetched are fetched with delete, and dropped, so the service's work folder stays empty.
TEST_F(AttemptTest, FailureAfterTranscodingLeavesNothingAtTheService) {
  lecture::LectureStoreOps ops = lecture::DefaultLectureStoreOps();
  int stores = 0;
  ops.put = [&](utils::Reader&, const std::string&) -> utils::Result<std::string> {
    ++stores;
    return utils::Status::Error("the file store is full");
  };
  lecture::SetLectureStoreOps(ops);
  lecture::LectureSubmitLocal row = Run();
  lecture::SetLectureStoreOps(lecture::DefaultLectureStoreOps());
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(row.Status, "ERROR");
  EXPECT_EQ(row.ErrorCount, 1);
  EXPECT_TRUE(ListNames(work_.path()).empty());
  EXPECT_TRUE(ListNames(bm_.WorkDir()).empty());
}

// A conversion type that the service does not know is its refusal: final, and not taken up
// again at the next start.
TEST_F(AttemptTest, UnknownTypeIsFinalAndNotReloaded) {
  config::CONFIGS.Brellmox.Type = "no-such-type";
  lecture::LectureSubmitLocal row = Run();
  EXPECT_EQ(row.Status, "FAILED");
  EXPECT_EQ(row.ErrorCount, 1);
  EXPECT_EQ(row.Priority, 1);
  EXPECT_TRUE(ListNames(work_.path()).empty());
  EXPECT_TRUE(ListNames(bm_.WorkDir()).empty());
  LectureUploader restarted;
  ASSERT_TRUE(restarted.loadUnFinishedTasks().ok());
  for (auto item = restarted.queue.Pop(); item.first; item = restarted.queue.Pop())
    EXPECT_NE((*item.first)->LectureSubmit->ContentId, row.ContentId);
}

// A transcoding service that names a result outside the working folder: refused, final.
TEST_F(AttemptTest, ResultNameWithSlashIsFinal) {
  testsupport::FakeCloud svc;
  ASSERT_TRUE(svc.Start().ok());
  config::CONFIGS.ZorvCloud.TransServer = svc.BaseURL();
  // A prefix of this run: journal entries ("<prefix>.model") are shared by every test.
  const std::string prefix = Unique("p");
  svc.Script("POST", "/transcode",
             {200, R"({"filename_prefix":")" + prefix + R"(","video_filename":"../)" + prefix +
                       R"(.mp4","hls_filename":"","screenshots_filename":")" + prefix +
                       R"(_screenshots.tar","with_hls_push":false,"sub_location":"","hls_push_error":false})"});
  svc.Script("POST", "/get_trans_file", {404, "no such file"});
  lecture::LectureSubmitLocal row = Run();
  svc.Stop();
  EXPECT_EQ(row.Status, "FAILED");
  EXPECT_EQ(row.ErrorCount, 1);
  EXPECT_TRUE(ListNames(work_.path()).empty());
  for (const auto& r : svc.Requests("/get_trans_file")) EXPECT_EQ(r.rawQuery.find(".mp4"), std::string::npos);
}

// The stale fetch folder of a crashed process is removed when the uploader starts; other
// entries of the working folder stay.
TEST_F(AttemptTest, UploaderStartSweepsStaleFetchFolders) {
  std::filesystem::create_directory(work_ / "zorv-fetch-crashed");
  lecturetest::WriteFile(work_ / "zorv-fetch-crashed/p.mp4", "half a video");
  lecturetest::WriteFile(work_ / "keep.txt", "not ours");
  LectureUploader u;
  u.startUploadWorkers();
  u.Stop();
  EXPECT_EQ(ListNames(work_.path()), (std::vector<std::string>{"keep.txt"}));
}

}  // namespace
}  // namespace ready
