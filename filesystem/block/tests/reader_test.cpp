// Reading stored files back block by block: every place checked before the first byte, each
// block checked against its hash, streamed or assembled into a file.
#include "filesystem/block/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "filesystem/block/block.h"
#include "filesystem/block/store.h"
#include "filesystem/block/tests/fixture.h"
#include "utils/hash.h"

namespace block {
namespace {

namespace fs = std::filesystem;
using blocktest::PieceReader;
using blocktest::RandomBytes;

class StoredFileTest : public blocktest::StoreEnv {
 protected:
  void SetUp() override {
    StoreEnv::SetUp();
    dir = fs::temp_directory_path() / ("stored_file_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
    StoreEnv::TearDown();
  }
  // Stores `pieces` as one file (one block each) and gives its file hash.
  std::string StorePieces(std::vector<std::string> pieces) {
    PieceReader r(std::move(pieces));
    auto stored = StoreStream(r);
    EXPECT_TRUE(stored.ok()) << stored.message();
    return stored.ok() ? stored->FileHash : "";
  }
  // A block list for a made-up file hash naming `hashes` (rows in oss_block_meta or not).
  std::string SaveList(const std::vector<std::string>& hashes) {
    FileBlocks list;
    list.FileHash = utils::CalcBlockHash(RandomBytes(32));
    for (size_t i = 0; i < hashes.size(); ++i) list.Add(int64_t(i) + 1, hashes[i]);
    EXPECT_TRUE(list.Save().ok());
    return list.FileHash;
  }
  size_t FilesInDir() { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

  fs::path dir;
};

TEST_F(StoredFileTest, StreamsAndAssemblesTheBlocksInIndexOrder) {
  const std::vector<std::string> pieces = {RandomBytes(kMaxBlockSize), RandomBytes(100), RandomBytes(kMaxBlockSize),
                                           RandomBytes(7)};
  std::string whole;
  for (const auto& p : pieces) whole += p;
  const std::string fileHash = StorePieces(pieces);
  auto f = StoredFile::Open(fileHash);
  ASSERT_TRUE(f.ok()) << f.message();
  ASSERT_EQ(f->Blocks().size(), 4u);
  EXPECT_EQ(f->Size(), int64_t(whole.size()));
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(f->Blocks()[i].BlockIndex, int64_t(i) + 1);
    EXPECT_EQ(f->Blocks()[i].BlockHash, utils::CalcBlockHash(pieces[i]));
    EXPECT_EQ(f->Blocks()[i].BlockSize, int64_t(pieces[i].size()));
  }
  std::vector<size_t> sizes;
  std::string got;
  ASSERT_TRUE(f->Stream([&](std::string_view b) {
                 sizes.push_back(b.size());
                 got.append(b);
                 return utils::OkStatus();
               }).ok());
  EXPECT_EQ(sizes, (std::vector<size_t>{size_t(kMaxBlockSize), 100, size_t(kMaxBlockSize), 7}));
  EXPECT_TRUE(got == whole);

  auto path = f->AssembleInto(dir.string());
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(fs::path(*path).parent_path(), dir);
  std::ifstream in(*path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(ss.str() == whole);
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::others_read, fs::perms::none);

  // The sink's error ends the reading at once and comes back as it is.
  int calls = 0;
  utils::Status s = f->Stream([&](std::string_view) {
    ++calls;
    return utils::Status::Error("client went away");
  });
  EXPECT_EQ(s.message(), "client went away");
  EXPECT_EQ(calls, 1);
}

TEST_F(StoredFileTest, AFileWithoutBlockRowsIsEmpty) {
  auto f = StoredFile::Open(utils::CalcBlockHash(RandomBytes(40)));
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ(f->Size(), 0);
  int calls = 0;
  EXPECT_TRUE(f->Stream([&](std::string_view) { ++calls; return utils::OkStatus(); }).ok());
  EXPECT_EQ(calls, 0);
  auto path = f->AssembleInto(dir.string());
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(fs::file_size(*path), 0u);
}

TEST_F(StoredFileTest, AMissingRowOrBlobFailsBeforeAnyByte) {
  auto first = NewBytesBlock(RandomBytes(5000));
  auto last = NewBytesBlock(RandomBytes(6000));
  ASSERT_TRUE(first.ok() && last.ok());
  ASSERT_TRUE(first->SaveToOSS().ok());
  ASSERT_TRUE(last->SaveToOSS().ok());
  const std::string noRow = utils::CalcBlockHash(RandomBytes(10));

  const std::string missingRow = SaveList({first->BlockHash, noRow, last->BlockHash});
  auto f = StoredFile::Open(missingRow);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.message(), "block " + noRow + " of file " + missingRow + " has no row in oss_block_meta");

