// Lecturer and lecture synchronisation against the fake cloud: the ids sent, the inserts and
// deletes applied in one transaction, the codes, and the manual sync's outcome.
#include "apps/ready/lecture/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/ready/lecture/lecture.h"
#include "apps/ready/lecture/tests/lecture_fixture.h"
#include "testsupport/fake_cloud.h"

namespace lecture {
namespace {

using lecturetest::LogCapture;
using lecturetest::Unique;

// Each test gets its own database handle, its own fake cloud and its own id prefix. The rows live
// in a real table that may hold other data, so the tests check their own ids and never the table's
// total.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = drivers::OpenTestSqlDb();
    ASSERT_TRUE(db.ok()) << db.message();
    // The fixture owns the connection and the global SQLDB merely points to it, so nothing may use
    // SQLDB after the fixture is destroyed.
    db_ = std::move(db.value());
    drivers::SQLDB = db_.get();
    ASSERT_TRUE(cloud_.Start().ok());
    // The fake has to be started first, since its address is read here and becomes the server that
    // both syncs call.
    config::CONFIGS.ZorvCloud.MetaServer = cloud_.BaseURL();
    config::CONFIGS.ZorvCloud.XToken = "sync-token";
    tag_ = Unique("s");
  }
  void TearDown() override {
    // The list doesn't say which table an id belongs to, so each id is deleted from both; a delete
    // that matches nothing has no effect.
    for (const auto& id : made_) {
      drivers::SQLDB->Exec("delete from biz_lecturer where lecturerId = ?", id);
      drivers::SQLDB->Exec("delete from biz_lecture_meta where lectureId = ?", id);
    }
    cloud_.Stop();
  }
  // Registers the id before any row exists, so rows that a sync inserts are removed as well as
  // those a test inserts itself.
  std::string Id(const std::string& n) {
    made_.push_back(tag_ + n);
    return tag_ + n;
  }
  std::string LecturerJson(const std::string& id) {
    return R"({"lecturerId":")" + id + R"(","name":"N","gender":"f","title":"Dr","phone":"1","mobile":"2","office":"o"})";
  }
  void InsertLecturer(const std::string& id) {
    Lecturer l;
    l.LecturerId = id;
    ASSERT_TRUE(drivers::SQLDB->Insert(l).ok());
  }
  int64_t Count(const std::string& table, const std::string& key, const std::string& id) {
    auto n = drivers::SQLDB->SelectInt("select count(*) from " + table + " where " + key + " = ?", id);
    // A failed query gives -1, which satisfies neither an expected 0 nor an expected 1, so a
    // database error can't pass for an empty result.
    return n.ok() ? *n : -1;
  }
  std::vector<std::string> SentIds(const std::string& path) {
    auto reqs = cloud_.Requests(path);
    // A fatal assertion can't be used in a function that returns a value, so this records the
    // failure and the next line avoids calling back() on an empty list.
    EXPECT_FALSE(reqs.empty());
    if (reqs.empty()) return {};
    auto j = nlohmann::json::parse(reqs.back().body);
    return j.get<std::vector<std::string>>();
  }

  std::unique_ptr<drivers::SqlDb> db_;
  testsupport::FakeCloud cloud_;
  std::string tag_;
  std::vector<std::string> made_;
};

// Two ids are known locally before the sync. The reply adds a and b and deletes gone, so keep,
// which it doesn't mention, must survive.
TEST_F(SyncTest, LecturerInsertAndDeleteApplied) {
  std::string keep = Id("keep"), gone = Id("gone"), a = Id("a"), b = Id("b");
  InsertLecturer(keep);
  InsertLecturer(gone);
  cloud_.Script("POST", "/lecturer/meta/sync",
                {200, testsupport::Envelope(10200, "ok", "{\"insert\":[" + LecturerJson(a) + "," + LecturerJson(b) +
                                                             "],\"delete\":[\"" + gone + "\"]}")});
  ASSERT_TRUE(Lecturer{}.Sync().ok());
  EXPECT_EQ(Count("biz_lecturer", "lecturerId", a), 1);
  EXPECT_EQ(Count("biz_lecturer", "lecturerId", b), 1);
  EXPECT_EQ(Count("biz_lecturer", "lecturerId", gone), 0);
  EXPECT_EQ(Count("biz_lecturer", "lecturerId", keep), 1);
  auto req = cloud_.Requests("/lecturer/meta/sync").back();
  EXPECT_EQ(req.Header("xtoken").value_or(""), "sync-token");
  EXPECT_EQ(req.Header("Content-Type").value_or(""), "application/json");
  // The request carries the ids found in the table, which may include rows from elsewhere; hence a
  // superset check and not equality.
  EXPECT_THAT(SentIds("/lecturer/meta/sync"), ::testing::IsSupersetOf({keep, gone}));
}

