// The lecture uploader: outcomes written to the submission's row, the retry queue, final
// failures, queue order and the reload at start; with shortened pauses. The real attempt is
// used where its failure decides the path (a missing video, an unreachable transcoding
// service).
#include "apps/ready/uploader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "apps/ready/lecture/tests/lecture_fixture.h"
#include "cons/cons.h"

namespace ready {
namespace {

using lecturetest::DbTest;
using lecturetest::LogCapture;
using lecturetest::ScratchDir;
using lecturetest::Unique;
using lecturetest::WaitFor;

// Stands in for the 5000 ms default. A retry worker that finds its queue empty sleeps twice, so at
// this setting it looks about every 80 ms, and a main worker about every 40 ms; the waits further
// down are sized by that.
constexpr auto kPause = std::chrono::milliseconds(40);

class UploaderTest : public DbTest {
 protected:
  // The rows have to go because any left at "ADDED" or "ERROR" would be picked up again by a later
  // test that calls loadUnFinishedTasks on the same database.
  void TearDown() override {
    for (const auto& id : made_) {
      drivers::SQLDB->Exec("delete from lecture_submit_local where contentId = ?", id);
      drivers::SQLDB->Exec("delete from lecture_content_local where contentId = ?", id);
    }
  }
  // A saved submission and its job.
  LectureMetaPtr Job(int64_t priority, std::vector<std::pair<std::string, std::string>> parts = {},
                     const std::string& status = "") {
    auto s = std::make_shared<lecture::LectureSubmitLocal>();
    s->LectureName = Unique("up-");
    s->Priority = priority;
    for (auto& [v, m] : parts) {
      auto p = std::make_shared<lecture::LectureContentLocal>();
      p->VideoName = v;
      p->ModelName = m;
      s->Content.push_back(p);
    }
    s->Init();
    // Set after Init so that the wanted status is the one saved; an empty argument keeps what Init
    // left.
    if (!status.empty()) s->Status = status;
    EXPECT_TRUE(s->Save().ok());
    made_.push_back(s->ContentId);
    auto j = std::make_shared<LectureMeta>();
    j->LectureSubmit = s;
    j->LectureContent = s->Content;
    return j;
  }
  // Reads the row afresh on each call. The tests poll this copy and not the job's own object,
  // which a worker thread may be changing at that moment.
  lecture::LectureSubmitLocal Row(const std::string& id) {
    lecture::LectureSubmitLocal r;
    EXPECT_TRUE(drivers::SQLDB->SelectOne(r, "select * from lecture_submit_local where contentId = ?", id).ok());
    return r;
  }
  std::vector<std::string> made_;
};

TEST_F(UploaderTest, OrdinaryErrorsAreRetriedWithGrowingCountAndPriority) {
  LogCapture logs;
  std::atomic<int> calls{0};
  // Holds the third attempt back. Without it the job could succeed before the test has seen the
  // row at "ERROR" with a count of 2.
  std::atomic<bool> release{false};
  UploaderSettings s;
  s.pause = kPause;
  s.attempt = [&](LectureMeta&) {
    // Calls 1 and 2 fail, the first from a main worker and the second from a retry worker; call 3
    // waits for the release and then succeeds.
    if (++calls <= 2) return utils::Status::Error("transient");
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return utils::OkStatus();
  };
  LectureUploader u(s);
  auto job = Job(7);
  const std::string id = job->LectureSubmit->ContentId;
  u.startUploadWorkers();
  u.Push(job);
  ASSERT_TRUE(WaitFor([&] { return Row(id).Status == "ERROR" && Row(id).ErrorCount == 2; }));
  lecture::LectureSubmitLocal r = Row(id);
  // Each failure adds 1 to the priority: 7 becomes 8, then 9.
  EXPECT_EQ(r.Priority, 9);
  release.store(true);
  ASSERT_TRUE(WaitFor([&] { return Row(id).Status == "SUCCEEDED"; }));
  u.Stop();
  EXPECT_EQ(calls.load(), 3);
  // Success leaves the count of earlier failures in the row; it is not set back to 0.
  EXPECT_EQ(Row(id).ErrorCount, 2);
  EXPECT_TRUE(logs.Has("error|upload lecture error, would retry, contentId: " + id));
  EXPECT_TRUE(logs.Has("error|upload lecture error, msg: transient"));  // the retry worker's line
  EXPECT_TRUE(logs.Has("info|upload lecture finished, contentId: " + id));
}

TEST_F(UploaderTest, IrrecoverableIsFinalAndNotReloaded) {
  std::atomic<int> calls{0};
  UploaderSettings s;
  s.pause = kPause;
  s.attempt = [&](LectureMeta&) {
    ++calls;
    return cons::ERR_IRRECOVERABLE();
  };
  LectureUploader u(s);
  auto job = Job(0);
  const std::string id = job->LectureSubmit->ContentId;
  u.startUploadWorkers();
  u.Push(job);
  ASSERT_TRUE(WaitFor([&] { return Row(id).Status == "FAILED"; }));
  // Six pauses are 240 ms, about three idle rounds of a retry worker.
  std::this_thread::sleep_for(kPause * 6);  // a retry worker would have taken it by now
  u.Stop();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Row(id).ErrorCount, 1);
  // The priority also rises on a final failure, here from 0 to 1, although the job is not queued
  // again.
  EXPECT_EQ(Row(id).Priority, 1);

