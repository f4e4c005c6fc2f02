// Blocks and block lists against the test MariaDB and the fake Ambry.
#include "filesystem/block/block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "filesystem/block/keylock.h"
#include "filesystem/block/store.h"
#include "filesystem/block/tests/fixture.h"
#include "utils/hash.h"

namespace block {
namespace {

using blocktest::RandomBytes;
using blocktest::StoreEnv;

// In the four size rows the hash is the right one for the bytes, so only the size can cause the
// refusal; in the two hash rows the size is right. The two messages keep the causes apart.
TEST(NewFileBlockTest, SizeAndHashChecks) {
  const std::string full = RandomBytes(size_t(kMaxBlockSize));
  const std::string hash = utils::CalcBlockHash(full);
  // The same digest in other letter case must not match: the hash is compared as exact text.
  std::string upper = hash;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string hash;
    int64_t size;
    // A view, so full, small and big must be declared before the table and outlive it.
    std::string_view bytes;
    std::string want;  // "" = a block
  };
  const std::string small = "abc";
  const std::string big = full + "x";
  std::vector<Case> cases = {
      {"size 0", utils::CalcBlockHash(""), 0, "", "bad block"},
      {"one byte over", utils::CalcBlockHash(big), int64_t(big.size()), big, "bad block"},
      {"size differs from bytes", utils::CalcBlockHash(small), 2, small, "bad block"},
      {"negative size", utils::CalcBlockHash(small), -3, small, "bad block"},
      {"upper-case hash", upper, kMaxBlockSize, full, "block check failed"},
      {"other content", hash, 3, small, "block check failed"},
      {"4 MiB and its hash", hash, kMaxBlockSize, full, ""},
  };
  for (const auto& c : cases) {
    auto b = NewFileBlock(c.hash, c.size, c.bytes);
    if (c.want.empty()) {
      ASSERT_TRUE(b.ok()) << c.name << ": " << b.message();
      // The one accepted row is the 4 MiB one, which is why its hash and bytes can be named
      // directly here. Another accepted row would need expected values of its own.
      EXPECT_EQ(b->BlockHash, hash);
      EXPECT_EQ(b->BlockSize, kMaxBlockSize);
      EXPECT_EQ(b->Buffer, full);
      // No id yet: it comes from the object store, and nothing has been saved.
      EXPECT_TRUE(b->OssId.empty());
    } else {
      EXPECT_EQ(b.message(), c.want) << c.name;
    }
  }
}

TEST(NewFileBlockTest, CopiesSoTheCallerMayReuseItsBuffer) {
  std::string buf = "reused buffer";
  auto b = NewFileBlock(utils::CalcBlockHash(buf), int64_t(buf.size()), buf);
  ASSERT_TRUE(b.ok());
  // Overwrites in place with the same length, so a block that only pointed at the caller's buffer
  // would now read as a run of z.
  buf.assign(buf.size(), 'z');
  EXPECT_EQ(b->Buffer, "reused buffer");
}

// The limit is inclusive: 4194304 bytes pass and one more is refused. Unlike NewFileBlock, which
// refuses size 0, this one accepts empty content.
TEST(NewBytesBlockTest, Limits) {
  std::string full(size_t(kMaxBlockSize), 'q');
  auto b = NewBytesBlock(full);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->BlockSize, kMaxBlockSize);
  EXPECT_EQ(b->BlockHash, utils::CalcBlockHash(full));
  EXPECT_EQ(NewBytesBlock(full + "q").message(), "bad block size");
  auto empty = NewBytesBlock("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->BlockSize, 0);
  EXPECT_EQ(empty->BlockHash, utils::CalcBlockHash(""));
}

// Index 0 fails here, yet a list saved from base 0 is accepted further down, so Validate is not a
// condition that Save puts on its entries. The blank-hash case uses index 2 so that the hash is
// the only fault.
TEST(FileBlockTest, Validate) {
  FileBlock fb;
  fb.FileHash = "f";
  fb.BlockHash = "b";
  fb.BlockIndex = 1;
  EXPECT_TRUE(fb.Validate());
  fb.BlockIndex = 0;
  EXPECT_FALSE(fb.Validate());
  fb.BlockIndex = 2;
  fb.FileHash = " \t";
  EXPECT_FALSE(fb.Validate());
}

TEST(KeyedMutexTest, SameKeyWaitsOtherKeysDoNot) {
  KeyedMutex km;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto g = km.Lock("same");
      // Counts the threads between Lock and the end of the scope; with the lock working, now is 1
      // in each of the eight threads.
      int now = ++inside;
      most = std::max(most.load(), now);
      // Keeps the lock held long enough for the other threads to arrive, so that a second holder
      // would be seen as 2.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --inside;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);
  // An entry goes away with its last holder, so the map does not grow with the number of keys ever
  // locked.
  EXPECT_EQ(km.Size(), 0u);
  auto a = km.Lock("a");
  auto b = km.Lock("b");  // would dead-lock if keys shared a lock
  // Both guards are still alive here; the size counts keys in use.
  EXPECT_EQ(km.Size(), 2u);
}

using BlockStoreTest = StoreEnv;

TEST_F(BlockStoreTest, SaveToOSSStoresOnceAndReadsBack) {
  auto b = NewBytesBlock(RandomBytes(1000));
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->SaveToOSS().ok());
  EXPECT_FALSE(b->OssId.empty());
  EXPECT_EQ(ambry.PostCount(), 1u);
  EXPECT_EQ(Count("select count(*) from oss_block_meta where blockHash = ?", b->BlockHash), 1);
  EXPECT_EQ(ambry.Get(b->OssId)->content, b->Buffer);