  // The last block's blob is gone from the object store: found before the first is read.
  auto gone = NewBytesBlock(RandomBytes(3000));
  ASSERT_TRUE(gone.ok() && gone->SaveToOSS().ok());
  ASSERT_TRUE(store->Delete(gone->OssId).ok());
  const std::string missingBlob = SaveList({first->BlockHash, gone->BlockHash});
  size_t getsBefore = 0;
  for (const auto& r : ambry.Requests()) getsBefore += r.method == "GET" && r.target.find("/BlobInfo") == std::string::npos;
  f = StoredFile::Open(missingBlob);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.message(), "get stream buffer from oss error, ossId " + gone->OssId + ".");
  size_t getsAfter = 0;
  for (const auto& r : ambry.Requests()) getsAfter += r.method == "GET" && r.target.find("/BlobInfo") == std::string::npos;
  EXPECT_EQ(getsAfter, getsBefore);  // no content was read

  // Rows and blobs are checked together, but the failure named is the first in file order.
  const std::string blobFirst = SaveList({first->BlockHash, gone->BlockHash, noRow});
  f = StoredFile::Open(blobFirst);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.message(), "get stream buffer from oss error, ossId " + gone->OssId + ".");
  const std::string rowFirst = SaveList({first->BlockHash, noRow, gone->BlockHash});
  f = StoredFile::Open(rowFirst);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.message(), "block " + noRow + " of file " + rowFirst + " has no row in oss_block_meta");

  // One block at several positions: each position is a block of the file.
  const std::string repeated = SaveList({last->BlockHash, first->BlockHash, last->BlockHash});
  f = StoredFile::Open(repeated);
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ(f->Size(), 6000 + 5000 + 6000);
  std::string got;
  ASSERT_TRUE(f->Stream([&](std::string_view b) { got.append(b); return utils::OkStatus(); }).ok());
  EXPECT_EQ(got, last->Buffer + first->Buffer + last->Buffer);
}

TEST_F(StoredFileTest, ABlockWhoseBytesDoNotMatchItsHashEndsTheReading) {
  const std::string good = RandomBytes(4000);
  auto ok = NewBytesBlock(good);
  ASSERT_TRUE(ok.ok() && ok->SaveToOSS().ok());
  // A row whose blob holds other bytes of the same size (a damaged object store).
  Block bad;
  bad.BlockHash = utils::CalcBlockHash(RandomBytes(4000));
  bad.BlockSize = 4000;
  bad.OssId = ambry.Seed(RandomBytes(4000));
  ASSERT_TRUE(drivers::SQLDB->Insert(bad).ok());
  const std::string fileHash = SaveList({ok->BlockHash, bad.BlockHash});

  auto f = StoredFile::Open(fileHash);
  ASSERT_TRUE(f.ok()) << f.message();
  std::string got;
  utils::Status s = f->Stream([&](std::string_view b) {
    got.append(b);
    return utils::OkStatus();
  });
  EXPECT_EQ(s.message(), "block " + bad.BlockHash + " of file " + fileHash + " is damaged in the object store");
  EXPECT_TRUE(got == good);  // only the sound first block went out

  auto path = f->AssembleInto(dir.string());
  EXPECT_FALSE(path.ok());
  EXPECT_EQ(FilesInDir(), 0u);  // no half file left behind
}

