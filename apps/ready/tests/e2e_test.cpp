// A lecture submission end to end: "/go" on a real listener, the uploader's real attempt, the
// real transcoding service, the storage and upload managers into the fake cloud, the
// screenshot import, the lecture commit, and the library serving the result.
#include <gtest/gtest.h>

#include "apps/ready/lecture/lecture.h"
#include "apps/ready/lecture/recorded_files.h"
#include "apps/ready/lecture/tests/lecture_fixture.h"
#include "apps/ready/lecture/trans_client.h"
#include "apps/ready/routes.h"
#include "apps/ready/uploader.h"
#include "apps/storage/storage.h"
#include "filesystem/meta/journal.h"
#include "filesystem/upload_mgr.h"
#include "testsupport/fake_cloud.h"
#include "web/context.h"
#include "web/middleware.h"
#include "web/server.h"
#include "testsupport/testutil.h"

namespace ready {
namespace {

using lecturetest::ListNames;
using lecturetest::ReadFile;
using lecturetest::ScratchDir;
using lecturetest::Unique;

using testsupport::Eventually;

class LectureEndToEndTest : public lecturetest::ProcessingTest {
 protected:
  void SetUp() override {
    ProcessingTest::SetUp();
    if (HasFatalFailure()) return;
    config::CONFIGS.AccessToken = "e2e-token";
    lecture::SetRecordedFileRoots({rec_.path()});
    lectureId_ = Unique("e2e-");
    // The cloud names the lecture and keeps its JSON (with the id) as its meta text.
    // Later commits of one test get ids of their own: "<id>-2", "<id>-3" ...
    cloud_.Cloud().Handle("POST", "/lecture/meta/upload", [this](web::Context& c, const testsupport::RecordedRequest& r) {
      auto j = nlohmann::json::parse(r.body);
      const int n = ++commits_;
      const std::string id = n == 1 ? lectureId_ : lectureId_ + "-" + std::to_string(n);
      j["lectureId"] = id;
      nlohmann::json data = {{"lectureId", id}, {"meta", j.dump()}};
      c.JSON(200, testsupport::Envelope(10200, "ok", data.dump()));
    });

    router_.Use(web::HeaderMiddleware());
    web::RouteGroup storage = router_.Group("/storage");
    StorageRouters(storage);
    web::RouteGroup readyGroup = router_.Group("/ready");
    ReadyRouters(readyGroup);
    server_ = std::make_unique<web::Server>(router_);
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());

    UploaderSettings s;
    s.pause = std::chrono::milliseconds(50);
    uploader_ = std::make_unique<LectureUploader>(s);
    LECTURE_UPLOADER = uploader_.get();
    uploader_->startUploadWorkers();
  }
  void TearDown() override {
    if (uploader_) uploader_->Stop();
    LECTURE_UPLOADER = nullptr;
    if (server_) server_->Stop();
    lecture::SetRecordedFileRoots({});
    drivers::SQLDB->Exec("delete from biz_lecture_meta where lectureId = ? or lectureId like ?", lectureId_,
                         lectureId_ + "-%");
    ProcessingTest::TearDown();
  }

  // Expects the exchange itself to work and leaves the status code to the caller.
  utils::WebPage Get(const std::string& pathAndQuery) {
    utils::WebPage wp;
    wp.Url = base_ + pathAndQuery;
    EXPECT_TRUE(wp.DoRequest().ok());
    return wp;
  }

  std::unique_ptr<LectureUploader> uploader_;
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  // Submits `content` to "/ready/go" and waits for the submission to end; its status.
  std::string SubmitAndWait(const std::string& name, const std::string& content) {
    EXPECT_EQ(lecturetest::SubmitLecture(base_, content), 200);
    return lecturetest::FinalStatus(name, std::chrono::seconds(60));
  }
  static std::string OnePart(const std::string& name, const std::string& video, const std::string& model) {
    return R"({"name":")" + name + R"(","content":[{"videoName":")" + video + R"(","modelName":")" + model +
           R"(","duration":30}]})";
  }

  std::string base_, lectureId_;
  std::atomic<int> commits_{0};
};

