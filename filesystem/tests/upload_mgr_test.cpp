// The upload manager against the real database, a fake object store and the stateful fake
// cloud: cycles, progress, the done signal and the mended endings of a cycle.
#include "filesystem/upload_mgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filesystem/tests/transfer_fixture.h"
#include "testsupport/testutil.h"

namespace filesystem {
namespace {

using filesystem::testing::RandomBytes;
using filesystem::testing::StoredFile;
using filesystem::testing::WaitFor;
using ::testing::UnorderedElementsAreArray;

// Whole uploads run here: a stored file becomes a model, AddFile hands it to a running manager,
// and the cloud's answer to the commit decides what happens next. A commit that names missing
// blocks starts their upload, and the file is committed again until the cloud accepts it. Tests
// wait on the model's Done channel and then count the recorded requests, which shows how many
// cycles were needed. Scripted answers and failures cover a set number of requests, after which
// the cloud answers from what it holds.
constexpr auto kDoneWait = std::chrono::seconds(5);

class UploadMgrTest : public filesystem::testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the
    // manager would start on a half-built fixture.
    if (HasFatalFailure()) return;
    mgr_ = std::make_unique<UploadMgr>();
    mgr_->Start();
  }
  void StopManagers() override {
    // The base TearDown calls this even when SetUp stopped before creating the manager, hence the
    // null check.
    if (mgr_) mgr_->Stop();
  }

  FileModelPtr Model(const StoredFile& f, bool compression = false) {
    auto m = NewFileModel(f.fileHash, compression);
    EXPECT_TRUE(m.ok()) << m.message();
    return m.ok() ? *m : nullptr;
  }

  // Waits for the done signal as the callers do.
  static bool WaitDone(const FileModelPtr& m, std::chrono::milliseconds d = kDoneWait) {
    // Receiving takes the value out of the channel, so a second wait on the same model would run
    // into the time-out.
    auto v = m->Done->RecvFor(d);
    return v.has_value() && *v == 1;
  }

  // The file as the cloud holds it, joined from its blocks, hashes to the file hash.
  void ExpectCloudHolds(const StoredFile& f) {
    auto e = cloud_.GetFile(f.fileHash);
    ASSERT_TRUE(e.has_value());
    // Compares the full ordered list, including repeated hashes.
    EXPECT_EQ(e->blockHashes, f.blockHashes);
    utils::FileHash fh;
    for (const auto& h : e->blockHashes) {
      auto b = cloud_.GetBlock(h);
      ASSERT_TRUE(b.has_value()) << h;
      // Each block is fed in as one piece, as Describe does when it computes the expected hash.
      fh.Update(*b);
    }
    EXPECT_EQ(fh.Sum(), f.fileHash);
  }

  std::unique_ptr<UploadMgr> mgr_;
};

TEST_F(UploadMgrTest, ThreeBlocksGiveProgressThenSecondCommitAccepts) {
  auto f = StoreLocal({RandomBytes(70000), RandomBytes(70000), RandomBytes(5000)});
  // Compression is on here, yet the blocks the cloud ends up holding must still hash to the
  // uncompressed file's hash.
  auto m = Model(f, true);
  auto start = std::chrono::steady_clock::now();
  mgr_->AddFile(m);
  ASSERT_TRUE(WaitDone(m));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDoneWait);
  EXPECT_TRUE(m->Finished.load());
  EXPECT_FALSE(m->Done->TryRecv().has_value());  // one value only
  // Checked without waiting: the file has to be out of the manager's table by the time the done
  // signal arrives.
  EXPECT_FALSE(mgr_->InProgress(f.fileHash));

  auto commits = cloud_.RequestsTo("/meta/file/commit");
  // The first commit names the three missing blocks, the second is accepted.
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_THAT(cloud_.Uploaded(), UnorderedElementsAreArray(f.blockHashes));
  ExpectCloudHolds(f);

  // The percentages are cut, not rounded: 1/3 gives 33 and 2/3 gives 66.
  EXPECT_TRUE(Logged("debug|" + f.fileHash + ": 33%"));
  EXPECT_TRUE(Logged("debug|" + f.fileHash + ": 66%"));
  EXPECT_TRUE(Logged("debug|" + f.fileHash + ": 100%"));
  // The progress row may be written after the done signal, so it is polled for instead of read
  // once.
  ASSERT_TRUE(WaitFor([&] {
    auto p = ProgressRow<FileUploadProgress>(f.fileHash);
    return p && p->FinishedCount == 3;
  }));
  auto p = ProgressRow<FileUploadProgress>(f.fileHash);
  EXPECT_EQ(p->BlocksCount, 3);
  EXPECT_EQ(p->Progress, 1.0f);
  EXPECT_FALSE(p->StatusFailed);
  // Every block job's key left the key set with its report.
  EXPECT_EQ(mgr_->BlockUpMgr().KeysInFlight(), 0u);
}

