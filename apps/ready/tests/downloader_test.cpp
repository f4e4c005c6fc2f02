// The journal downloader against the stateful fake cloud, a fake object store, the real
// database and a real download manager: passes, the hand-over to the manager (once per file
// in progress), failed passes, and the loop with a shortened timer.
#include "apps/ready/downloader.h"

#include <gtest/gtest.h>

#include "apps/ready/lecture/tests/lecture_fixture.h"
#include "filesystem/block/block.h"
#include "filesystem/meta/file_meta.h"
#include "testsupport/fake_cloud.h"
#include "utils/hash.h"
#include "utils/json.h"

namespace ready {
namespace {

using lecturetest::CloudTest;
using lecturetest::LogCapture;
using lecturetest::Unique;
using lecturetest::WaitFor;

// Fixture that offers files to the fake cloud with Offer, builds a downloader with Make, then
// drives it either by hand, one FileMetaGrabber pass at a time, or through Start. A pass fills the
// queue and the workers empty it, so a test that has not yet called startDownloadWorkers can
// inspect what a pass queued.
class DownloaderTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // for here.
    if (HasFatalFailure()) return;
    mgr_ = filesystem::NewDownloadMgr();
  }
  void TearDown() override {
    // The downloader is null when a test ends before Make. It stops before the manager because it
    // works through a raw pointer to it.
    if (jd_) jd_->Stop();
    mgr_->Stop();
    CloudTest::TearDown();
  }
  // A file the cloud holds and offers: its hash.
  std::string Offer(const std::vector<std::string>& blocks) {
    // One hasher serves both levels: Update gives the hash of the block just added, and Sum gives
    // the hash of the whole file.
    utils::FileHash fh;
    testsupport::FakeMetaServer::FileEntry e;
    int64_t size = 0;
    for (const auto& b : blocks) {
      std::string h = fh.Update(b);
      cloud_.PutBlock(h, b);
      e.blockHashes.push_back(h);
      // The size is read before the push, so indexes count from 1: a file of two blocks gets 1 and
      // 2.
      e.blockIndexes.push_back(static_cast<int64_t>(e.blockIndexes.size() + 1));
      size += static_cast<int64_t>(b.size());
    }
    meta::OssFileMeta m;
    m.FileHash = fh.Sum();
    m.FileSize = size;
    m.ContentType = "application/octet-stream";
    m.CreatorId = "cloud";
    m.CreateTime = 1700000000;
    m.BlockCount = static_cast<int64_t>(blocks.size());
    e.metaJson = utils::JsonEncode(m, false, false, true);
    cloud_.PutFile(m.FileHash, e, true);
    return m.FileHash;
  }
  bool StoredHere(const std::string& hash) {
    auto n = drivers::SQLDB->SelectInt("select count(*) from oss_file_meta where fileHash = ?", hash);
    return n.ok() && *n == 1;
  }
  void Make(DownloaderSettings s = {}) {
    s.mgr = mgr_.get();
    // A pause of exactly 5000 ms is taken as not chosen by the test and becomes 20 ms; another
    // value is kept.
    if (s.pause.count() == 5000) s.pause = std::chrono::milliseconds(20);
    jd_ = std::make_unique<JournalDownloader>(s);
  }

  // Declared before jd_ so that it is destroyed after it, since jd_ holds a pointer to this
  // manager.
  std::unique_ptr<filesystem::DownloadMgr> mgr_;
  std::unique_ptr<JournalDownloader> jd_;
};

TEST_F(DownloaderTest, PassQueuesWhatTheCloudNamesAndWorkerDownloadsIt) {
  Make();
  ASSERT_TRUE(jd_->FileMetaGrabber().ok());  // nothing offered
  EXPECT_TRUE(jd_->queue.Empty());

  std::string a = Offer({Unique("block a1 ") + std::string(3000, 'a'), Unique("block a2 ")});
  std::string b = Offer({Unique("block b1 ")});
  ASSERT_TRUE(jd_->FileMetaGrabber().ok());
  // No worker runs yet, so both files are still queued.
  EXPECT_EQ(jd_->queue.Size(), 2u);
  auto [first, prio] = jd_->queue.Head();
  EXPECT_EQ(prio, GRAB_FILEMODEL_PRIORITY);
  jd_->startDownloadWorkers();
  ASSERT_TRUE(WaitFor([&] { return StoredHere(a) && StoredHere(b); }));
  EXPECT_TRUE(jd_->queue.Empty());
  // Downloaded files get no journal entry.
  EXPECT_EQ(drivers::SQLDB->SelectInt("select count(*) from biz_file_journal where fileHash = ?", a).value(), 0);
  // Stored now: the next pass names neither.
  ASSERT_TRUE(jd_->FileMetaGrabber().ok());
  EXPECT_TRUE(jd_->queue.Empty());
}