  // A second uploader with empty queues plays the part of a restarted process. Its workers are not
  // started, so the test alone drains what the reload queued.
  LectureUploader restarted(s);
  ASSERT_TRUE(restarted.loadUnFinishedTasks().ok());
  // Pop answers with an empty first member once the queue has run out, which ends the loop.
  // Unfinished rows of other origin may turn up too, so only the absence of this id is checked.
  for (auto item = restarted.queue.Pop(); item.first; item = restarted.queue.Pop())
    EXPECT_NE((*item.first)->LectureSubmit->ContentId, id);
}

// One running main worker: while it is busy with a first job, jobs of priorities 3, 1 and -5
// arrive; it takes them lowest first.
TEST_F(UploaderTest, LowerPriorityIsTakenFirst) {
  std::mutex mu;
  std::vector<int64_t> order;
  std::atomic<bool> busy{false}, release{false};
  UploaderSettings s;
  s.pause = kPause;
  s.mainWorkers = 1;
  s.retryWorkers = 0;
  s.attempt = [&](LectureMeta& m) {
    if (m.LectureSubmit->Priority == 100) {
      busy.store(true);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return utils::OkStatus();
    }
    std::lock_guard<std::mutex> l(mu);
    order.push_back(m.LectureSubmit->Priority);
    return utils::OkStatus();
  };
  LectureUploader u(s);
  u.startUploadWorkers();
  u.Push(Job(100));
  ASSERT_TRUE(WaitFor([&] { return busy.load(); }));
  auto a = Job(3), b = Job(1), c = Job(-5);
  u.Push(a);
  u.Push(b);
  u.Push(c);
  release.store(true);
  ASSERT_TRUE(WaitFor([&] { return u.Attempts() == 4; }));
  u.Stop();
  EXPECT_EQ(order, (std::vector<int64_t>{-5, 1, 3}));
  for (const auto& j : {a, b, c}) EXPECT_EQ(Row(j->LectureSubmit->ContentId).Status, "SUCCEEDED");
}

// An error with the irrecoverable words made elsewhere is an ordinary one (retried); counters
// at INT64_MAX stay there instead of wrapping round to the front of the queue.
TEST_F(UploaderTest, LookalikeErrorIsRetriedAndCountersSaturate) {
  UploaderSettings s;
  s.pause = kPause;
  s.attempt = [&](LectureMeta&) { return utils::Status::Error(std::string(cons::kIrrecoverableText)); };
  LectureUploader u(s);
  auto job = Job(INT64_MAX);
  job->LectureSubmit->ErrorCount = INT64_MAX - 1;
  ASSERT_TRUE(job->LectureSubmit->Update().ok());
  const std::string id = job->LectureSubmit->ContentId;
  u.startUploadWorkers();
  u.Push(job);
  ASSERT_TRUE(WaitFor([&] { return u.Attempts() >= 2; }));
  u.Stop();
  lecture::LectureSubmitLocal r = Row(id);
  EXPECT_EQ(r.Status, "ERROR");
  EXPECT_EQ(r.Priority, INT64_MAX);
  EXPECT_EQ(r.ErrorCount, INT64_MAX);
}

TEST_F(UploaderTest, ReloadPutsAddedAndErrorRowsOnTheMainQueueWithParts) {
  auto added = Job(2, {{"/v0", "/m0"}, {"/v1", "/m1"}});
  auto error = Job(4, {}, "ERROR");
  auto done = Job(0, {}, "SUCCEEDED");
  auto failed = Job(0, {}, "FAILED");
  // The default settings would use the real attempt, but with no workers started nothing calls it.
  LectureUploader u;
  ASSERT_TRUE(u.loadUnFinishedTasks().ok());
  std::map<std::string, LectureMetaPtr> mine;
  // Collects jobs by content id, since the table may hold unfinished rows besides the four made
  // here.
  for (auto item = u.queue.Pop(); item.first; item = u.queue.Pop()) {
    mine[(*item.first)->LectureSubmit->ContentId] = *item.first;
  }
  // A row at "ERROR" comes back through the main queue, so its first attempt after a restart does
  // not wait for a retry worker.
  EXPECT_TRUE(u.errorQueue.Empty());
  ASSERT_TRUE(mine.count(added->LectureSubmit->ContentId));
  ASSERT_TRUE(mine.count(error->LectureSubmit->ContentId));
  EXPECT_FALSE(mine.count(done->LectureSubmit->ContentId));
  EXPECT_FALSE(mine.count(failed->LectureSubmit->ContentId));
  const auto& parts = mine[added->LectureSubmit->ContentId]->LectureContent;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]->VideoName, "/v1");
  EXPECT_EQ(mine[error->LectureSubmit->ContentId]->LectureSubmit->Priority, 4);
}