  // Already recorded: no object-store call, id untouched.
  Block again = *b;
  // Cleared to show that a repeated save does not look the id up. A caller who needs it after
  // SaveToOSS on a known block has to read it with GetBlockMeta.
  again.OssId.clear();
  ASSERT_TRUE(again.SaveToOSS().ok());
  EXPECT_EQ(ambry.PostCount(), 1u);
  EXPECT_TRUE(again.OssId.empty());
  auto exists = again.CheckExists();
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);

  // Starts from the hash alone. GetBlockMeta has to come first, since it supplies the OssId that
  // GetFromOss asks for.
  Block meta;
  meta.BlockHash = b->BlockHash;
  ASSERT_TRUE(meta.GetBlockMeta().ok());
  EXPECT_EQ(meta.BlockSize, 1000);
  EXPECT_EQ(meta.OssId, b->OssId);
  ASSERT_TRUE(meta.GetFromOss().ok());
  EXPECT_EQ(meta.Buffer, b->Buffer);

  // The same two steps in one call: from the hash to the row, then from the row's id to the bytes.
  Block byHash;
  byHash.BlockHash = b->BlockHash;
  ASSERT_TRUE(byHash.GetFromOssByBlockHash().ok());
  EXPECT_EQ(byHash.Buffer, b->Buffer);
}

TEST_F(BlockStoreTest, LookupsWithoutKeysOrRows) {
  Block none;
  EXPECT_EQ(none.GetBlockMeta().message(), "blockHash must be present.");
  EXPECT_EQ(none.GetFromOss().message(), "ossId must be present.");
  // A hash of random bytes, so that no row already in the database matches it.
  none.BlockHash = utils::CalcBlockHash(RandomBytes(10));
  // An unknown hash is a no-rows error from GetBlockMeta, while IsDownload turns the same case
  // into a plain false. Callers must not treat the two alike.
  EXPECT_TRUE(drivers::IsNoRows(none.GetBlockMeta()));
  auto e = none.IsDownload();
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(*e);
  none.OssId = "no-such-blob";
  EXPECT_EQ(none.GetFromOss().message(), "Get file failed,status code: 404,status: 404 Not Found");
}

TEST_F(BlockStoreTest, StoreFailureLeavesNoRow) {
  auto b = NewBytesBlock(RandomBytes(64));
  ambry.FailWith(testsupport::FakeAmbry::Op::kPost, 507, "full");
  EXPECT_EQ(b->SaveToOSS().message(), "Save failed,status code: 507,status: 507 Insufficient Storage,msg: full");
  // The row may exist only if the blob does; otherwise later saves would find the row, skip the
  // post, and leave the block unreadable.
  EXPECT_EQ(Count("select count(*) from oss_block_meta where blockHash = ?", b->BlockHash), 0);
}