TEST_F(DownloaderTest, FileNamedTwiceWhileInProgressIsHandedOverOnce) {
  std::string block = Unique("slow block ");
  std::string h = Offer({block});
  utils::FileHash fh;
  std::string blockHash = fh.Update(block);
  // Holding the block back for 800 ms keeps the file in progress while the second pass runs.
  cloud_.DelayBlock(blockHash, std::chrono::milliseconds(800));
  Make();
  jd_->startDownloadWorkers();
  ASSERT_TRUE(jd_->FileMetaGrabber().ok());
  ASSERT_TRUE(WaitFor([&] { return mgr_->InProgress(h); }));
  ASSERT_TRUE(jd_->FileMetaGrabber().ok());  // still lacking: named again
  // Two offers mean that the second naming has come through as well, so the count below is not
  // taken too early.
  ASSERT_TRUE(WaitFor([&] { return jd_->Offered() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return StoredHere(h); }));
  auto served = cloud_.Downloaded();
  EXPECT_EQ(std::count(served.begin(), served.end(), blockHash), 1);
}

// While no worker takes them (a full download queue), passes that name the same files again
// leave one waiting entry per file; a pass whose answer lacked the block lists is replaced by a
// later one that has them. Each file is then handed over once and stored.
TEST_F(DownloaderTest, RepeatedPassesKeepOneWaitingEntryPerFile) {
  std::string a = Offer({Unique("waiting a ")});
  std::string b = Offer({Unique("waiting b ")});
  Make();
  // The first answer names both files but gives no metadata or block lists.
  cloud_.Script("/sync/journaldetail", {200, testsupport::Envelope(10200, "ok", R"({"fileMeta":[],"fileBlock":[]})")});
  for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(jd_->FileMetaGrabber().ok()) << pass;
  EXPECT_EQ(jd_->queue.Size(), 2u);
  jd_->startDownloadWorkers();
  ASSERT_TRUE(WaitFor([&] { return StoredHere(a) && StoredHere(b); }));
  EXPECT_EQ(jd_->Offered(), 2);
  ASSERT_TRUE(jd_->FileMetaGrabber().ok());
  EXPECT_TRUE(jd_->queue.Empty());
}

TEST_F(DownloaderTest, FailedPassLogsOnceAndQueuesNothing) {
  LogCapture logs;
  Offer({Unique("never fetched ")});
  cloud_.FailPath("/sync/filemeta", 1);
  Make();
  utils::Status st = jd_->FileMetaGrabber();
  ASSERT_FALSE(st.ok());
  // rfind with position 0 matches at the start of the message only, which makes this a prefix
  // test.
  EXPECT_EQ(st.message().rfind("execute method [JournalDownloader.PushToDownloadQueue] error,", 0), 0u) << st.message();
  EXPECT_TRUE(jd_->queue.Empty());

  // The loop logs the failed pass at Error level and goes on with the next tick.
  cloud_.FailPath("/sync/filemeta", 1);
  DownloaderSettings s;
  s.period = std::chrono::milliseconds(150);
  Make(s);
  jd_->Start();
  // The first pass uses up the armed failure, so a second one shows that the loop outlived it.
  ASSERT_TRUE(WaitFor([&] { return jd_->Passes() >= 2; }));
  jd_->Stop();
  // The capture also covers the direct pass above, so a count of 1 shows that FileMetaGrabber
  // returns the error and the loop is what logs it.
  EXPECT_EQ(logs.Count("error|execute method [JournalDownloader.PushToDownloadQueue] error,"), 1);
  EXPECT_TRUE(logs.Has("debug|execute method [FileMetaGrabber] to download from cloud."));
}

TEST_F(DownloaderTest, LoopFetchesAtStartAndOnTicks) {
  DownloaderSettings s;
  s.period = std::chrono::milliseconds(200);
  Make(s);
  std::string a = Offer({Unique("at start ")});
  jd_->Start();
  ASSERT_TRUE(WaitFor([&] { return StoredHere(a); }, std::chrono::seconds(5)));
  // Offered after the first file is stored, so the pass made at start cannot have named it; a 200
  // ms tick has to.
  std::string b = Offer({Unique("after a tick ")});
  ASSERT_TRUE(WaitFor([&] { return StoredHere(b); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ready