// The real attempt: a video that is not there is final; a transcoding service that cannot be
// reached is retried.
TEST_F(UploaderTest, RealAttemptPaths) {
  ScratchDir rec;
  lecturetest::WriteFile(rec / "m.model", "model");
  lecturetest::WriteFile(rec / "v.mp4", "not really a video");
  config::CONFIGS.Brellmox = config::Brellmox{};
  // The port was reported free, so a connection to it is expected to be refused at once and the
  // attempt fails without a long timeout.
  config::CONFIGS.ZorvCloud.TransServer = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  // No attempt is set, so the constructor fills in uploadLecture.
  UploaderSettings s;
  s.pause = kPause;
  LectureUploader u(s);
  auto missing = Job(0, {{rec / "gone.mp4", rec / "m.model"}});
  auto unreachable = Job(0, {{rec / "v.mp4", rec / "m.model"}});
  u.startUploadWorkers();
  u.Push(missing);
  u.Push(unreachable);
  ASSERT_TRUE(WaitFor([&] { return Row(missing->LectureSubmit->ContentId).Status == "FAILED"; }));
  // A main worker makes only the first attempt, so a count of 2 proves that a retry worker took
  // the job. The test asks for at least 2 because retries go on until Stop.
  ASSERT_TRUE(WaitFor([&] { return Row(unreachable->LectureSubmit->ContentId).ErrorCount >= 2; }));
  u.Stop();
  EXPECT_EQ(Row(unreachable->LectureSubmit->ContentId).Status, "ERROR");
  EXPECT_EQ(Row(missing->LectureSubmit->ContentId).ErrorCount, 1);
}

// A job handed to Push is taken at once by an idle main worker, long before its pause ends; a
// job put on the main queue without Push is still found when the pause ends.
TEST_F(UploaderTest, PushWakesAnIdleMainWorkerAndThePauseStaysTheFallback) {
  using Ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool viaPush;
    Ms pause;
    Ms atLeast, atMost;  // from the hand-over to the attempt
  };
  for (const Case& c : {Case{"Push", true, Ms(60000), Ms(0), Ms(5000)},
                        Case{"queue only", false, Ms(1500), Ms(500), Ms(20000)}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> taken{false};
    UploaderSettings s;
    s.pause = c.pause;
    s.retryWorkers = 0;
    s.attempt = [&](LectureMeta&) {
      taken.store(true);
      return utils::OkStatus();
    };
    LectureUploader u(s);
    u.startUploadWorkers();
    std::this_thread::sleep_for(Ms(300));  // every main worker has found the queue empty
    auto job = Job(0);
    const auto handed = std::chrono::steady_clock::now();
    if (c.viaPush) u.Push(job);
    else u.queue.Push(job, job->LectureSubmit->Priority);
    ASSERT_TRUE(WaitFor([&] { return taken.load(); }, c.atMost));
    const auto waited = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - handed);
    EXPECT_GE(waited, c.atLeast);
    ASSERT_TRUE(WaitFor([&] { return u.Attempts() == 1; }));
    u.Stop();
    EXPECT_EQ(Row(job->LectureSubmit->ContentId).Status, "SUCCEEDED");
  }
}

// A Wake that comes after a worker drew its ticket but before it began to sleep still ends
// that sleep; a ticket drawn after the Wake sleeps its whole time; Stop ends a sleep with false.
TEST(WorkerThreads, AWakeBeforeTheSleepIsNotLost) {
  using Ms = std::chrono::milliseconds;
  auto since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0);
  };
  WorkerThreads w;
  const uint64_t before = w.WakeTicket();
  w.Wake();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.SleepFor(Ms(60000), before));
  EXPECT_LT(since(t0), Ms(5000));

  const uint64_t after = w.WakeTicket();
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.SleepFor(Ms(200), after));
  EXPECT_GE(since(t0), Ms(200));

  std::thread stopper([&] {
    std::this_thread::sleep_for(Ms(50));
    w.Stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.SleepFor(Ms(60000), w.WakeTicket()));
  EXPECT_LT(since(t0), Ms(5000));
  stopper.join();
}

TEST_F(UploaderTest, IdleQueuesChangeNothing) {
  std::atomic<int> calls{0};
  UploaderSettings s;
  s.pause = kPause;
  s.attempt = [&](LectureMeta&) {
    ++calls;
    return utils::OkStatus();
  };
  LectureUploader u(s);
  u.startUploadWorkers();
  // Five pauses give each main worker several looks at its empty queue. Starting the workers does
  // not reload rows, so unfinished ones in the table cannot cause a call.
  std::this_thread::sleep_for(kPause * 5);
  u.Stop();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace ready
