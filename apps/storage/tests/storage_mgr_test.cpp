// The storage manager against the real MariaDB and a fake Ambry store: block boundaries follow
// the reads, block lists count from 1, metadata is written once, content types are sniffed
// from the first read.
#include "apps/storage/storage.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "utils/sniff.h"
#include "filesystem/block/block.h"
#include "filesystem/meta/file_meta.h"
#include "filesystem/tests/transfer_fixture.h"

namespace storage {
namespace {

using filesystem::testing::RandomBytes;

// Gives its content `chunk` bytes per read, or fails after `failAfter` bytes.
class ChunkReader : public utils::Reader {
 public:
  // The default failAfter is the largest size_t, which pos_ does not reach, so such a reader ends
  // normally.
  ChunkReader(std::string data, size_t chunk, size_t failAfter = std::string::npos)
      : data_(std::move(data)), chunk_(chunk), failAfter_(failAfter) {}
  utils::Result<size_t> Read(char* buf, size_t n) override {
    // Tested only at the start of a read, so a read that begins below the limit may run past it.
    if (pos_ >= failAfter_) return utils::Status::Error("disk on fire");
    // At the end of the data the third value is 0, and the 0 returned means end of source. 250
    // bytes at 100 per read give 100, 100, 50, 0.
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_, failAfter_, pos_ = 0;
};

// InitStorageMgr makes its manager once per process, so the tests of this fixture share one. Only
// the temporary files are kept per test, and TearDown removes them.
class StorageMgrTest : public filesystem::testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    InitStorageMgr();
    ASSERT_NE(STORAGEMGR, nullptr);
  }
  std::string TempFile(const std::string& content) {
    // mkstemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/contentA-storage-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    files_.push_back(tmpl);
    return tmpl;
  }
  void TearDown() override {
    for (const auto& f : files_) std::remove(f.c_str());
    TransferTest::TearDown();
  }
  // StorageFile holds a bare pointer to the reader, so the file has to stay open until Put
  // returns. It is closed here on success and on failure.
  utils::Result<std::string> PutFile(const std::string& path, const std::string& creator = "creator-1") {
    auto f = utils::File::Open(path);
    if (!f.ok()) return f.status();
    auto h = STORAGEMGR->Put(StorageFile(**f, creator));
    (void)(*f)->Close();
    return h;
  }
  std::vector<block::FileBlock> Rows(const std::string& fileHash) {
    std::vector<block::FileBlock> rows;
    // Without the order by clause the database may return rows in any order, and comparing rows[i]
    // with the i-th block would mean nothing.
    EXPECT_TRUE(drivers::SQLDB->Select(rows, "select * from oss_file_blocks where fileHash = ? order by blockIndex",
                                       fileHash)
                    .ok());
    return rows;
  }
  // A failed lookup marks the test as failed but still returns a record, with only the hash filled
  // in for certain.
  meta::OssFileMeta Meta(const std::string& fileHash) {
    meta::OssFileMeta m;
    m.FileHash = fileHash;
    EXPECT_TRUE(m.Get().ok());
    return m;
  }
  std::vector<std::string> files_;
};

// 10485760 bytes are read as 4194304, 4194304 and 2097152, hence three blocks with a shorter last
// one. The random content keeps a run from finding the rows of an earlier one.
TEST_F(StorageMgrTest, TenMiBFileGivesThreeBlocksAndOneMetaRow) {
  // Random bytes can begin like a known format (an audio frame header, say); a zeroed head
  // keeps the content type detection at plain binary data.
  const std::string content = std::string(16, '\0') + RandomBytes(10 * 1024 * 1024 - 16);
  const std::string path = TempFile(content);
  auto h = PutFile(path);
  ASSERT_TRUE(h.ok()) << h.message();
  EXPECT_EQ(h->size(), 104u);

  auto want = filesystem::testing::Describe(
      {content.substr(0, 4194304), content.substr(4194304, 4194304), content.substr(8388608)});
  EXPECT_EQ(*h, want.fileHash);
  auto rows = Rows(*h);
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Stored indexes start at 1 while rows is indexed from 0.
    EXPECT_EQ(rows[i].BlockIndex, i + 1);
    EXPECT_EQ(rows[i].BlockHash, want.blockHashes[i]);
  }
  block::Block last;
  last.BlockHash = want.blockHashes[2];
  ASSERT_TRUE(last.GetBlockMeta().ok());
  EXPECT_EQ(last.BlockSize, 2 * 1024 * 1024);
  auto m = Meta(*h);
  EXPECT_EQ(m.FileSize, 10485760);
  EXPECT_EQ(m.BlockCount, 3);
  EXPECT_EQ(m.CreatorId, "creator-1");
  EXPECT_EQ(m.ContentType, "application/octet-stream");
  EXPECT_NEAR(double(m.CreateTime), double(std::time(nullptr)), 60);

