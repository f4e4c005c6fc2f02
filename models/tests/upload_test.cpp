// End to end: a new archive saved to the real MariaDB, loaded again and sent to the fake
// cloud's meta server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "config/config.h"
#include "drivers/testenv.h"
#include "models/models.h"
#include "testsupport/fake_cloud.h"

namespace models {
namespace {

using ::testing::StartsWith;

// Gives each test its own running fake cloud and points the global configuration at it, while the
// database connection is opened once and then shared.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another test or environment in the same process may have set the connection already; it is
    // then reused and not replaced.
    if (!drivers::SQLDB) {
      auto db = drivers::OpenTestSqlDb();
      ASSERT_TRUE(db.ok()) << db.message();
      drivers::SQLDB = db.value().release();
    }
    ASSERT_TRUE(cloud_.Start().ok());
    // Upload takes its target and token from this global configuration, so both must be set after
    // the cloud has started and before the first upload.
    config::CONFIGS.ZorvCloud.MetaServer = cloud_.BaseURL();
    // A random token shows that the header comes from the current configuration and not from a
    // fixed text.
    token_ = "xt-" + std::to_string(std::random_device{}());
    config::CONFIGS.ZorvCloud.XToken = token_;
  }
  testsupport::FakeCloud cloud_;
  std::string token_;
};

// Uploads the record loaded from the database, not the one built here, so a loss on the way
// through the table would show in the body.
TEST_F(UploadTest, SavedArchiveReachesTheCloudAsEmbeddedJson) {
  const std::string content = R"({"objects":{"a<1>":{"pr":[0.5,1,2],"meta":{"text":"x & y"}}},"note":"<&>"})";
  // Ranges from 1 to 100000000, so it is never the 0 that validation refuses.
  int64_t app = std::random_device{}() % 100000000 + 1;
  SyncArchive a = NewSyncArchive("scene <&> 1", "json", content, app, "room <&>", "a comment", "HOLO-7");
  ASSERT_TRUE(a.Save().ok());
  SyncArchive got;
  got.ArchiveId = a.ArchiveId;
  ASSERT_TRUE(got.Get().ok());

  // The answer must be scripted before the upload that is to receive it.
  cloud_.Script("POST", "/live/upload/archive", {200, testsupport::Envelope(10200, "success")});
  ASSERT_TRUE(got.Upload().ok());
  auto reqs = cloud_.Requests("/live/upload/archive");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  // Here the comment is not empty, so its member appears between createTimeEpoc and deviceId.
  const std::string want =
      "{\"archiveId\":\"" + a.ArchiveId +
      "\",\"archiveName\":\"scene \\u003c\\u0026\\u003e 1\",\"archiveType\":\"json\",\"archiveContent\":"
      "{\"objects\":{\"a\\u003c1\\u003e\":{\"pr\":[0.5,1,2],\"meta\":{\"text\":\"x \\u0026 y\"}}},"
      "\"note\":\"\\u003c\\u0026\\u003e\"},\"appId\":" + std::to_string(app) +
      ",\"roomId\":\"room \\u003c\\u0026\\u003e\",\"createTime\":\"" + a.CreateTime +
      "\",\"createTimeEpoc\":" + std::to_string(a.CreateTimeEpoc) +
      ",\"comment\":\"a comment\",\"deviceId\":\"HOLO-7\"}";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.Header("xtoken"), std::optional<std::string>(token_));
  EXPECT_FALSE(r.HasHeader("Content-Type")) << "no Content-Type is sent";
  // An Expect header would ask the server for an interim answer before the body is sent.
  EXPECT_FALSE(r.HasHeader("Expect"));

  // A status of 300 or more is a failure with the status in the text.
  cloud_.Script("POST", "/live/upload/archive", {500, "boom"});
  // The message carries the status alone; the answer's text "boom" is not part of it.
  EXPECT_EQ(got.Upload().message(), "upload archive failed,status code: 500");
  cloud_.Script("POST", "/live/upload/archive", {404, ""});
  EXPECT_EQ(got.Upload().message(), "upload archive failed,status code: 404");
  // The empty body also shows that success is judged by the status and needs no envelope.
  cloud_.Script("POST", "/live/upload/archive", {299, ""});
  EXPECT_TRUE(got.Upload().ok()) << "below 300 the upload has succeeded";

  // Redirects are followed; a 307 sends the body again.
  cloud_.Script("POST", "/live/upload/archive", {307, "", {{"Location", "/live/upload/archive2"}}});
  // The target of the redirect needs an answer of its own, as the second request goes to another
  // path.
  cloud_.Script("POST", "/live/upload/archive2", {200, testsupport::Envelope(10200, "success")});
  ASSERT_TRUE(got.Upload().ok());
  auto moved = cloud_.Requests("/live/upload/archive2");
  ASSERT_EQ(moved.size(), 1u);
  // Equal to the first body, so nothing was lost or encoded again on the way to the new path.
  EXPECT_EQ(moved[0].body, want);

  // A cloud that cannot be reached: the sending failure is returned.
  cloud_.Stop();
  utils::Status down = got.Upload();
  EXPECT_FALSE(down.ok());
  // The prefix belongs to answers with a bad status, so its absence tells a connection failure
  // apart from them.
  EXPECT_THAT(down.message(), ::testing::Not(StartsWith("upload archive failed")));
}

}  // namespace
}  // namespace models
