// The download manager against the real database, a fake object store and the stateful fake
// cloud: discovery hands files over, blocks are fetched once, complete files get their block
// list and metadata, failed ones leave the table for the next pass.
#include "filesystem/download_mgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filesystem/tests/transfer_fixture.h"

namespace filesystem {
namespace {

using filesystem::testing::Describe;
using filesystem::testing::RandomBytes;
using filesystem::testing::StoredFile;
using filesystem::testing::WaitFor;
using ::testing::UnorderedElementsAre;

// Gives each test a fresh manager on top of the shared database, object store and cloud fixture.
// Tests seed the cloud, hand models over, wait until the manager drops the file, then look at what
// was stored.
class DownloadMgrTest : public filesystem::testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check a
    // manager would be built on a half-prepared fixture.
    if (HasFatalFailure()) return;
    mgr_ = NewDownloadMgr();
  }
  void StopManagers() override {
    // mgr_ is still null when SetUp gave up early.
    if (mgr_) mgr_->Stop();
  }

  // One discovery pass as the journal downloader makes it: the local hashes, the cloud's
  // answer, every model handed to AddFile.
  std::vector<FileModelPtr> Discover() {
    FileModel probe;
    auto local = probe.GetFileMeta();
    EXPECT_TRUE(local.ok()) << local.message();
    FileModels models;
    auto st = models.InitFileMetaDownloader(local.ok() ? *local : std::vector<std::string>{});
    EXPECT_TRUE(st.ok()) << st.message();
    // Every model must be accepted, so a test that expects a refusal calls AddFile itself. The
    // returned pointers are the ones handed over, which lets tests read FinishedCount afterwards.
    for (auto& m : models.Models) EXPECT_TRUE(mgr_->AddFile(m));
    return models.Models;
  }

  // True once the manager no longer lists the file, whether it completed or failed, so callers
  // must check the outcome separately.
  bool WaitGone(const std::string& fileHash) {
    return WaitFor([&] { return !mgr_->InProgress(fileHash); });
  }

  // A failed read records a test failure and gives an empty list, so a check for emptiness cannot
  // pass unnoticed on an error.
  std::vector<std::string> StoredList(const std::string& fileHash) {
    block::FileBlocks fb;
    fb.FileHash = fileHash;
    auto r = fb.GetByFileHash();
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : std::vector<std::string>{};
  }

  // The file as stored locally, read back block by block, hashes to the file hash.
  void ExpectStoredLocally(const StoredFile& f) {
    // Order matters here: the list is compared entry by entry, and the hash below is fed in that
    // same order, repeated blocks included.
    EXPECT_EQ(StoredList(f.fileHash), f.blockHashes);
    meta::OssFileMeta m;
    m.FileHash = f.fileHash;
    ASSERT_TRUE(m.Get().ok());
    EXPECT_EQ(m.FileSize, f.size);
    EXPECT_EQ(m.BlockCount, static_cast<int64_t>(f.blocks.size()));
    utils::FileHash fh;
    for (const auto& h : f.blockHashes) {
      block::Block b;
      b.BlockHash = h;
      ASSERT_TRUE(b.GetFromOssByBlockHash().ok()) << h;
      fh.Update(b.Buffer);
    }
    EXPECT_EQ(fh.Sum(), f.fileHash);
  }

  std::unique_ptr<DownloadMgr> mgr_;
};

TEST_F(DownloadMgrTest, RepeatedAndAlreadyStoredBlocksAreNotFetchedAgain) {
  std::string a = RandomBytes(30000), b = RandomBytes(30000), c = RandomBytes(9000);
  // Four list entries but three distinct blocks: entries 0 and 2 are both a. With c already
  // stored, only a and b are left to fetch, each once.
  auto f = Describe({a, b, a, c});
  SeedCloud(f);
  StoreBlock(c);  // the local store has this one
  auto models = Discover();
  ASSERT_EQ(models.size(), 1u);
  ASSERT_TRUE(WaitGone(f.fileHash));
  EXPECT_THAT(cloud_.Downloaded(), UnorderedElementsAre(f.blockHashes[0], f.blockHashes[1]));
  ExpectStoredLocally(f);
  // Counts list entries, not fetches: two downloads still finish 4 of 4.
  EXPECT_EQ(models[0]->FinishedCount, 4);
  // The progress row is written separately from the manager's table, so it can lag behind WaitGone
  // and needs its own wait.
  ASSERT_TRUE(WaitFor([&] {
    auto p = ProgressRow<FileDownloadProgress>(f.fileHash);
    return p && p->FinishedCount == 4;
  }));
  auto p = ProgressRow<FileDownloadProgress>(f.fileHash);
  EXPECT_EQ(p->Progress, 1.0f);
  EXPECT_FALSE(p->StatusFailed);
  EXPECT_EQ(mgr_->BlockDownMgr().KeysInFlight(), 0u);
  // Now local: the next pass names nothing.
  EXPECT_TRUE(Discover().empty());
}