// StreamAsRead hands the content over as it arrives, but a block is completed only once its
// hash matched: a blob whose bytes changed (same length) fails the stream with the sound
// blocks before it delivered, a first block not at all, a later one at most short of its last
// kHeldBack bytes.
TEST_F(StoredFileTest, StreamAsReadHoldsABlockBackUntilItsHashMatched) {
  const size_t kBlock = size_t(kMaxBlockSize);
  const std::vector<std::string> pieces = {RandomBytes(kBlock), RandomBytes(kBlock), RandomBytes(kBlock),
                                           RandomBytes(3000)};
  std::string whole;
  for (const auto& p : pieces) whole += p;
  const std::string fileHash = StorePieces(pieces);
  auto f = StoredFile::Open(fileHash);
  ASSERT_TRUE(f.ok()) << f.message();
  std::string got;
  auto sink = [&](std::string_view b) {
    got.append(b);
    return utils::OkStatus();
  };
  ASSERT_TRUE(f->StreamAsRead(sink).ok());
  EXPECT_TRUE(got == whole);

  struct Case {
    const char* name;
    size_t place;      // of the block whose blob changes
    size_t changedAt;  // the byte of that block that changes
    size_t atMost;     // bytes the sink may have had
  };
  const Case cases[] = {
      {"first block, early byte", 0, 10, 0},
      {"middle block, early byte", 1, 10, 2 * kBlock - StoredFile::kHeldBack},
      {"middle block, last byte", 2, kBlock - 1, 3 * kBlock - StoredFile::kHeldBack},
      {"short last block", 3, 5, 3 * kBlock},
  };
  for (const Case& c : cases) {
    const StoredBlock& b = f->Blocks()[c.place];
    std::string changed = pieces[c.place];
    changed[c.changedAt] = char(changed[c.changedAt] ^ 0x21);
    ASSERT_TRUE(drivers::SQLDB->Exec("update oss_block_meta set ossId = ? where blockHash = ?", ambry.Seed(changed),
                                     b.BlockHash).ok());
    auto damaged = StoredFile::Open(fileHash);
    ASSERT_TRUE(damaged.ok()) << c.name << ": " << damaged.message();
    got.clear();
    utils::Status s = damaged->StreamAsRead(sink);
    EXPECT_EQ(s.message(), "block " + b.BlockHash + " of file " + fileHash + " is damaged in the object store")
        << c.name;
    EXPECT_LE(got.size(), c.atMost) << c.name;
    const std::string sent = whole.substr(0, c.place * kBlock) + changed;
    EXPECT_TRUE(got == sent.substr(0, got.size())) << c.name;
    EXPECT_GE(got.size(), c.place * kBlock) << c.name;  // the sound blocks before it went out
    ASSERT_TRUE(drivers::SQLDB->Exec("update oss_block_meta set ossId = ? where blockHash = ?", b.OssId, b.BlockHash).ok());
  }
}

// The object store answers differently at read time than when the file was opened: a blob one
// byte longer or shorter than its row (whose hash names the row's bytes) is damaged and ends
// the reading after the sound block before it; a first block whose read fails is the blob
// failure, before any byte.
TEST_F(StoredFileTest, ABlobThatChangedSinceOpenEndsTheReading) {
  const std::string good = RandomBytes(4000);
  auto ok = NewBytesBlock(good);
  ASSERT_TRUE(ok.ok() && ok->SaveToOSS().ok());
  struct Case {
    const char* name;
    size_t blobSize;   // of the bad place's blob; its row says 4000
    bool failTheRead;  // every content GET answers 500; the bad place comes first
  };
  const Case cases[] = {
      {"one byte longer", 4001, false},
      {"one byte shorter", 3999, false},
      {"read fails", 4000, true},
  };
  for (const Case& c : cases) {
    ambry.ClearFaults();
    const std::string bytes = RandomBytes(4001);
    Block bad;
    bad.BlockHash = utils::CalcBlockHash(std::string_view(bytes).substr(0, 4000));
    bad.BlockSize = 4000;
    bad.OssId = ambry.Seed(bytes.substr(0, c.blobSize));
    ASSERT_TRUE(drivers::SQLDB->Insert(bad).ok()) << c.name;
    const std::string fileHash = c.failTheRead ? SaveList({bad.BlockHash, ok->BlockHash})
                                               : SaveList({ok->BlockHash, bad.BlockHash});
    ambry.OverrideInfoHeader("x-ambry-blob-size", "4000");  // what Open sees
    auto f = StoredFile::Open(fileHash);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.message();
    if (c.failTheRead) ambry.FailWith(testsupport::FakeAmbry::Op::kGet, 500);
    std::string got;
    utils::Status s = f->Stream([&](std::string_view b) {
      got.append(b);
      return utils::OkStatus();
    });
    if (c.failTheRead) {
      EXPECT_EQ(s.message(), "get stream buffer from oss error, ossId " + bad.OssId + ".") << c.name;
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      EXPECT_EQ(s.message(), "block " + bad.BlockHash + " of file " + fileHash + " is damaged in the object store")
          << c.name;
      EXPECT_TRUE(got == good) << c.name;
    }
  }
  ambry.ClearFaults();
}

}  // namespace
}  // namespace block