TEST_F(BlockStoreTest, FailedInsertRemovesTheNewBlob) {
  Block b;
  // The fields are set by hand, since NewBytesBlock would compute a hash that fits. SaveToOSS does
  // not compare the hash with Buffer, so the post goes through and the insert is what fails.
  b.BlockHash = std::string(200, 'z') + RandomBytes(4);  // longer than the column
  b.Buffer = "content";
  b.BlockSize = 7;
  utils::Status s = b.SaveToOSS();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), ::testing::StartsWith("Error "));
  EXPECT_EQ(ambry.PostCount(), 1u);
  // The blob is posted before the row is inserted, so a refused insert has to delete it again: one
  // post, one delete, nothing left. Without that, the blob would stay with no row naming it.
  EXPECT_EQ(ambry.DeleteCount(), 1u);
  EXPECT_EQ(ambry.BlobCount(), 0u);
}

TEST_F(BlockStoreTest, ConcurrentSavesOfOneBlockLeaveOneRowAndOneBlob) {
  auto proto = NewBytesBlock(RandomBytes(4096));
  ASSERT_TRUE(proto.ok());
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // A copy for each thread, because SaveToOSS writes OssId into the block it is called on.
      Block b = *proto;
      if (!b.SaveToOSS().ok()) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("select count(*) from oss_block_meta where blockHash = ?", proto->BlockHash), 1);
  // One post, not eight with seven deletes: the later threads wait for the first and then find its
  // row.
  EXPECT_EQ(ambry.PostCount(), 1u);
}

// Numbers the places from base, so two hashes with base 1 get indexes 1 and 2. The hashes are
// taken as given, which lets tests use made-up ones.
FileBlocks ListOf(const std::string& fileHash, const std::vector<std::string>& hashes, int64_t base) {
  FileBlocks l;
  l.FileHash = fileHash;
  for (size_t i = 0; i < hashes.size(); ++i) l.Add(base + int64_t(i), hashes[i]);
  return l;
}

TEST_F(BlockStoreTest, SaveListOnceAndRefuseADifferentOne) {
  const std::string fh = utils::CalcBlockHash(RandomBytes(32));
  // Three distinct values of a real hash's length, differing only in the first character.
  const std::string a = "a" + fh.substr(1), b = "b" + fh.substr(1), c = "c" + fh.substr(1);
  FileBlocks l = ListOf(fh, {a, b, c}, 1);
  ASSERT_TRUE(l.Save().ok());
  // Save writes the ids made by the database back into the caller's entries.
  for (auto& fb : l.BlockList) EXPECT_GT(fb->Id, 0);
  EXPECT_EQ(Count("select count(*) from oss_file_blocks where fileHash = ?", fh), 3);

  // Same hashes at the same positions, other index values: stored already.
  ASSERT_TRUE(ListOf(fh, {a, b, c}, 0).Save().ok());
  // Still 3: the lists are compared by position, so indexes 0, 1, 2 match the stored 1, 2, 3.
  EXPECT_EQ(Count("select count(*) from oss_file_blocks where fileHash = ?", fh), 3);

  // A file hash stands for one content, so another list under it is refused and the stored one is
  // kept. The three calls try another order, one place more and one place fewer.
  const std::string collision = "possible hash collision for file " + fh;
  EXPECT_EQ(ListOf(fh, {b, a, c}, 1).Save().message(), collision);
  EXPECT_EQ(ListOf(fh, {a, b, c, c}, 1).Save().message(), collision);
  EXPECT_EQ(ListOf(fh, {a, b}, 1).Save().message(), collision);
  EXPECT_EQ(Count("select count(*) from oss_file_blocks where fileHash = ?", fh), 3);

  EXPECT_EQ(ListOf(fh, {}, 1).Save().message(), "invalid file blocks");
  EXPECT_EQ(ListOf("", {a}, 1).Save().message(), "invalid file blocks");
}