TEST_F(DownloadMgrTest, AllBlocksStoredCompletesWithoutFetch) {
  std::string a = RandomBytes(1000), b = RandomBytes(1000);
  auto f = Describe({a, b});
  SeedCloud(f, false);
  StoreBlock(a);
  StoreBlock(b);
  Discover();
  ASSERT_TRUE(WaitGone(f.fileHash));
  // The file must complete through stored blocks alone, with no download to trigger it.
  EXPECT_TRUE(cloud_.Downloaded().empty());
  ExpectStoredLocally(f);
}

TEST_F(DownloadMgrTest, FailedBlockLeavesThreeOfFourThenNextPassCompletes) {
  auto f = Describe({RandomBytes(5000), RandomBytes(5000), RandomBytes(5000), RandomBytes(5000)});
  SeedCloud(f);
  // The last block fails, and its report comes last.
  cloud_.FailBlockDownload(f.blockHashes[3], 1);
  // The 400 ms delay lets the other three blocks report first, so the failing report carries a
  // finished count of 3.
  cloud_.DelayBlock(f.blockHashes[3], std::chrono::milliseconds(400));
  Discover();
  ASSERT_TRUE(WaitGone(f.fileHash));  // left the table once all four reported
  // Each report overwrites the same row, so wait for the failed one before reading the counts. 3
  // of 4 gives 0.75, which a float holds exactly, so comparing with equality works.
  ASSERT_TRUE(WaitFor([&] {
    auto p = ProgressRow<FileDownloadProgress>(f.fileHash);
    return p && p->StatusFailed;
  }));
  auto p = ProgressRow<FileDownloadProgress>(f.fileHash);
  EXPECT_EQ(p->FinishedCount, 3);
  EXPECT_EQ(p->BlocksCount, 4);
  EXPECT_EQ(p->Progress, 0.75f);
  // No metadata, no block list: the file is not local yet.
  EXPECT_EQ(CountRows("select count(*) from oss_file_meta where fileHash = ?", f.fileHash), 0);
  EXPECT_TRUE(StoredList(f.fileHash).empty());

  cloud_.DelayBlock(f.blockHashes[3], std::chrono::milliseconds(0));
  auto again = Discover();
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(WaitGone(f.fileHash));
  ExpectStoredLocally(f);
  // Only the block that failed was fetched again.
  auto fetched = cloud_.Downloaded();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), f.blockHashes[3]), 1);
  // Four downloads over both passes: three from the first and one from the second. The failed
  // attempt is not among them.
  EXPECT_EQ(fetched.size(), 4u);
}

TEST_F(DownloadMgrTest, FileOfferedTwiceWhileInProgressIsQueuedOnce) {
  auto f = Describe({RandomBytes(5000)});
  SeedCloud(f);
  // Keeps the file in progress for 300 ms so that the second pass meets it while the first is
  // still running.
  cloud_.DelayBlock(f.blockHashes[0], std::chrono::milliseconds(300));
  auto first = Discover();
  // The cloud still names the file because nothing is stored locally yet. AddFile accepts the
  // second model too, so a true result does not mean that the model was queued.
  auto second = Discover();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(WaitGone(f.fileHash));
  EXPECT_EQ(cloud_.Downloaded().size(), 1u);
  EXPECT_EQ(first[0]->FinishedCount, 1);
  EXPECT_EQ(second[0]->FinishedCount, 0);  // never handed to a worker
}

TEST_F(DownloadMgrTest, MetadataPresentCompletesWithInfoLineAndList) {
  // The model is built by hand because discovery leaves out files that are already local. The two
  // creator values, "already here" and "cloud", show which metadata row survives.
  auto f = Describe({RandomBytes(800)});
  SeedCloud(f);
  meta::OssFileMeta m = filesystem::testing::MetaOf(f, "already here");
  ASSERT_TRUE(drivers::SQLDB->Insert(m).ok());
  auto model = std::make_shared<FileModel>();
  model->FileHash = f.fileHash;
  model->FileMeta = std::make_shared<OssFileMeta>(filesystem::testing::MetaOf(f, "cloud"));
  model->Blocks = std::make_shared<block::FileBlocks>();
  model->Blocks->FileHash = f.fileHash;
  model->Blocks->Add(0, f.blockHashes[0]);
  model->BlocksCount = 1;
  ASSERT_TRUE(mgr_->AddFile(model));
  ASSERT_TRUE(WaitGone(f.fileHash));
  EXPECT_TRUE(Logged("info|insert oss_file_meta:fileHash [" + f.fileHash + "] exist in db,ingore it"));
  EXPECT_EQ(StoredList(f.fileHash), f.blockHashes);
  auto creator = drivers::SQLDB->SelectStr("select creatorId from oss_file_meta where fileHash = ?", f.fileHash);
  // The existing row wins: the cloud's metadata does not overwrite it, though the block list is
  // still saved.
  EXPECT_EQ(creator.value(), "already here");
}