TEST_F(UploadMgrTest, AcceptedFirstCommitMovesNoBlock) {
  auto f = StoreLocal({RandomBytes(1000)});
  // With the only block already in the cloud, the first commit is accepted and the block server is
  // never asked.
  cloud_.PutBlock(f.blockHashes[0], f.blocks[0]);
  auto m = Model(f);
  mgr_->AddFile(m);
  ASSERT_TRUE(WaitDone(m));
  EXPECT_EQ(cloud_.CountTo("/meta/file/commit"), 1u);
  EXPECT_EQ(cloud_.CountTo("/blockServer/check"), 0u);
  EXPECT_EQ(cloud_.CountTo("/blockServer/upload"), 0u);
}

TEST_F(UploadMgrTest, MissingWithoutListFinishes) {
  auto f = StoreLocal({RandomBytes(1000)});
  // A missing-blocks answer whose data is null carries no list and counts as finished; an empty
  // list does not, as MissingListNamingNoBlockCommitsAgain shows.
  cloud_.Script("/meta/file/commit", {200, R"({"code":20502,"msg":"Missing Blocks","data":null})"});
  auto m = Model(f);
  mgr_->AddFile(m);
  ASSERT_TRUE(WaitDone(m));
  EXPECT_EQ(cloud_.CountTo("/blockServer/upload"), 0u);
}

TEST_F(UploadMgrTest, FailedBlockRecoversInNextCycle) {
  auto f = StoreLocal({RandomBytes(20000), RandomBytes(20000), RandomBytes(20000)});
  // Only the first upload of the middle block fails; its next try goes through.
  cloud_.FailBlockUpload(f.blockHashes[1], 1);
  auto m = Model(f);
  mgr_->AddFile(m);
  // Longer than the usual wait, because recovery takes another full cycle.
  ASSERT_TRUE(WaitDone(m, std::chrono::seconds(8)));
  // Cycle 1 names three blocks (one fails), cycle 2 names the failed one, then 10200.
  EXPECT_EQ(cloud_.CountTo("/meta/file/commit"), 3u);
  EXPECT_THAT(cloud_.Uploaded(), UnorderedElementsAreArray(f.blockHashes));
  auto uploads = cloud_.RequestsTo("/blockServer/upload");
  EXPECT_EQ(uploads.size(), 4u);  // the failed send and its second try
  ExpectCloudHolds(f);
  ASSERT_TRUE(WaitFor([&] {
    auto p = ProgressRow<FileUploadProgress>(f.fileHash);
    // The failed flag of the first cycle must be cleared again by a later record.
    return p && p->FinishedCount == 3 && !p->StatusFailed;
  }));
  EXPECT_EQ(mgr_->BlockUpMgr().KeysInFlight(), 0u);
}

TEST_F(UploadMgrTest, RepeatedHashEndsItsCycle) {
  std::string a = RandomBytes(3000), b = RandomBytes(3000);
  // Four positions, two distinct hashes. The cloud names two blocks, so a cycle that waited for
  // four uploads would never end; one upload of a has to account for positions 1, 3 and 4.
  auto f = StoreLocal({a, b, a, a});
  auto m = Model(f);
  mgr_->AddFile(m);
  ASSERT_TRUE(WaitDone(m));
  EXPECT_EQ(cloud_.CountTo("/meta/file/commit"), 2u);
  EXPECT_EQ(cloud_.Uploaded().size(), 2u);  // each distinct block once
  EXPECT_EQ(m->FinishedCount, 4);          // every position counted, none twice
  // Counts the two distinct blocks that were missing, not the four positions.
  EXPECT_EQ(m->UnUploadedBlockCount, 2);
  ExpectCloudHolds(f);
}