TEST_F(SyncTest, FailuresLeaveTheTableAsItWas) {
  std::string present = Id("present"), fresh = Id("fresh");
  InsertLecturer(present);
  struct Case {
    int status;
    std::string body;
    // An empty text is found in any message, so the case with undecodable JSON asks for an error
    // without fixing its wording.
    std::string want;  // part of the error
  };
  // In the last case fresh is listed ahead of the duplicate, so a count of 0 for it needs a
  // rollback, not merely an early stop.
  for (const Case& c : std::vector<Case>{
           {200, testsupport::Envelope(10600, "no", "{\"insert\":[" + LecturerJson(fresh) + "]}"),
            "lecturer sync failed, cloud return data status: 10600"},
           {503, "busy", "lecturer sync failed, cloud return status: 503"},
           {200, "not json", ""},
           // A record already present rolls back the whole sync: the fresh insert and the delete.
           {200,
            testsupport::Envelope(10200, "ok", "{\"insert\":[" + LecturerJson(fresh) + "," + LecturerJson(present) +
                                                   "],\"delete\":[\"" + present + "\"]}"),
            "Duplicate entry"}}) {
    cloud_.Script("POST", "/lecturer/meta/sync", {c.status, c.body});
    utils::Status st = Lecturer{}.Sync();
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_NE(st.message().find(c.want), std::string::npos) << st.message();
    EXPECT_EQ(Count("biz_lecturer", "lecturerId", fresh), 0) << c.body;
    EXPECT_EQ(Count("biz_lecturer", "lecturerId", present), 1) << c.body;
  }
}

// Unlike the lecturer sync, which fails on data status 10600, the lecture sync applies the reply
// for the same code. Only the HTTP status makes it fail here, as the 500 at the end shows.
TEST_F(SyncTest, LectureSyncAppliesWhateverTheCode) {
  std::string old = Id("old"), fresh = Id("fresh");
  Lecture l;
  l.LectureId = old;
  ASSERT_TRUE(l.Insert().ok());
  cloud_.Script("POST", "/lecture/meta/sync",
                {200, testsupport::Envelope(10600, "odd",
                                            R"({"insert":[{"lectureId":")" + fresh +
                                                R"(","name":"x","totalDuration":9,"meta":"{\"lectureId\":\"m\"}","hlsBaseUrl":"h","content":[{"videoName":"v"}]}],"delete":[")" +
                                                old + R"("]})")});
  ASSERT_TRUE(Lecture{}.Sync().ok());
  EXPECT_EQ(Count("biz_lecture_meta", "lectureId", old), 0);
  Lecture got;
  got.LectureId = fresh;
  ASSERT_TRUE(got.Get().ok());
  EXPECT_EQ(got.TotalDuration, 9);
  // The meta value arrives as a JSON string with escaped quotes. Decoding removes that one level
  // of escaping and the inner text is stored as it stands, not parsed further.
  EXPECT_EQ(got.Meta, R"({"lectureId":"m"})");
  auto req = cloud_.Requests("/lecture/meta/sync").back();
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_EQ(req.Header("xtoken").value_or(""), "sync-token");
  cloud_.Script("POST", "/lecture/meta/sync", {500, "x"});
  EXPECT_EQ(Lecture{}.Sync().message(), "lecture sync failed, cloud return status: 500");
}

// The lecturer sync runs first and its failure ends the manual sync. A failure of the lecture sync
// is logged but the caller still gets success.
TEST_F(SyncTest, ManualSyncReturnsOnlyTheLecturerFailure) {
  LogCapture logs;
  cloud_.Script("POST", "/lecturer/meta/sync", {500, "x"});
  cloud_.Script("POST", "/lecture/meta/sync", {200, testsupport::Envelope(10200, "ok")});
  EXPECT_FALSE(SyncLectureManual().ok());
  EXPECT_EQ(cloud_.Count("/lecture/meta/sync"), 0u);  // skipped

  // A null data value with code 10200 counts as a successful sync with nothing to insert or
  // delete.
  cloud_.Script("POST", "/lecturer/meta/sync", {200, testsupport::Envelope(10200, "ok", "null")});
  cloud_.Script("POST", "/lecture/meta/sync", {500, "x"});
  EXPECT_TRUE(SyncLectureManual().ok());
  // The count covers the whole test, so 1 confirms again that the first manual sync never reached
  // this path.
  EXPECT_EQ(cloud_.Count("/lecture/meta/sync"), 1u);
  EXPECT_TRUE(logs.Has("error|lecture sync failed, cloud return status: 500"));
  // The closing info line is written even though the lecture sync just failed; it marks the end of
  // the run, not its success.
  EXPECT_TRUE(logs.Has("info|lecture sync-ed"));
}

// The loop runs at start and once more after each tick of the (shortened) timer.
TEST_F(SyncTest, LoopRunsAtStartAndAfterTicks) {
  cloud_.Script("POST", "/lecturer/meta/sync", {200, testsupport::Envelope(10200, "ok")});
  cloud_.Script("POST", "/lecture/meta/sync", {200, testsupport::Envelope(10200, "ok")});
  // The period is shortened before the timer is created. At 200 ms, three passes (one at start,
  // two after ticks) need about 400 ms, far below the limit of 5 seconds.
  SetSyncPeriod(std::chrono::milliseconds(200));
  InitSyncTimer();
  ASSERT_TRUE(InitSyncLecture().ok());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (SyncPasses() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(SyncPasses(), 3);
  EXPECT_GE(cloud_.Count("/lecture/meta/sync"), 3u);
  signal->Close();  // ends the loop before the database and the fake go
  until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!SyncLoopEnded() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop works with the database and the fake that TearDown and the fixture take away, so its
  // end is confirmed here and not assumed after Close.
  ASSERT_TRUE(SyncLoopEnded());
}

}  // namespace
}  // namespace lecture