TEST_F(DownloadMgrTest, BlockListThatCannotBeSavedLeavesNoMetadata) {
  auto f = Describe({RandomBytes(800), RandomBytes(800)});
  SeedCloud(f);
  // A different list is stored under the same file hash: saving this one fails.
  block::FileBlocks other;
  other.FileHash = f.fileHash;
  // One entry holding the file's second hash, against the two-entry list the manager will try to
  // save under the same file hash.
  other.Add(0, f.blockHashes[1]);
  ASSERT_TRUE(other.Save().ok());
  Discover();
  ASSERT_TRUE(WaitGone(f.fileHash));
  EXPECT_TRUE(Logged("error|save file_block error,possible hash collision for file " + f.fileHash));
  // The file leaves the manager's table even though saving failed, and the missing metadata row
  // keeps it from looking complete.
  EXPECT_EQ(CountRows("select count(*) from oss_file_meta where fileHash = ?", f.fileHash), 0);
}

TEST_F(DownloadMgrTest, InvalidMetadataIsLoggedListStillWritten) {
  auto f = Describe({RandomBytes(800)});
  SeedCloud(f);
  auto model = std::make_shared<FileModel>();
  model->FileHash = f.fileHash;
  model->FileMeta = std::make_shared<OssFileMeta>(filesystem::testing::MetaOf(f));
  // A blank content type is enough to fail validation. Together with the previous test this fixes
  // the order: the block list is saved before the metadata, so a metadata failure leaves the list
  // in place, while a list failure stops the metadata.
  model->FileMeta->ContentType = " ";
  model->Blocks = std::make_shared<block::FileBlocks>();
  model->Blocks->FileHash = f.fileHash;
  model->Blocks->Add(0, f.blockHashes[0]);
  model->BlocksCount = 1;
  ASSERT_TRUE(mgr_->AddFile(model));
  ASSERT_TRUE(WaitGone(f.fileHash));
  EXPECT_TRUE(Logged("error|save file_meta error,validate journal meta failed"));
  EXPECT_EQ(StoredList(f.fileHash), f.blockHashes);
  EXPECT_EQ(CountRows("select count(*) from oss_file_meta where fileHash = ?", f.fileHash), 0);
}

TEST_F(DownloadMgrTest, ModelWithoutBlocksIsNotHandedOver) {
  auto f = Describe({RandomBytes(100)});
  SeedCloud(f);
  // The detail answer names the file's metadata but no blocks.
  cloud_.Script("/sync/journaldetail",
                {200, R"({"code":10200,"data":{"fileMeta":[)" + filesystem::testing::MetaJson(filesystem::testing::MetaOf(f)) +
                          R"(],"fileBlock":[]}})"});
  FileModels models;
  ASSERT_TRUE(models.InitFileMetaDownloader({}).ok());
  ASSERT_EQ(models.Models.size(), 1u);
  EXPECT_EQ(models.Models[0]->BlocksCount, 0);
  // Discovery still yields a model for such a file; AddFile is what refuses it, and the file never
  // enters the table.
  EXPECT_FALSE(mgr_->AddFile(models.Models[0]));
  EXPECT_FALSE(mgr_->InProgress(f.fileHash));
}

TEST_F(DownloadMgrTest, CompressedDownloadAndManyFiles) {
  std::vector<StoredFile> files;
  // Fifteen files of two blocks each put 30 distinct blocks through the manager at once.
  for (int i = 0; i < 15; ++i) {
    files.push_back(Describe({RandomBytes(4000), RandomBytes(3000)}));
    SeedCloud(files.back());
  }
  FileModels models;
  ASSERT_TRUE(models.InitFileMetaDownloader({}).ok());
  ASSERT_EQ(models.Models.size(), files.size());
  for (auto& m : models.Models) {
    // Set before AddFile, since the model may be picked up as soon as it is handed over.
    m->Compression = true;
    ASSERT_TRUE(mgr_->AddFile(m));
  }
  for (auto& f : files) ASSERT_TRUE(WaitGone(f.fileHash));
  // The stored blocks must still hash to the original content, however they travelled.
  for (auto& f : files) ExpectStoredLocally(f);
  for (auto& r : cloud_.RequestsTo("/blockServer/block")) {
    EXPECT_EQ(r.Query("compression").value_or(""), "true");
  }
}

// A block's store holds no fetch slot: while the object store holds every store, fetches go on
// until each of the 20 block workers is storing one, and no more than 10 downloads are ever in
// flight at once.
TEST_F(DownloadMgrTest, FetchesGoOnWhileBlocksAreStoredTenAtOnce) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(RandomBytes(2000));
  auto f = Describe(blocks);
  SeedCloud(f);
  // Longer than the rest of a fetch's handling, so that the fake sees every fetch in flight.
  cloud_.SetPathDelay("/blockServer/block", std::chrono::milliseconds(100));
  ambry_.HoldPosts(true);
  Discover();
  EXPECT_TRUE(WaitFor([&] { return ambry_.HeldPosts() == 20; })) << ambry_.HeldPosts() << " stores held";
  EXPECT_EQ(cloud_.CountTo("/blockServer/block"), 20u);
  ambry_.HoldPosts(false);
  ASSERT_TRUE(WaitGone(f.fileHash));
  ExpectStoredLocally(f);
  EXPECT_EQ(cloud_.CountTo("/blockServer/block"), 40u);
  EXPECT_EQ(cloud_.PeakDelayed("/blockServer/block"), 10u);
}

}  // namespace
}  // namespace filesystem