TEST_F(LectureEndToEndTest, SubmissionIsTranscodedStoredCommittedAndServed) {
  std::string clip0 = lecturetest::MakeClip(rec_ / "part0.mp4", 2);
  std::string clip1 = lecturetest::MakeClip(rec_ / "part1.mp4", 1);
  std::string model0 = Unique("model zero ") + std::string(5000, 'z');
  lecturetest::WriteFile(rec_ / "part0.model", model0);
  lecturetest::WriteFile(rec_ / "part1.model", Unique("model one "));
  std::string name = Unique("End to end ");
  std::string content = R"({"name":")" + name + R"(","lecturerId":"t1","appId":4,"clientName":"c","dyxName":"d",)"
                        R"("content":[{"videoName":")" + clip0 + R"(","modelName":")" + (rec_ / "part0.model") +
                        R"(","duration":30,"modelOffset":1},{"videoName":")" + clip1 + R"(","modelName":")" +
                        (rec_ / "part1.model") + R"(","duration":45}]})";
  ASSERT_EQ(lecturetest::SubmitLecture(base_, content), 200);
  ASSERT_EQ(lecturetest::FinalStatus(name, std::chrono::seconds(60)), "SUCCEEDED");

  // The lecture row, with the cloud's id and meta text.
  lecture::Lecture l;
  l.LectureId = lectureId_;
  ASSERT_TRUE(l.Get().ok());
  EXPECT_EQ(l.Name, name);
  EXPECT_EQ(l.TotalDuration, 75);
  auto committed = lecture::DecodeLecture(l.Meta);
  ASSERT_TRUE(committed.ok()) << committed.message();
  ASSERT_TRUE(committed->Content.has_value());
  ASSERT_EQ(committed->Content->size(), 2u);
  const lecture::LectureContent& p0 = (*committed->Content)[0];
  EXPECT_EQ(p0.ScreenshotPrefix.size(), 60u);
  EXPECT_EQ(p0.VideoName, p0.ScreenshotPrefix + ".mp4");
  EXPECT_EQ(p0.ModelName, p0.ScreenshotPrefix + ".model");
  EXPECT_EQ(p0.ModelSize, static_cast<int64_t>(model0.size()));
  EXPECT_GT(p0.VideoSize, 0);
  EXPECT_EQ(p0.ModelOffset, 1);
  EXPECT_EQ(p0.Duration, 30);

  // Each part's three files have journal entries under /root/lecture, owned by "01", and the
  // cloud holds them; the journal commits went out.
  for (const auto& p : *committed->Content) {
    for (const std::string& file : {p.ModelName, p.VideoName, p.ScreenshotName}) {
      meta::BizFileJournal j;
      j.FileName = file;
      ASSERT_TRUE(j.GetByFileName().ok()) << file;
      EXPECT_EQ(j.FilePath, "/root/lecture/" + file);
      EXPECT_EQ(j.OwnerId, "01");
      EXPECT_TRUE(cloud_.HasFile(j.FileHash)) << file;
    }
  }
  EXPECT_EQ(cloud_.Cloud().Count("/journal/commit"), 6u);
  // Screenshots became pictures, with a thumbnail per part.
  auto pics = drivers::SQLDB->SelectInt("select count(*) from srv_picture where picName like ?",
                                        p0.ScreenshotPrefix + "%");
  ASSERT_TRUE(pics.ok());
  EXPECT_GE(*pics, 2);
  // Nothing fetched from the transcoding service stays in the working folder, and the
  // service deleted what was fetched.
  EXPECT_TRUE(ListNames(work_.path()).empty());
  for (const auto& n : ListNames(bm_.WorkDir())) EXPECT_NE(n, p0.VideoName);

  // The library lists it and serves its files.
  auto list = Get("/storage/lecture/list?token=e2e-token");
  ASSERT_EQ(list.StatusCode, 200);
  EXPECT_NE(list.RespBody.find("\"lectureId\": \"" + lectureId_ + "\""), std::string::npos);
  auto model = Get("/storage/lecture/modelDownload?token=e2e-token&modelName=" + p0.ModelName);
  ASSERT_EQ(model.StatusCode, 200);
  EXPECT_EQ(model.RespBody, model0);
  auto video = Get("/storage/lecture/videoDownload?token=e2e-token&videoName=" + p0.VideoName);
  ASSERT_EQ(video.StatusCode, 200);
  EXPECT_EQ(static_cast<int64_t>(video.RespBody.size()), p0.VideoSize);
  auto image = Get("/storage/lecture/getImageByName?name=" + p0.ScreenshotPrefix);
  EXPECT_EQ(image.StatusCode, 200);
  EXPECT_EQ(image.RespHeader.Get("Content-Type"), "image/jpeg");
}

// The HLS set pushed into a folder (push without hls): the set is there under the part's
// sub-location, and neither work folder keeps anything. Then, with `local`, the transcoding
// service reads the video itself: a path that this server would refuse to open still ends
// SUCCEEDED.
TEST_F(LectureEndToEndTest, PushToAFolderThenLocal) {
  ScratchDir hls, svcOnly;
  // An HLS location: the set goes into one of its sub-folders s1000 to s1999, which the
  // transcoding service makes only for its own location.
  for (int n = 1000; n < 2000; ++n) std::filesystem::create_directory(hls / ("s" + std::to_string(n)));
  config::CONFIGS.Brellmox.Push = true;
  config::CONFIGS.Brellmox.PushAddress = hls.path();
  lecturetest::WriteFile(rec_ / "p.model", Unique("pushed model "));
  std::string clip = lecturetest::MakeClip(rec_ / "p.mp4", 2);
  std::string name = Unique("Pushed ");
  ASSERT_EQ(SubmitAndWait(name, OnePart(name, clip, rec_ / "p.model")), "SUCCEEDED");
  lecture::Lecture l;
  l.LectureId = lectureId_;
  ASSERT_TRUE(l.Get().ok());
  auto committed = lecture::DecodeLecture(l.Meta);
  ASSERT_TRUE(committed.ok() && committed->Content && committed->Content->size() == 1u);
  const lecture::LectureContent& p = (*committed->Content)[0];
  EXPECT_FALSE(p.HLSSubLocation.empty());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(hls.path()) / p.HLSSubLocation / p.HLSName))
      << p.HLSSubLocation << "/" << p.HLSName << "\n" << bm_.Output();
  EXPECT_FALSE(ListNames(hls / p.HLSSubLocation).empty());
  EXPECT_TRUE(ListNames(work_.path()).empty());
  EXPECT_TRUE(ListNames(bm_.WorkDir()).empty());

  config::CONFIGS.Brellmox.Push = false;
  config::CONFIGS.Brellmox.Local = true;
  std::string elsewhere = lecturetest::MakeClip(svcOnly / "only-the-service-reads-this.mp4", 1);
  std::string local = Unique("Local ");
  ASSERT_EQ(SubmitAndWait(local, OnePart(local, elsewhere, rec_ / "p.model")), "SUCCEEDED");
  EXPECT_EQ(commits_.load(), 2);
  EXPECT_TRUE(ListNames(work_.path()).empty());
  EXPECT_TRUE(ListNames(bm_.WorkDir()).empty());
}

}  // namespace
}  // namespace ready