TEST_F(BlockStoreTest, LongListsGoInFewStatementsAndAllOrNothing) {
  // 700 places take several multi-row statements (512 + 128 + 32 + 16 + 8 + 4): every row gets
  // its own id in list order, and a row refused in the last statement leaves no row at all.
  const std::string fh = utils::CalcBlockHash(RandomBytes(32));
  std::vector<std::string> hs;
  // Mixing in fh makes the block hashes differ from run to run.
  for (int i = 0; i < 700; ++i) hs.push_back(utils::CalcBlockHash(std::to_string(i) + fh));
  FileBlocks bad = ListOf(fh, hs, 1);
  // The entry had index 700 and belongs to the last statement of 4 rows, so 696 rows have already
  // been sent when the duplicate is refused. A count of 0 means those were undone too.
  bad.BlockList.back()->BlockIndex = 1;  // the same place twice: the unique key refuses it
  EXPECT_TRUE(drivers::IsDuplicateEntry(bad.Save()));
  EXPECT_EQ(Count("select count(*) from oss_file_blocks where fileHash = ?", fh), 0);

  // Uses the same file hash again, which works only because the refused list left nothing:
  // leftover rows would make this one a collision.
  FileBlocks l = ListOf(fh, hs, 1);
  ASSERT_TRUE(l.Save().ok());
  std::vector<FileBlock> rows;
  ASSERT_TRUE(drivers::SQLDB->Select(rows, "select * from oss_file_blocks where fileHash = ? order by blockIndex asc", fh).ok());
  ASSERT_EQ(rows.size(), hs.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].BlockHash, hs[i]) << i;
    // Compares the id given to the entry with the one in the table, place by place. An id counted
    // wrongly across a statement boundary would show up here.
    EXPECT_EQ(l.BlockList[i]->Id, rows[i].Id) << i;
    if (i) { EXPECT_GT(rows[i].Id, rows[i - 1].Id) << i; }
  }
  FileBlocks q;
  q.FileHash = fh;
  auto got = q.GetByFileHash();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, hs);
}

TEST_F(BlockStoreTest, ListsOfAnyIndexBaseReadBackInOrder) {
  for (int64_t base : {0, 1}) {
    const std::string fh = utils::CalcBlockHash(RandomBytes(32));
    // Deliberately not in sorted order, so reading back by hash instead of by blockIndex would
    // fail.
    std::vector<std::string> hs = {"x3" + fh, "x1" + fh, "x2" + fh};
    for (auto& h : hs) h.resize(104);
    ASSERT_TRUE(ListOf(fh, hs, base).Save().ok());
    FileBlocks q;
    q.FileHash = fh;
    auto got = q.GetByFileHash();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, hs) << "base " << base;
    ASSERT_TRUE(q.GetBlocksMeta().ok());
    ASSERT_EQ(q.BlockList.size(), 3u);
    EXPECT_EQ(q.BlockList[0]->BlockIndex, base);
    EXPECT_EQ(q.BlockList[2]->BlockHash, hs[2]);
  }
  FileBlocks none;
  none.FileHash = "no such file";
  auto got = none.GetByFileHash();
  // An unknown file hash is a success with an empty list, not a no-rows error as for a single
  // block. Callers have to test for empty.
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_F(BlockStoreTest, ConcurrentSavesOfOneListLeaveOneList) {
  const std::string fh = utils::CalcBlockHash(RandomBytes(32));
  std::vector<std::string> hs;
  for (int i = 0; i < 5; ++i) hs.push_back(utils::CalcBlockHash(RandomBytes(8)));
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // Builds a list of its own in each thread, because Save writes ids into the entries. The
      // threads that come later must end with success on finding the same list, not with a
      // duplicate-key error.
      if (!ListOf(fh, hs, 1).Save().ok()) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("select count(*) from oss_file_blocks where fileHash = ?", fh), 5);
}

using blocktest::PieceReader;