TEST_F(UploadMgrTest, MissingListNamingNoBlockCommitsAgain) {
  auto f = StoreLocal({RandomBytes(2000)});
  // The block is already there, so the second commit, which is not scripted, is accepted.
  cloud_.PutBlock(f.blockHashes[0], f.blocks[0]);
  // An empty list starts no block job, so no block report can end this cycle; the manager has to
  // commit again by itself.
  cloud_.Script("/meta/file/commit", {200, R"({"code":20502,"msg":"Missing Blocks","data":[]})"});
  auto m = Model(f);
  mgr_->AddFile(m);
  ASSERT_TRUE(WaitDone(m));
  EXPECT_EQ(cloud_.CountTo("/meta/file/commit"), 2u);
  EXPECT_FALSE(mgr_->InProgress(f.fileHash));
}

TEST_F(UploadMgrTest, BlockAlreadyOnBlockServerIsNotSent) {
  auto f = StoreLocal({RandomBytes(2000), RandomBytes(2000)});
  // The meta server names both, the block server already has the first.
  cloud_.Script("/meta/file/commit", {200, R"({"code":20502,"msg":"Missing Blocks","data":[")" +
                                                f.blockHashes[0] + "\",\"" + f.blockHashes[1] + "\"]}"});
  cloud_.PutBlock(f.blockHashes[0], f.blocks[0]);
  auto m = Model(f);
  mgr_->AddFile(m);
  ASSERT_TRUE(WaitDone(m));
  // Both named blocks are checked, but only the one the block server lacks is sent.
  EXPECT_EQ(cloud_.CountTo("/blockServer/check"), 2u);
  EXPECT_EQ(cloud_.Uploaded(), std::vector<std::string>{f.blockHashes[1]});
}

TEST_F(UploadMgrTest, UnloadableBlockFailsItsCycleAndRecoversOnceStored) {
  auto f = StoreLocal({RandomBytes(2000), RandomBytes(2000)});
  // The block row is gone: the block cannot be loaded.
  ASSERT_TRUE(drivers::SQLDB->Exec("delete from oss_block_meta where blockHash = ?", f.blockHashes[1]).ok());
  auto m = Model(f);
  mgr_->AddFile(m);
  // Cycles keep ending (the file is offered and committed again), they never hang.
  ASSERT_TRUE(WaitFor([&] { return cloud_.CountTo("/meta/file/commit") >= 3; }, std::chrono::seconds(6)));
  auto p = ProgressRow<FileUploadProgress>(f.fileHash);
  ASSERT_TRUE(p.has_value());
  // The failed cycles are recorded in the progress row while the file stays unfinished.
  EXPECT_TRUE(p->StatusFailed);
  EXPECT_FALSE(m->Finished.load());
  EXPECT_TRUE(Logged("load block [" + f.blockHashes[1] + "]"));
  // Brings back the deleted block row while the manager is running; a later cycle then loads the
  // block and completes the file.
  StoreBlock(f.blocks[1]);
  ASSERT_TRUE(WaitDone(m, std::chrono::seconds(6)));
  ExpectCloudHolds(f);
}