  // The same content again: same hash, nothing new written (the first metadata stands).
  const size_t blobs = ambry_.BlobCount();
  auto again = PutFile(path, "someone-else");
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, *h);
  EXPECT_EQ(ambry_.BlobCount(), blobs);
  EXPECT_EQ(Rows(*h).size(), 3u);
  EXPECT_EQ(Meta(*h).CreatorId, "creator-1");
}

// A source of exactly one buffer gives a full read and then a read of 0; that last read must not
// add an empty second block.
TEST_F(StorageMgrTest, BlocksFollowTheReads) {
  struct Case {
    std::string name;
    // blocks is size divided by chunk, rounded up: 250 bytes at 100 per read make 3.
    size_t size, chunk, blocks;
  } cases[] = {
      {"exactly 4 MiB", 4194304, 4194304, 1},
      {"100 bytes per read", 250, 100, 3},
      {"one byte", 1, 4194304, 1},
  };
  for (const auto& c : cases) {
    ChunkReader r(RandomBytes(c.size), c.chunk);
    auto h = STORAGEMGR->Put(StorageFile(r, "chunks"));
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.message();
    auto rows = Rows(*h);
    EXPECT_EQ(rows.size(), c.blocks) << c.name;
    auto m = Meta(*h);
    EXPECT_EQ(m.BlockCount, int64_t(c.blocks)) << c.name;
    EXPECT_EQ(m.FileSize, int64_t(c.size)) << c.name;
  }
}

TEST_F(StorageMgrTest, ContentTypeComesFromTheFirstRead) {
  // Random text so the hash is this test's own.
  std::string text = "hello " + std::to_string(getpid()) + " file.....";
  // The fixed length is independent of the digits of the process id: a short text is padded with
  // x, a long one is cut.
  text.resize(20, 'x');
  ChunkReader r(text, 4194304);
  auto h = STORAGEMGR->Put(StorageFile(r, "t"));
  ASSERT_TRUE(h.ok()) << h.message();
  EXPECT_EQ(Meta(*h).ContentType, "text/plain; charset=utf-8");

  // The explicit length is needed because the literal holds NUL bytes; built from the pointer
  // alone, the string would stop at the first one.
  EXPECT_EQ(utils::DetectContentType(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)), "image/png");
  EXPECT_EQ(utils::DetectContentType("<html><body>hi</body></html>"), "text/html; charset=utf-8");
  EXPECT_EQ(utils::DetectContentType(std::string("\0\1\2\3\xff\xfe\x80", 7)), "application/octet-stream");
}

TEST_F(StorageMgrTest, FailuresEndTheStore) {
  // pos_ stays 0 and never reaches 10, so this source does not fail; its first read gives 0 bytes.
  // The error comes from the store having no block to record.
  ChunkReader empty("", 10);
  auto h = STORAGEMGR->Put(StorageFile(empty, "e"));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.message(), "invalid file blocks");

  // Reads at 0 and 100 succeed and the one at 200 fails, so the error strikes after two blocks'
  // worth of data. The reader's own message must come through unchanged.
  ChunkReader broken(RandomBytes(300), 100, 200);
  auto b = STORAGEMGR->Put(StorageFile(broken, "b"));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.message(), "disk on fire");

  // A default StorageFile has a null source, which save refuses before it reads.
  EXPECT_FALSE(STORAGEMGR->Put(StorageFile()).ok());
}

TEST_F(StorageMgrTest, JournalEntriesCreateOnceAndDeleteAlone) {
  ChunkReader r(RandomBytes(1000), 4194304);
  auto h = STORAGEMGR->Put(StorageFile(r, "j"));
  ASSERT_TRUE(h.ok()) << h.message();
  // Paths are unique in the journal, so the process id and part of the hash keep this folder apart
  // from those of earlier runs.
  const std::string folder = "/contentA-test-" + std::to_string(getpid()) + "-" + h->substr(0, 8) + "/";
  meta::BizFileJournal e;
  e.New("a.bin", *h, "owner", folder);
  ASSERT_TRUE(STORAGEMGR->Create(e).ok());
  meta::BizFileJournal dup;
  dup.New("a.bin", *h, "owner", folder);
  auto st = STORAGEMGR->Create(dup);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "StorageFile name exists.");
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where filePath = ?", folder + "a.bin"), 1);

  // Only the id is set, which shows that Delete needs no other field of the entry.
  meta::BizFileJournal byKey;
  byKey.FileId = e.FileId;
  ASSERT_TRUE(STORAGEMGR->Delete(byKey).ok());
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where fileId = ?", e.FileId), 0);
  EXPECT_EQ(CountRows("select count(*) from oss_file_meta where fileHash = ?", *h), 1);
  // 1000 bytes came in one read, so the file has a single block row, and it outlives the entry.
  EXPECT_EQ(CountRows("select count(*) from oss_file_blocks where fileHash = ?", *h), 1);
}

}  // namespace
}  // namespace storage