TEST_F(BlockStoreTest, RepeatedBlocksOneBlobPerHashOneRowPerPlace) {
  const std::string A = RandomBytes(300000), B = RandomBytes(1000);
  // StoreStream makes one block of each read, so the pieces decide the block boundaries: four
  // pieces, four places.
  PieceReader src({A, B, A, A});
  StoreOptions opts;
  // With several workers, the copies of A at places 0, 2 and 3 can be in work at the same time;
  // there must still be one blob for them.
  opts.workers = 3;
  auto stored = StoreStream(src, opts);
  ASSERT_TRUE(stored.ok()) << stored.message();
  const std::string ha = utils::CalcBlockHash(A), hb = utils::CalcBlockHash(B);
  EXPECT_EQ(stored->BlockHashes, (std::vector<std::string>{ha, hb, ha, ha}));
  // 3 * 300000 + 1000 = 901000 bytes: repeated blocks count in the size each time they occur.
  EXPECT_EQ(stored->Size, int64_t(3 * A.size() + B.size()));
  utils::FileHash fh;
  fh.Write(A + B + A + A);
  EXPECT_EQ(stored->FileHash, fh.Sum());
  EXPECT_EQ(stored->Head, A.substr(0, 512));

  EXPECT_EQ(ambry.PostCount(), 2u);
  EXPECT_EQ(Count("select count(*) from oss_block_meta where blockHash = ?", ha), 1);
  EXPECT_EQ(Count("select count(*) from oss_file_blocks where fileHash = ?", stored->FileHash), 4);

  FileBlocks list;
  list.FileHash = stored->FileHash;
  ASSERT_TRUE(list.GetBlocksMeta().ok());
  ASSERT_EQ(list.BlockList.size(), 4u);
  EXPECT_EQ(list.BlockList[0]->BlockIndex, 1);
  // The result is the number of places marked, not of distinct hashes: A stands at three places, B
  // at one, an unknown hash at none.
  EXPECT_EQ(list.MarkBlockUploaded(ha), 3);
  EXPECT_EQ(list.MarkBlockDownloaded(hb), 1);
  EXPECT_EQ(list.MarkBlockUploaded("none"), 0);
  // B was marked downloaded only, yet its upload status is expected to be true as well.
  for (auto& b : list.BlockList) EXPECT_TRUE(b->UploadStatus);

  // Read back: hashes in order, each block's row and blob, joined.
  std::string joined;
  auto hashes = list.GetByFileHash();
  ASSERT_TRUE(hashes.ok());
  for (const auto& h : *hashes) {
    Block b;
    b.BlockHash = h;
    ASSERT_TRUE(b.GetFromOssByBlockHash().ok());
    joined += b.Buffer;
  }
  utils::FileHash check;
  check.Write(joined);
  // Hashing the joined bytes again proves both the order of the list and the content of the blobs.
  EXPECT_EQ(check.Sum(), stored->FileHash);

  // Storing the same content again finds everything in place.
  PieceReader again({A, B, A, A});
  auto second = StoreStream(again, opts);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->FileHash, stored->FileHash);
  EXPECT_EQ(ambry.PostCount(), 2u);
}

TEST_F(BlockStoreTest, StreamFailuresEndTheStore) {
  PieceReader empty({});
  // The first read returns 0, so no place is added and it is FileBlocks::Save that refuses the
  // empty list. With saveBlockList off, that refusal would not happen.
  EXPECT_EQ(StoreStream(empty).message(), "invalid file blocks");

  // Delivers one byte, then fails, so a block is already with the workers when the read error
  // comes. StoreStream joins them, returns the read error ahead of any store error and writes no
  // list.
  struct Broken : utils::Reader {
    int n = 0;
    utils::Result<size_t> Read(char* buf, size_t) override {
      if (n++ == 0) {
        buf[0] = 'x';
        return size_t(1);
      }
      return utils::Status::Error("disk gone");
    }
  } broken;
  EXPECT_EQ(StoreStream(broken).message(), "disk gone");

  // Here the read succeeds and the worker fails: the error recorded for place 0 is returned after
  // the join, and the list is not saved.
  ambry.FailWith(testsupport::FakeAmbry::Op::kPost, 500, "no");
  PieceReader one({RandomBytes(10)});
  EXPECT_THAT(StoreStream(one).message(), ::testing::StartsWith("Save failed,status code: 500"));
}

}  // namespace
}  // namespace block