// A block that can never be read fails every cycle; the file is still offered once a period
// by its one retry task, never by more: tasks started per failed cycle multiplied with the
// offers they made.
TEST_F(UploadMgrTest, BlockThatNeverLoadsKeepsOneRetryTask) {
  mgr_->Stop();
  mgr_ = std::make_unique<UploadMgr>();
  mgr_->SetRetryPeriod(std::chrono::milliseconds(20));
  mgr_->Start();
  auto f = StoreLocal({RandomBytes(1500), RandomBytes(1500)});
  ASSERT_TRUE(drivers::SQLDB->Exec("delete from oss_block_meta where blockHash = ?", f.blockHashes[0]).ok());
  auto m = Model(f);
  mgr_->AddFile(m);
  ASSERT_TRUE(WaitFor([&] { return cloud_.CountTo("/meta/file/commit") >= 10; }, std::chrono::seconds(6)));
  EXPECT_EQ(mgr_->RetryTasks(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(mgr_->RetryTasks(), 1u);
  // Still about one cycle a period, not more and more of them.
  const size_t before = cloud_.CountTo("/meta/file/commit");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LE(cloud_.CountTo("/meta/file/commit") - before, 30u);
  EXPECT_FALSE(m->Finished.load());
  StoreBlock(f.blocks[0]);
  ASSERT_TRUE(WaitDone(m, std::chrono::seconds(6)));
  ExpectCloudHolds(f);
  EXPECT_TRUE(WaitFor([&] { return mgr_->RetryTasks() == 0; }, std::chrono::seconds(3)));
}

// Blocks wait in the block queue as what names them: a block's bytes are loaded from the object
// store only when a worker is about to send it, whatever the block server's pace. Checks of the
// next blocks go on while the current ones are sent, never more than the workers' width of
// either at once.
TEST_F(UploadMgrTest, BlocksAreLoadedOnlyAsTheyAreSentAndChecksOverlapSends) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 24; ++i) blocks.push_back(RandomBytes(3000));
  auto f = StoreLocal(blocks);
  ambry_.ClearRequests();
  cloud_.SetPathDelay("/blockServer/check", std::chrono::milliseconds(60));
  cloud_.SetPathDelay("/blockServer/upload", std::chrono::milliseconds(300));
  auto blobGets = [&] {
    size_t n = 0;
    for (const auto& r : ambry_.Requests()) n += r.method == "GET" && r.path.find("/Blob") == std::string::npos;
    return n;
  };
  auto m = Model(f);
  mgr_->AddFile(m);
  // The first sends are held by the block server: the blocks loaded are those being sent and
  // the one the loader holds for the next free sender.
  ASSERT_TRUE(WaitFor([&] { return cloud_.CountTo("/blockServer/upload") >= size_t(kUploadBlockWorkers); },
                      std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_LE(blobGets(), size_t(kUploadBlockWorkers) + 1);
  ASSERT_TRUE(WaitDone(m, std::chrono::seconds(10)));
  ExpectCloudHolds(f);
  EXPECT_EQ(blobGets(), blocks.size());
  EXPECT_EQ(cloud_.PeakDelayed("/blockServer/upload"), size_t(kUploadBlockWorkers));
  EXPECT_LE(cloud_.PeakDelayed("/blockServer/check"), size_t(kUploadBlockWorkers));
  EXPECT_GT(cloud_.PeakDelayedAll(), size_t(kUploadBlockWorkers));  // checks while sending
}

TEST_F(UploadMgrTest, FailedCommitIsCommittedAgain) {
  auto f = StoreLocal({RandomBytes(500)});
  cloud_.FailPath("/meta/file/commit", 2, 503, "unavailable");
  auto m = Model(f);
  mgr_->AddFile(m);
  ASSERT_TRUE(WaitDone(m, std::chrono::seconds(8)));
  // Two commits answered with 503, one that names the missing block, and one that is accepted.
  EXPECT_EQ(cloud_.CountTo("/meta/file/commit"), 4u);
  EXPECT_TRUE(Logged("error|commit file meta failed,status: 503,msg: unavailable"));
}

TEST_F(UploadMgrTest, MetaServerThatIsDownIsLoggedOnceWhileTheFileIsOfferedAgain) {
  mgr_->Stop();
  mgr_ = std::make_unique<UploadMgr>();
  mgr_->SetRetryPeriod(std::chrono::milliseconds(30));
  mgr_->Start();
  auto f = StoreLocal({RandomBytes(700)});
  // The cloud goes away and comes back on its address (the workers keep reading the same
  // configuration meanwhile).
  const uint16_t port = cloud_.Port();
  cloud_.Stop();
  auto m = Model(f);
  mgr_->AddFile(m);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // some twenty offers
  ASSERT_TRUE(cloud_.Start(port).ok());
  ASSERT_TRUE(WaitDone(m, std::chrono::seconds(8)));
  ExpectCloudHolds(f);
  int down = 0, back = 0, errors = 0;
  for (const auto& l : Logs()) {
    down += l.rfind("warning|cloud meta server unreachable: ", 0) == 0;
    back += l.rfind("info|cloud meta server reachable again", 0) == 0;
    errors += l.rfind("error|", 0) == 0;
  }
  EXPECT_EQ(down, 1);
  EXPECT_EQ(back, 1);
  EXPECT_EQ(errors, 0);
}

TEST_F(UploadMgrTest, TwoModelsOfOneFileBothFinish) {
  auto f = StoreLocal({RandomBytes(4000)});
  // Both models share one file hash but have separate Done channels, and each waiter must get its
  // own signal.
  auto m1 = Model(f), m2 = Model(f);
  mgr_->AddFile(m1);
  mgr_->AddFile(m2);
  ASSERT_TRUE(WaitDone(m1));
  ASSERT_TRUE(WaitDone(m2));
  // The shared block goes up once, however many models wait for it.
  EXPECT_EQ(cloud_.Uploaded().size(), 1u);
}

TEST_F(UploadMgrTest, TwoSingleBlockFilesBothFinish) {
  auto f1 = StoreLocal({RandomBytes(4000)});
  auto f2 = StoreLocal({RandomBytes(4000)});
  auto m1 = Model(f1), m2 = Model(f2);
  // Both files are under way together; the end of one single-block cycle must not swallow the end
  // of the other.
  mgr_->AddFile(m1);
  mgr_->AddFile(m2);
  ASSERT_TRUE(WaitDone(m1));
  ASSERT_TRUE(WaitDone(m2));
  ExpectCloudHolds(f1);
  ExpectCloudHolds(f2);
}

TEST_F(UploadMgrTest, ManyFilesAtOnce) {
  std::vector<StoredFile> files;
  std::vector<FileModelPtr> models;
  for (int i = 0; i < 12; ++i) {
    files.push_back(StoreLocal({RandomBytes(3000), RandomBytes(3000)}));
    // Every second model is compressed, so both kinds pass through the manager at the same time.
    models.push_back(Model(files.back(), i % 2 == 0));
  }
  for (auto& m : models) mgr_->AddFile(m);
  for (auto& m : models) ASSERT_TRUE(WaitDone(m, std::chrono::seconds(10)));
  for (auto& f : files) ExpectCloudHolds(f);
  // Read right after the last signal, so each file must have left the table before its waiter was
  // told.
  EXPECT_EQ(mgr_->TableSize(), 0u);
  // Finished files' retry tasks end after their next offer is due.
  EXPECT_TRUE(WaitFor([&] { return mgr_->RetryTasks() == 0; }, std::chrono::seconds(3)));
}

TEST_F(UploadMgrTest, FullFileQueueRefusesOffer) {
  UploadMgr idle;  // never started: nothing drains its file queue
  auto f = StoreLocal({RandomBytes(100)});
  std::vector<FileModelPtr> models;
  for (size_t i = 0; i < kFileQueueSize; ++i) {
    auto m = std::make_shared<FileModel>();
    // The suffix makes the hashes distinct; equal ones would count as already in the table and not
    // fill the queue.
    m->FileHash = f.fileHash + std::to_string(i);
    ASSERT_TRUE(idle.addFile(m));
    models.push_back(m);
  }
  auto extra = Model(f);
  EXPECT_FALSE(idle.addFile(extra));
  // A refused offer must leave no entry behind, or a later offer of the same file would be taken
  // for one already in progress.
  EXPECT_FALSE(idle.InProgress(f.fileHash));
  EXPECT_TRUE(idle.addFile(models[0]));  // already in the table
}

}  // namespace
}  // namespace filesystem
